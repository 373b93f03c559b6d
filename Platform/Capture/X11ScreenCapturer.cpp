#include "Platform/Capture/X11ScreenCapturer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/Capture/PixelConvert.h"
#include "Platform/Libav/Libav.h"

namespace veltrune {

X11CaptureOptions X11CaptureOptions::fromEnvironment() {
  X11CaptureOptions options;
  const char* cursor = std::getenv("TAVRELLE_CURSOR");
  options.showCursor = cursor != nullptr && std::strcmp(cursor, "1") == 0;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  options.waylandSession = (wayland != nullptr && *wayland != '\0') ||
                           (session != nullptr && std::strcmp(session, "wayland") == 0);
  return options;
}

namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The screen a display's name points at.
xcb_screen_t* screenOf(xcb_connection_t* conn, int screenNumber) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data : nullptr;
}

enum class ReadFault { none, pixelFormat, noExtension, noAnswer };

// What the capture asks of the server before it reads a picture. The picture is read as 32-bit
// little-endian BGRX; other server formats are not handled.
ReadFault readFault(xcb_connection_t* conn, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  bool formatOk = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) formatOk = f.data->bits_per_pixel == 32;
  }
  if (!formatOk || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || screen->root_depth < 24) {
    return ReadFault::pixelFormat;
  }
  if (!hasX11Extension(conn, &xcb_damage_id) || !hasX11Extension(conn, &xcb_xfixes_id)) return ReadFault::noExtension;
  Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
      xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
  Reply<xcb_damage_query_version_reply_t> damageVersion(xcb_damage_query_version_reply(
      conn, xcb_damage_query_version(conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
  return fixesVersion && damageVersion ? ReadFault::none : ReadFault::noAnswer;
}

// One pixel of the root window through a shared-memory segment, the way the capture reads the
// screen when it can.
bool readOnePixelThroughShm(xcb_connection_t* conn, const xcb_screen_t* screen) {
  if (!hasX11Extension(conn, &xcb_shm_id)) return false;
  const int id = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(conn);
  // Not read-only: the server writes the picture into the segment.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, static_cast<std::uint32_t>(id), 0)));
  bool works = false;
  if (!error) {
    xcb_generic_error_t* imageError = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        conn, xcb_shm_get_image(conn, screen->root, 0, 0, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &imageError));
    error.reset(imageError);
    works = reply != nullptr;
    xcb_shm_detach(conn, seg);
    xcb_flush(conn);
  }
  shmdt(memory);
  shmctl(id, IPC_RMID, nullptr);
  return works;
}

struct OutputChoice {
  uint32_t id = 0;  // RandR output, 0 for the whole root window
  int x = 0, y = 0, width = 0, height = 0;
};

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  explicit X11ScreenCapturer(X11CaptureOptions options) : options_(std::move(options)) {}
  ~X11ScreenCapturer() override {
    stop();
    release();
  }

  std::optional<HostError> start(int fps, int maxEdge) override;
  void stop() override;
  int captureWidth() const override { return size_.width; }
  int captureHeight() const override { return size_.height; }
  DisplayRect displayBounds() const override {
    return {double(output_.x), double(output_.y), double(output_.width), double(output_.height)};
  }

 private:
  void log(int level, const std::string& text) const {
    if (options_.log) options_.log(level, text);
  }
  std::optional<HostError> open();
  OutputChoice chooseOutput() const;
  bool setUpShm();
  void run();
  const uint8_t* grab();
  bool pollCursor();  // true when the pointer moved or changed shape since the last picture
  void drawCursor(uint8_t* pixels);
  void release();

  X11CaptureOptions options_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  OutputChoice output_;
  CaptureSize size_;
  int64_t periodNanos_ = 0;
  uint8_t damageEvent_ = 0;
  xcb_damage_damage_t damage_ = 0;
  // MIT-SHM segment the server writes each picture into; empty without MIT-SHM.
  xcb_shm_seg_t shmSeg_ = 0;
  uint8_t* shmData_ = nullptr;
  std::vector<uint8_t> plainImage_;  // the picture when read without MIT-SHM
  const libav::Api* av_ = nullptr;  // libswscale, loaded by the first start
  SwsContext* sws_ = nullptr;
  std::unique_ptr<VideoFramePool> pool_;

  // The pointer as last drawn (or last seen when not drawn).
  Reply<xcb_xfixes_get_cursor_image_reply_t> cursor_;
  int cursorX_ = -1, cursorY_ = -1;
  uint32_t cursorSerial_ = 0;

  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::optional<HostError> X11ScreenCapturer::start(int fps, int maxEdge) {
  if (options_.waylandSession) {
    return HostError::capture("this is a Wayland session; screen sharing needs an X11 session");
  }
  if (auto error = open()) {
    release();
    return error;
  }
  periodNanos_ = 1'000'000'000LL / std::max(1, fps);
  size_ = captureSizeFor(output_.width, output_.height, maxEdge);
  if (size_.width < 2 || size_.height < 2) {
    release();
    return HostError::noDisplay();
  }
  // A picture at its own size goes through our converter; only a scaled one needs libswscale,
  // which is loaded then.
  const bool scaled = size_.width != output_.width || size_.height != output_.height;
  if (scaled) {
    av_ = libav::api();
    if (av_ == nullptr) {
      release();
      return HostError::capture(std::string("cannot load libswscale: ") + libav::loadError());
    }
    sws_ = av_->sws_getContext(output_.width, output_.height, AV_PIX_FMT_BGR0, size_.width, size_.height,
                               AV_PIX_FMT_YUV420P, SWS_AREA, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
      release();
      return HostError::capture("cannot set up the picture conversion");
    }
  }
  pool_ = std::make_unique<VideoFramePool>(size_.width, size_.height);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    release();
    return HostError::capture("eventfd failed");
  }
  log(1, "capturing display " + std::to_string(output_.id) + " at " + std::to_string(size_.width) +
             "x" + std::to_string(size_.height) + " (native pixels " + std::to_string(output_.width) +
             "x" + std::to_string(output_.height) + ", " + std::to_string(output_.width) + "x" +
             std::to_string(output_.height) + " points)");
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

std::optional<HostError> X11ScreenCapturer::open() {
  // Bounded: this runs on a thread that the host's stop waits for.
  X11Connection connection = X11Connection::open(options_.display, options_.answerLimit);
  switch (connection.outcome()) {
    case X11Connection::Outcome::open: break;
    case X11Connection::Outcome::noDisplay: return HostError::noDisplay();
    case X11Connection::Outcome::failed: return HostError::capture("cannot connect to the X display");
    case X11Connection::Outcome::noAnswer: return HostError::capture("the X display does not answer");
  }
  const int screenNumber = connection.screenNumber();
  conn_ = connection.release();

  screen_ = screenOf(conn_, screenNumber);
  if (screen_ == nullptr) return HostError::noDisplay();

  xcb_prefetch_extension_data(conn_, &xcb_damage_id);
  xcb_prefetch_extension_data(conn_, &xcb_xfixes_id);
  xcb_prefetch_extension_data(conn_, &xcb_shm_id);
  xcb_prefetch_extension_data(conn_, &xcb_randr_id);
  switch (readFault(conn_, screen_)) {
    case ReadFault::none:
      break;
    case ReadFault::pixelFormat:
      return HostError::capture("unsupported screen pixel format (depth " +
                                std::to_string(screen_->root_depth) + ")");
    case ReadFault::noExtension:
      return HostError::capture("the X server lacks the DAMAGE or XFIXES extension");
    case ReadFault::noAnswer:
      return HostError::capture("DAMAGE or XFIXES did not answer");
  }
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn_, &xcb_damage_id);
  damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;

  output_ = chooseOutput();
  if (output_.width <= 0 || output_.height <= 0) return HostError::noDisplay();

  if (!setUpShm()) {
    plainImage_.reserve(static_cast<std::size_t>(output_.width) * output_.height * 4);
    log(2, "MIT-SHM is not available; reading the screen through the X connection");
  }

  damage_ = xcb_generate_id(conn_);
  xcb_damage_create(conn_, damage_, screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  // The server reports the whole root as damaged when the object is made. Its notification is
  // taken here, after a round trip, so that it cannot arrive after the first picture and send a
  // copy of it.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) std::free(event);
  return std::nullopt;
}

OutputChoice X11ScreenCapturer::chooseOutput() const {
  OutputChoice whole{0, 0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn_, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return whole;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 3), nullptr));
  if (!version) return whole;

  auto lit = [&](xcb_randr_output_t output) -> std::optional<OutputChoice> {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        conn_, xcb_randr_get_output_info(conn_, output, XCB_CURRENT_TIME), nullptr));
    if (!info || info->crtc == XCB_NONE || info->connection != XCB_RANDR_CONNECTION_CONNECTED) {
      return std::nullopt;
    }
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        conn_, xcb_randr_get_crtc_info(conn_, info->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->width == 0 || crtc->height == 0) return std::nullopt;
    // A CRTC may reach past the root window while the screen is being resized; keep inside it.
    const int x = std::clamp<int>(crtc->x, 0, screen_->width_in_pixels);
    const int y = std::clamp<int>(crtc->y, 0, screen_->height_in_pixels);
    const int w = std::min<int>(crtc->width, screen_->width_in_pixels - x);
    const int h = std::min<int>(crtc->height, screen_->height_in_pixels - y);
    if (w <= 0 || h <= 0) return std::nullopt;
    return OutputChoice{output, x, y, w, h};
  };

  Reply<xcb_randr_get_output_primary_reply_t> primary(xcb_randr_get_output_primary_reply(
      conn_, xcb_randr_get_output_primary(conn_, screen_->root), nullptr));
  if (primary && primary->output != XCB_NONE) {
    if (auto choice = lit(primary->output)) return *choice;
  }
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          conn_, xcb_randr_get_screen_resources_current(conn_, screen_->root), nullptr));
  if (resources) {
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
      if (auto choice = lit(outputs[i])) return *choice;
    }
  }
  return whole;
}

