#pragma once
// Synthetic pointer and keyboard input on the host's display. The remote-desktop host turns a
// viewer's events into these calls; the display server sees them as if a local device made them.
// Calls come from one thread at a time (the host's control thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veltrune {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Moves the pointer to (x, y) in the display server's global coordinates.
  virtual void movePointer(int x, int y) = 0;
  // Presses or releases X button `button` (1 left, 2 middle, 3 right, 4 to 7 the wheels) where
  // the pointer is.
  virtual void button(int button, bool down) = 0;
  // Presses or releases the key with Linux input code `code` (evdev, as in <linux/input-event-codes.h>).
  virtual void key(uint16_t code, bool down) = 0;
  // Where the pointer is now, if the display server says.
  virtual std::optional<ScreenPoint> pointerPosition() = 0;
  // Sends what is batched; the host calls it after each viewer event.
  virtual void flush() = 0;
};

// XTest on the given X display (empty: $DISPLAY). Keys go out as X key codes evdev + 8, the
// mapping of every XKB keymap built on evdev. Null when the display cannot be opened, does not
// answer within kX11AnswerLimit, or lacks XTest.
std::unique_ptr<InputSink> makeXTestInputSink(const std::string& display = {});

}  // namespace veltrune
