#include "App/RemoteDesktop/InputInjector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrune::rd {

namespace {

// Linux input codes of the keys that stand for each modifier.
constexpr std::uint16_t keyLeftCtrl = 29, keyLeftShift = 42, keyLeftAlt = 56, keyCapsLock = 58, keyLeftMeta = 125;
constexpr std::uint16_t keyRightCtrl = 97, keyRightShift = 54, keyRightAlt = 100, keyRightMeta = 126;

struct ModifierKey {
  std::uint64_t bit;
  std::uint16_t key;  // the key we press for it
};
constexpr ModifierKey modifierKeys[] = {
    {KeyModifiers::shift, keyLeftShift},
    {KeyModifiers::control, keyLeftCtrl},
    {KeyModifiers::alt, keyLeftAlt},
    {KeyModifiers::meta, keyLeftMeta},
};

// The modifier a key stands for, 0 for other keys.
std::uint64_t modifierOf(std::uint16_t key) {
  switch (key) {
    case keyLeftShift: case keyRightShift: return KeyModifiers::shift;
    case keyLeftCtrl: case keyRightCtrl: return KeyModifiers::control;
    case keyLeftAlt: case keyRightAlt: return KeyModifiers::alt;
    case keyLeftMeta: case keyRightMeta: return KeyModifiers::meta;
    default: return 0;
  }
}

int xButton(MouseButton button) {
  switch (button) {
    case MouseButton::left: return 1;
    case MouseButton::middle: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t toInt32(float delta) {
  const double d = std::trunc(static_cast<double>(delta));
  return static_cast<std::int64_t>(std::clamp(d, -2147483648.0, 2147483647.0));
}

}  // namespace

InputInjector::InputInjector(DisplayRect displayBounds, std::unique_ptr<InputSink> sink, Clock clock)
    : bounds_(displayBounds), sink_(std::move(sink)), clock_(clock ? std::move(clock) : Clock(monotonicSeconds)) {}

InputInjector::~InputInjector() { releaseAll(); }

ScreenPoint InputInjector::screenPoint(float x, float y) const {
  const double cx = std::clamp(static_cast<double>(x), 0.0, 1.0);
  const double cy = std::clamp(static_cast<double>(y), 0.0, 1.0);
  return {bounds_.x + bounds_.width * cx, bounds_.y + bounds_.height * cy};
}

void InputInjector::moveTo(ScreenPoint p) {
  // The right and bottom edges (x or y exactly 1) are one past the last pixel.
  const int x = static_cast<int>(std::min(p.x, bounds_.x + bounds_.width - 1));
  const int y = static_cast<int>(std::min(p.y, bounds_.y + bounds_.height - 1));
  sink_->movePointer(x, y);
}

std::int64_t InputInjector::clickCount(MouseButton button, ScreenPoint p) {
  const double now = clock_();
  std::int64_t count = 1;
  if (lastClick_ && lastClick_->button == button && now - lastClick_->time < 0.4 &&
      std::abs(p.x - lastClick_->point.x) < 5 && std::abs(p.y - lastClick_->point.y) < 5) {
    count = lastClick_->count + 1;
  }
  lastClick_ = LastClick{button, now, p, count};
  return count;
}

void InputInjector::inject(const InputEvent& event) {
  if (!sink_) return;
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          moveTo(screenPoint(e.x, e.y));
        } else if constexpr (std::is_same_v<T, MouseDown>) {
          const ScreenPoint p = screenPoint(e.x, e.y);
          moveTo(p);
          clickCount(e.button, p);
          if (buttonsDown_.insert(e.button).second) sink_->button(xButton(e.button), true);
        } else if constexpr (std::is_same_v<T, MouseUp>) {
          moveTo(screenPoint(e.x, e.y));
          // A release of a button that is not held would reach X clients as a stray release.
          if (buttonsDown_.erase(e.button) > 0) sink_->button(xButton(e.button), false);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          scroll(e);
        } else if constexpr (std::is_same_v<T, KeyDown>) {
          key(e.usage, true, e.modifiers);
        } else if constexpr (std::is_same_v<T, KeyUp>) {
          key(e.usage, false, e.modifiers);
        } else if constexpr (std::is_same_v<T, FlagsChanged>) {
          followModifiers(e.modifiers);
        }
      },
      event.value);
  sink_->flush();
}

