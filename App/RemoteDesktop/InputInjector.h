#pragma once
// Turns the input events of authenticated viewers into pointer, button, wheel and key input on the
// host's display. One injector serves all viewers of a host while its capture runs; calls come
// from the host's control thread only.
//
// On X11 an event carries no modifier flags and no click count: the modifiers a viewer reports
// are held down as keys (pressed and released to follow the reported set), and X clients count
// multiple clicks themselves from the events' times. Wheel amounts arrive in pixels (30 for one
// notch of a wheel without precise deltas) and leave as presses of buttons 4 to 7, one per 30,
// the remainder kept for the next event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "App/RemoteDesktop/Protocol.h"
#include "Platform/Capture/ScreenCapturer.h"
#include "Platform/Input/InputSink.h"

namespace veltrune::rd {

class InputInjector {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  static constexpr int scrollStep = 30;

  InputInjector(DisplayRect displayBounds, std::unique_ptr<InputSink> sink, Clock clock = {});
  ~InputInjector();  // releases what is still held

  void inject(const InputEvent& event);
  // Releases every held button, key and modifier and forgets partial wheel amounts.
  void releaseAll();

  // Normalised (0...1, clamped) to global display coordinates.
  ScreenPoint screenPoint(float x, float y) const;
  // The click count of the last button press (1 single, 2 double...).
  std::int64_t lastClickCount() const { return lastClick_ ? lastClick_->count : 0; }

 private:
  struct LastClick {
    MouseButton button;
    double time;
    ScreenPoint point;
    std::int64_t count;
  };
  std::int64_t clickCount(MouseButton button, ScreenPoint p);
  void moveTo(ScreenPoint p);
  void scroll(const Scroll& event);
  void key(std::uint16_t usage, bool down, KeyModifiers modifiers);
  void followModifiers(KeyModifiers modifiers);

  DisplayRect bounds_;
  std::unique_ptr<InputSink> sink_;
  Clock clock_;
  std::set<MouseButton> buttonsDown_;
  std::set<std::uint16_t> keysDown_;          // evdev codes pressed by keyDown
  std::map<std::uint64_t, std::uint16_t> heldModifiers_;  // KeyModifiers bit -> evdev key we hold for it
  bool capsLockOn_ = false;                   // as far as our own presses tell
  std::optional<LastClick> lastClick_;
  std::int64_t scrollRestX_ = 0;
  std::int64_t scrollRestY_ = 0;
};

}  // namespace veltrune::rd