bool X11ScreenCapturer::setUpShm() {
  if (!hasX11Extension(conn_, &xcb_shm_id)) return false;
  Reply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr));
  if (!version) return false;
  const std::size_t bytes = static_cast<std::size_t>(output_.width) * output_.height * 4;
  // Private to this user; marked for removal as soon as the server has attached it, so the
  // segment disappears with the last of the two.
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* data = shmat(id, nullptr, 0);
  if (data == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_shm_seg_t seg = xcb_generate_id(conn_);
  Reply<xcb_generic_error_t> error(xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, id, 0)));
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    shmdt(data);
    return false;
  }
  shmSeg_ = seg;
  shmData_ = static_cast<uint8_t*>(data);
  return true;
}

void X11ScreenCapturer::release() {
  if (thread_.joinable()) thread_.join();
  if (sws_ != nullptr) av_->sws_freeContext(sws_);
  sws_ = nullptr;
  if (conn_ != nullptr) {
    if (!xcb_connection_has_error(conn_)) {
      if (damage_ != 0) xcb_damage_destroy(conn_, damage_);
      if (shmSeg_ != 0) xcb_shm_detach(conn_, shmSeg_);
      xcb_flush(conn_);
    }
    xcb_disconnect(conn_);
  }
  conn_ = nullptr;
  damage_ = 0;
  shmSeg_ = 0;
  if (shmData_ != nullptr) shmdt(shmData_);
  shmData_ = nullptr;
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
}

