#pragma once
// Keys travel as USB HID keyboard usages (page 7) with a small modifier bit set. Two tables
// translate: macOS virtual key codes (kept as the protocol was designed) and Linux evdev key codes
// (X keycodes minus 8). Both cover the same 114 usages, so whatever one side can send the other
// can inject.

#include <cstdint>
#include <optional>
#include <span>

namespace veltrune::rd {

struct KeyModifiers {
  static constexpr std::uint64_t shift = 1;
  static constexpr std::uint64_t control = 2;
  static constexpr std::uint64_t alt = 4;
  static constexpr std::uint64_t meta = 8;
  static constexpr std::uint64_t capsLock = 16;
  static constexpr std::uint64_t numLock = 32;

  std::uint64_t rawValue = 0;

  bool contains(std::uint64_t bits) const { return (rawValue & bits) == bits; }
  bool operator==(const KeyModifiers&) const = default;

  // From macOS event modifier flags: shift 0x20000, control 0x40000, option 0x80000, command
  // 0x100000, caps lock 0x10000. Every other bit is ignored, so numLock is never set.
  static KeyModifiers fromMacFlags(std::uint64_t flags);
  // The macOS event flags of the members that are set (numLock contributes nothing).
  std::uint64_t macFlags() const;
};

struct KeyPair {
  std::uint16_t code;   // platform key code
  std::uint16_t usage;  // HID usage
};

namespace HIDKeyboard {
inline constexpr std::size_t pairCount = 114;

// macOS virtual key code -> HID usage.
std::span<const KeyPair> allPairs();
// Linux evdev key code -> HID usage, the same usages as allPairs().
std::span<const KeyPair> linuxPairs();

std::optional<std::uint16_t> usageForMacVirtualKey(std::uint16_t keyCode);
std::optional<std::uint16_t> macVirtualKeyForUsage(std::uint16_t usage);
std::optional<std::uint16_t> usageForEvdevKey(std::uint16_t evdevCode);
std::optional<std::uint16_t> evdevKeyForUsage(std::uint16_t usage);
// X11 keycodes are evdev codes plus 8 (what Qt reports as a key event's native scan code on xcb).
std::optional<std::uint16_t> usageForXKeycode(std::uint32_t keycode);
std::optional<std::uint32_t> xKeycodeForUsage(std::uint16_t usage);
}  // namespace HIDKeyboard

}  // namespace veltrune::rd
