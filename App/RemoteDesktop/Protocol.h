#pragma once
// The remote-desktop protocol: its constants, the eight messages and the input events, each with
// its exact byte layout. A frame on TCP is a 4-byte big-endian body length followed by the body;
// the body is one message, starting with its opcode.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "App/RemoteDesktop/KeyCodes.h"
#include "App/RemoteDesktop/Wire.h"

namespace veltrune::rd {

namespace TavrelleProtocol {
inline constexpr std::uint8_t version = 2;
inline constexpr std::uint16_t defaultPort = 47801;
inline constexpr std::uint32_t maxFrameBytes = 16 * 1024 * 1024;
// What a host accepts from a connection that has not yet given the right PIN: a hello is a few
// hundred bytes, so strangers cannot make the host hold 16 MiB each.
inline constexpr std::uint32_t unauthenticatedFrameBytes = 64 * 1024;
}  // namespace TavrelleProtocol

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };
// Nothing for raw values 3 and above.
std::optional<MouseButton> mouseButtonFromRaw(std::uint8_t raw);

struct ScreenInfo {
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  std::uint32_t pointWidth = 0;
  std::uint32_t pointHeight = 0;
  bool operator==(const ScreenInfo&) const = default;
};

// Input events, x and y normalised to 0...1 from the remote picture's top-left corner.
struct MouseMove {
  float x = 0, y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
  MouseButton button = MouseButton::left;
  float x = 0, y = 0;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  MouseButton button = MouseButton::left;
  float x = 0, y = 0;
  bool operator==(const MouseUp&) const = default;
};
struct Scroll {
  float x = 0, y = 0, deltaX = 0, deltaY = 0;
  bool operator==(const Scroll&) const = default;
};
struct KeyDown {
  std::uint16_t usage = 0;  // USB HID keyboard usage (page 7)
  KeyModifiers modifiers;
  bool isRepeat = false;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::uint16_t usage = 0;
  KeyModifiers modifiers;
  bool operator==(const KeyUp&) const = default;
};
struct FlagsChanged {
  KeyModifiers modifiers;
  bool operator==(const FlagsChanged&) const = default;
};

// The type byte is the alternative's index.
struct InputEvent {
  std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp, FlagsChanged> value;

  void encode(ByteWriter& writer) const;
  // Reads from just after the opcode byte of an input message. Non-finite floats read as 0, so a
  // host never turns NaN or infinity into a screen position or a scroll amount.
  static InputEvent decode(ByteReader& reader);

  bool operator==(const InputEvent&) const = default;
};

struct Hello {
  std::uint8_t version = TavrelleProtocol::version;
  std::string pin;
  std::string clientName;
  std::uint32_t maxWidth = 0;  // 0: no limit; both 0 leaves the two fields off the wire
  std::uint32_t maxHeight = 0;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  bool accepted = false;
  ScreenInfo screen;
  std::string note;
  bool operator==(const HelloAck&) const = default;
};
struct VideoConfig {
  Bytes sps;  // raw NAL units, no start code or length prefix
  Bytes pps;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VideoConfig&) const = default;
};
struct VideoFrame {
  bool isKeyframe = false;
  std::int64_t ptsNanos = 0;
  Bytes payload;  // one access unit: NAL units each behind a 4-byte big-endian length
  bool operator==(const VideoFrame&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct Ping {
  std::int64_t nanos = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::int64_t nanos = 0;
  bool operator==(const Pong&) const = default;
};
struct Bye {
  std::string reason;
  bool operator==(const Bye&) const = default;
};

// The opcode is the alternative's index plus one.
struct Message {
  std::variant<Hello, HelloAck, VideoConfig, VideoFrame, Input, Ping, Pong, Bye> value;

  // The frame body (without the 4-byte length).
  Bytes encode() const;
  // Throws WireError (truncated, invalidOpcode, invalidString); never returns part of a message.
  // Bytes after the last field are ignored.
  static Message decode(std::span<const std::uint8_t> body);

  std::uint8_t opcode() const { return static_cast<std::uint8_t>(value.index() + 1); }
  bool operator==(const Message&) const = default;
};

}  // namespace veltrune::rd