void InputInjector::scroll(const Scroll& e) {
  if (!std::isfinite(e.deltaX) || !std::isfinite(e.deltaY)) return;
  moveTo(screenPoint(e.x, e.y));
  // Positive deltaY scrolls up (button 4), positive deltaX to the left (button 6). A change of
  // direction drops what was left over from the other way.
  auto emit = [this](std::int64_t& rest, std::int64_t delta, int positiveButton, int negativeButton) {
    if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
    rest += delta;
    const std::int64_t notches = rest / scrollStep;
    rest -= notches * scrollStep;
    const int button = notches > 0 ? positiveButton : negativeButton;
    // One wheel event cannot ask for more than a screenful of notches.
    for (std::int64_t i = 0; i < std::min<std::int64_t>(std::abs(notches), 100); ++i) {
      sink_->button(button, true);
      sink_->button(button, false);
    }
  };
  emit(scrollRestY_, toInt32(e.deltaY), 4, 5);
  emit(scrollRestX_, toInt32(e.deltaX), 6, 7);
}

void InputInjector::key(std::uint16_t usage, bool down, KeyModifiers modifiers) {
  const std::optional<std::uint16_t> code = HIDKeyboard::evdevKeyForUsage(usage);
  if (!code) {
    followModifiers(modifiers);
    return;
  }
  if (*code == keyCapsLock) {
    // The key itself toggles the lock; what the viewer reports afterwards is the new state.
    if (down || keysDown_.count(*code) > 0) sink_->key(*code, down);
    if (down) keysDown_.insert(*code); else keysDown_.erase(*code);
    if (down) capsLockOn_ = !capsLockOn_;
    return;
  }
  const bool isModifierKey = modifierOf(*code) != 0;
  // A plain key is typed with the reported modifiers already down; a modifier key is pressed
  // first, so that following the set does not press a second key for it.
  if (down) {
    if (!isModifierKey) followModifiers(modifiers);
    keysDown_.insert(*code);
    sink_->key(*code, true);  // a repeat is another press, as X's own autorepeat sends it
    if (isModifierKey) followModifiers(modifiers);
  } else {
    if (keysDown_.erase(*code) > 0) sink_->key(*code, false);
    followModifiers(modifiers);
  }
}

void InputInjector::followModifiers(KeyModifiers modifiers) {
  for (const ModifierKey& m : modifierKeys) {
    const bool wanted = (modifiers.rawValue & m.bit) != 0;
    const bool heldByKey = std::any_of(keysDown_.begin(), keysDown_.end(), [&](std::uint16_t k) { return modifierOf(k) == m.bit; });
    const auto held = heldModifiers_.find(m.bit);
    if (wanted && !heldByKey && held == heldModifiers_.end()) {
      sink_->key(m.key, true);
      heldModifiers_[m.bit] = m.key;
    } else if ((!wanted || heldByKey) && held != heldModifiers_.end()) {
      if (!wanted || held->second != m.key || !keysDown_.count(held->second)) sink_->key(held->second, false);
      heldModifiers_.erase(held);
    }
  }
  const bool capsWanted = (modifiers.rawValue & KeyModifiers::capsLock) != 0;
  if (capsWanted != capsLockOn_ && keysDown_.count(keyCapsLock) == 0) {
    sink_->key(keyCapsLock, true);
    sink_->key(keyCapsLock, false);
    capsLockOn_ = capsWanted;
  }
}

void InputInjector::releaseAll() {
  if (!sink_) return;
  for (MouseButton b : buttonsDown_) sink_->button(xButton(b), false);
  buttonsDown_.clear();
  for (std::uint16_t k : keysDown_) sink_->key(k, false);
  for (const auto& [bit, k] : heldModifiers_) {
    if (keysDown_.count(k) == 0) sink_->key(k, false);
  }
  keysDown_.clear();
  heldModifiers_.clear();
  scrollRestX_ = scrollRestY_ = 0;
  sink_->flush();
}

}  // namespace veltrune::rd
