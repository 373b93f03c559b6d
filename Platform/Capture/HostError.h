#pragma once
// The errors of the host's capture and encoding. Their descriptions go into log lines and, after
// "采集屏幕失败：", into the status the user sees.

#include <string>
#include <utility>

namespace veltrune {

class HostError {
 public:
  enum class Kind { encoder, capture, noDisplay };

  static HostError encoder(std::string text) { return HostError(Kind::encoder, std::move(text)); }
  static HostError capture(std::string text) { return HostError(Kind::capture, std::move(text)); }
  static HostError noDisplay() { return HostError(Kind::noDisplay, {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string description() const;

 private:
  HostError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

inline std::string HostError::description() const {
  switch (kind_) {
    case Kind::encoder: return "encoder: " + text_;
    case Kind::capture: return "capture: " + text_;
    case Kind::noDisplay: return "no shareable display found";
  }
  return {};
}

}  // namespace veltrune