void X11ScreenCapturer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  thread_.join();
}

const uint8_t* X11ScreenCapturer::grab() {
  if (shmData_ != nullptr) {
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, screen_->root, static_cast<int16_t>(output_.x),
                          static_cast<int16_t>(output_.y), static_cast<uint16_t>(output_.width),
                          static_cast<uint16_t>(output_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
        nullptr));
    return reply ? shmData_ : nullptr;
  }
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<int16_t>(output_.x),
                    static_cast<int16_t>(output_.y), static_cast<uint16_t>(output_.width),
                    static_cast<uint16_t>(output_.height), ~0u),
      nullptr));
  const std::size_t bytes = static_cast<std::size_t>(output_.width) * output_.height * 4;
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) return nullptr;
  plainImage_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
  return plainImage_.data();
}

bool X11ScreenCapturer::pollCursor() {
  Reply<xcb_xfixes_get_cursor_image_reply_t> image(
      xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
  if (!image) return false;
  const bool changed = image->x != cursorX_ || image->y != cursorY_ || image->cursor_serial != cursorSerial_;
  cursorX_ = image->x;
  cursorY_ = image->y;
  cursorSerial_ = image->cursor_serial;
  cursor_ = std::move(image);
  return changed;
}

void X11ScreenCapturer::drawCursor(uint8_t* pixels) {
  if (!cursor_) return;
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor_.get());
  const int left = cursor_->x - cursor_->xhot - output_.x;
  const int top = cursor_->y - cursor_->yhot - output_.y;
  for (int row = 0; row < cursor_->height; ++row) {
    const int y = top + row;
    if (y < 0 || y >= output_.height) continue;
    for (int col = 0; col < cursor_->width; ++col) {
      const int x = left + col;
      if (x < 0 || x >= output_.width) continue;
      const uint32_t src = argb[row * cursor_->width + col];
      const uint32_t alpha = src >> 24;
      if (alpha == 0) continue;
      uint8_t* dst = pixels + (static_cast<std::size_t>(y) * output_.width + x) * 4;
      // The cursor image is premultiplied: dst = src + dst × (1 − alpha).
      for (int c = 0; c < 3; ++c) {
        const uint32_t s = (src >> (8 * c)) & 0xff;
        dst[c] = static_cast<uint8_t>(std::min<uint32_t>(255, s + dst[c] * (255 - alpha) / 255));
      }
    }
  }
}

