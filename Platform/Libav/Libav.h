#pragma once
// libavcodec, libavutil and libswscale, opened on first use instead of at the program's start:
// linked in, libavcodec alone brings a hundred libraries of codecs we never call into the process
// and the dynamic loader's time before the first window. Only the remote desktop's viewer, host
// encoder and screen capturer use them, so the program loads them when one of these starts.
//
// api() opens the three libraries (the major versions these headers were built against) and
// looks up the functions below; once, on the first call, from any thread. It returns nullptr
// when a library or a function is missing; callers then treat the codec as unavailable.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdarg>

// Every function the program calls, by library.
#define VELTRUNE_LIBAVUTIL_FUNCTIONS(X) \
  X(av_strerror)                        \
  X(av_malloc)                          \
  X(av_mallocz)                         \
  X(av_free)                            \
  X(av_frame_alloc)                     \
  X(av_frame_free)                      \
  X(av_frame_unref)                     \
  X(av_buffer_create)                   \
  X(av_buffer_alloc)                    \
  X(av_buffer_pool_init2)               \
  X(av_buffer_pool_get)                 \
  X(av_buffer_pool_uninit)              \
  X(av_image_fill_linesizes)            \
  X(av_image_fill_plane_sizes)          \
  X(av_opt_set)                         \
  X(av_opt_set_int)                     \
  X(av_log_get_level)                   \
  X(av_log_set_level)                   \
  X(av_log_set_callback)

#define VELTRUNE_LIBAVCODEC_FUNCTIONS(X) \
  X(avcodec_find_decoder)                \
  X(avcodec_find_encoder_by_name)        \
  X(avcodec_alloc_context3)              \
  X(avcodec_free_context)                \
  X(avcodec_open2)                       \
  X(avcodec_align_dimensions2)           \
  X(avcodec_flush_buffers)               \
  X(avcodec_send_packet)                 \
  X(avcodec_receive_frame)               \
  X(avcodec_send_frame)                  \
  X(avcodec_receive_packet)              \
  X(av_packet_alloc)                     \
  X(av_packet_free)                      \
  X(av_packet_unref)                     \
  X(av_new_packet)

#define VELTRUNE_LIBSWSCALE_FUNCTIONS(X) \
  X(sws_getContext)                      \
  X(sws_getCachedContext)                \
  X(sws_freeContext)                     \
  X(sws_scale)

namespace veltrune::libav {

struct Api {
#define VELTRUNE_LIBAV_POINTER(name) decltype(&::name) name = nullptr;
  VELTRUNE_LIBAVUTIL_FUNCTIONS(VELTRUNE_LIBAV_POINTER)
  VELTRUNE_LIBAVCODEC_FUNCTIONS(VELTRUNE_LIBAV_POINTER)
  VELTRUNE_LIBSWSCALE_FUNCTIONS(VELTRUNE_LIBAV_POINTER)
#undef VELTRUNE_LIBAV_POINTER
};

// The libraries' functions; nullptr when they cannot be loaded (the reason is in loadError()).
const Api* api();
// Why api() returns nullptr (loading the libraries if they were not tried yet); empty when it
// does not.
const char* loadError();
// Whether the libraries are in the process yet (without loading them).
bool loaded();

// The libraries' log callback, set as soon as they are loaded (at once when they already are).
// Later calls replace it.
using LogCallback = void (*)(void*, int, const char*, va_list);
void setLogCallback(LogCallback callback);

}  // namespace veltrune::libav
