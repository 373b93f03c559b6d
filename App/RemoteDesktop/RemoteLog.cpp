#include "App/RemoteDesktop/RemoteLog.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace veltrune::rd {

namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const RemoteLogSink>& sinkSlot() {
  static std::shared_ptr<const RemoteLogSink> sink;
  return sink;
}

const char* levelText(RemoteLogLevel level) {
  switch (level) {
    case RemoteLogLevel::debug: return "调试";
    case RemoteLogLevel::info: return "信息";
    case RemoteLogLevel::warning: return "警告";
    case RemoteLogLevel::error: return "错误";
  }
  return "?";
}

// Peer texts end up in log lines; control characters must not forge lines or steer a terminal.
std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

RemoteLogSink setRemoteLogSink(RemoteLogSink sink) {
  auto next = sink ? std::make_shared<const RemoteLogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex());
  auto previous = std::exchange(sinkSlot(), std::move(next));
  return previous ? *previous : RemoteLogSink{};
}

void remoteLog(RemoteLogLevel level, std::string_view message) {
  std::string line(kRemoteLogPrefix);
  line += message;
  std::shared_ptr<const RemoteLogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) {
    (*sink)(level, line);
    return;
  }
  const std::string safe = escapeControls(line);
  std::fprintf(stderr, "[%s] %s\n", levelText(level), safe.c_str());
}

std::string errnoText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace veltrune::rd
