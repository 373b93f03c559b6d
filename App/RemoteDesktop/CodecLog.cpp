#include "App/RemoteDesktop/CodecLog.h"


#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Libav/Libav.h"

namespace veltrune::rd {

namespace {

LogBudget& budget() {
  static LogBudget instance(codec_log::kLinesPerWindow, codec_log::kWindow);
  return instance;
}

// The component a message comes from ("h264", "libx264", "swscaler"), from the AVClass that every
// context starts with.
const char* componentOf(void* context) {
  if (context == nullptr) return "libav";
  const AVClass* cls = *static_cast<const AVClass* const*>(context);
  if (cls == nullptr) return "libav";
  if (cls->item_name != nullptr) {
    if (const char* name = cls->item_name(context)) return name;
  }
  return cls->class_name != nullptr ? cls->class_name : "libav";
}

void toRemoteLog(void* context, int level, const char* format, va_list args) {
  // Only the libraries call this, so they are loaded.
  if (level > libav::api()->av_log_get_level() || level > AV_LOG_INFO) return;
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n <= 0) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;  // the libraries sometimes end a line in a call of its own

  std::uint64_t heldBack = 0;
  const bool admitted = budget().admit(heldBack);
  if (heldBack > 0)
    remoteLog(RemoteLogLevel::warning, "codec: " + std::to_string(heldBack) + " more messages left out");
  if (!admitted) return;
  const RemoteLogLevel ours = level <= AV_LOG_ERROR     ? RemoteLogLevel::error
                              : level <= AV_LOG_WARNING ? RemoteLogLevel::warning
                                                        : RemoteLogLevel::info;
  remoteLog(ours, std::string("codec ") + componentOf(context) + ": " + line);
}

}  // namespace

void installCodecLog() {
  static std::once_flag once;
  // Takes effect when the libraries are loaded, which this does not do.
  std::call_once(once, [] { libav::setLogCallback(toRemoteLog); });
}

LogBudget::LogBudget(int linesPerWindow, std::chrono::steady_clock::duration window, Clock clock)
    : linesPerWindow_(linesPerWindow), window_(window), clock_(std::move(clock)) {}

bool LogBudget::admit(std::uint64_t& heldBack) {
  heldBack = 0;
  const auto now = clock_();
  std::lock_guard lock(lock_);
  if (!started_ || now - windowStart_ >= window_) {
    started_ = true;
    windowStart_ = now;
    used_ = 0;
    heldBack = std::exchange(refused_, 0);
  }
  if (used_ >= linesPerWindow_) {
    ++refused_;
    return false;
  }
  ++used_;
  return true;
}

}  // namespace veltrune::rd