void X11ScreenCapturer::run() {
  bool pending = true;  // the first picture goes out at once, so a new viewer sees the screen
  int64_t nextAllowed = 0;
  std::string failure;
  while (!stopping_) {
    // Damage notifications may already sit in xcb's queue after a round trip; take them first.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
      if ((event->response_type & 0x7f) == damageEvent_) pending = true;
      std::free(event);
    }
    if (xcb_connection_has_error(conn_)) {
      failure = "the X display connection was lost";
      break;
    }
    const int64_t now = monotonicNanos();
    if (options_.showCursor && now >= nextAllowed && pollCursor()) pending = true;

    if (pending && now >= nextAllowed) {
      pending = false;
      // Pictures keep to a grid of frame periods, so wake-up delays do not add up to a lower
      // rate; one that comes late moves the grid instead of bunching the next ones.
      nextAllowed = nextAllowed == 0 ? now + periodNanos_ : std::max(nextAllowed + periodNanos_, now + periodNanos_ / 2);
      // Damage after this point marks the next picture; what lands during the read is in this
      // one too, at worst sending one picture twice.
      xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
      const uint8_t* pixels = grab();
      if (pixels == nullptr) {
        failure = xcb_connection_has_error(conn_) ? "the X display connection was lost"
                                                  : "the screen can no longer be read (its size changed?)";
        break;
      }
      if (options_.showCursor) drawCursor(const_cast<uint8_t*>(pixels));
      std::shared_ptr<VideoFrame> frame = pool_->acquire();
      if (sws_ == nullptr) {
        convertBgr0ToYuv420(pixels, static_cast<std::size_t>(output_.width) * 4, *frame);
      } else {
        const uint8_t* srcPlanes[1] = {pixels};
        const int srcStrides[1] = {output_.width * 4};
        av_->sws_scale(sws_, srcPlanes, srcStrides, 0, output_.height, frame->planes, frame->strides);
      }
      if (onFrame) onFrame(std::move(frame), now);
      continue;
    }

    int timeoutMs = -1;
    if (pending || options_.showCursor) {
      timeoutMs = static_cast<int>(std::max<int64_t>(0, (nextAllowed - now + 999'999) / 1'000'000));
      // With the pointer drawn in, look for its moves once a frame period even without damage.
      if (!pending) timeoutMs = std::max(timeoutMs, static_cast<int>(periodNanos_ / 1'000'000));
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(fds, 2, timeoutMs);
  }
  if (!failure.empty() && !stopping_) {
    log(3, "capture stopped: " + failure);
    if (onStopped) onStopped(failure);
  }
}

}  // namespace

std::unique_ptr<ScreenCapturer> makeX11ScreenCapturer(X11CaptureOptions options) {
  return std::make_unique<X11ScreenCapturer>(std::move(options));
}

bool hasX11Extension(xcb_connection_t* connection, xcb_extension_t* id) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection, id);
  return ext != nullptr && ext->present;
}

X11CaptureProbe probeX11Capture(xcb_connection_t* connection, int screenNumber) {
  X11CaptureProbe found;
  const xcb_screen_t* screen = screenOf(connection, screenNumber);
  if (screen == nullptr) return found;
  found.screen = true;
  xcb_prefetch_extension_data(connection, &xcb_damage_id);
  xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
  xcb_prefetch_extension_data(connection, &xcb_shm_id);
  found.readable = readFault(connection, screen) == ReadFault::none;
  found.sharedMemory = found.readable && readOnePixelThroughShm(connection, screen);
  return found;
}

}  // namespace veltrune
