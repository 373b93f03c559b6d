#include "App/RemoteDesktop/KeyCodes.h"

#include <array>

namespace veltrune::rd {

namespace {

constexpr std::uint64_t kMacShift = 0x20000;
constexpr std::uint64_t kMacControl = 0x40000;
constexpr std::uint64_t kMacOption = 0x80000;
constexpr std::uint64_t kMacCommand = 0x100000;
constexpr std::uint64_t kMacCapsLock = 0x10000;

constexpr std::array<KeyPair, HIDKeyboard::pairCount> kMacPairs{{
    // letters a-z
    {0, 4}, {11, 5}, {8, 6}, {2, 7}, {14, 8}, {3, 9}, {5, 10}, {4, 11}, {34, 12}, {38, 13},
    {40, 14}, {37, 15}, {46, 16}, {45, 17}, {31, 18}, {35, 19}, {12, 20}, {15, 21}, {1, 22},
    {17, 23}, {32, 24}, {9, 25}, {13, 26}, {7, 27}, {16, 28}, {6, 29},
    // digits 1-9, 0
    {18, 30}, {19, 31}, {20, 32}, {21, 33}, {23, 34}, {22, 35}, {26, 36}, {28, 37}, {25, 38}, {29, 39},
    // Return, Escape, Backspace, Tab, Space and punctuation
    {36, 40}, {53, 41}, {51, 42}, {48, 43}, {49, 44}, {27, 45}, {24, 46}, {33, 47}, {30, 48},
    {42, 49}, {41, 51}, {39, 52}, {50, 53}, {43, 54}, {47, 55}, {44, 56},
    // Caps Lock, F1-F12
    {57, 57}, {122, 58}, {120, 59}, {99, 60}, {118, 61}, {96, 62}, {97, 63}, {98, 64}, {100, 65},
    {101, 66}, {109, 67}, {103, 68}, {111, 69},
    // Insert (Help), Home, Page Up, Delete, End, Page Down, Right, Left, Down, Up
    {114, 73}, {115, 74}, {116, 75}, {117, 76}, {119, 77}, {121, 78}, {124, 79}, {123, 80},
    {125, 81}, {126, 82},
    // keypad
    {71, 83}, {75, 84}, {67, 85}, {78, 86}, {69, 87}, {76, 88}, {83, 89}, {84, 90}, {85, 91},
    {86, 92}, {87, 93}, {88, 94}, {89, 95}, {91, 96}, {92, 97}, {82, 98}, {65, 99}, {81, 103},
    // ISO extra key, F13-F20, international keys
    {10, 100}, {105, 104}, {107, 105}, {113, 106}, {106, 107}, {64, 108}, {79, 109}, {80, 110},
    {90, 111}, {94, 135}, {104, 136}, {93, 137}, {102, 139},
    // left control, shift, option, command; right control, shift, option, command
    {59, 224}, {56, 225}, {58, 226}, {55, 227}, {62, 228}, {60, 229}, {61, 230}, {54, 231},
}};

// Same usages, same order, from the kernel's input-event codes.
constexpr std::array<KeyPair, HIDKeyboard::pairCount> kLinuxPairs{{
    // KEY_A ... KEY_Z
    {30, 4}, {48, 5}, {46, 6}, {32, 7}, {18, 8}, {33, 9}, {34, 10}, {35, 11}, {23, 12}, {36, 13},
    {37, 14}, {38, 15}, {50, 16}, {49, 17}, {24, 18}, {25, 19}, {16, 20}, {19, 21}, {31, 22},
    {20, 23}, {22, 24}, {47, 25}, {17, 26}, {45, 27}, {21, 28}, {44, 29},
    // KEY_1 ... KEY_9, KEY_0
    {2, 30}, {3, 31}, {4, 32}, {5, 33}, {6, 34}, {7, 35}, {8, 36}, {9, 37}, {10, 38}, {11, 39},
    // ENTER, ESC, BACKSPACE, TAB, SPACE, MINUS, EQUAL, LEFTBRACE, RIGHTBRACE, BACKSLASH,
    // SEMICOLON, APOSTROPHE, GRAVE, COMMA, DOT, SLASH
    {28, 40}, {1, 41}, {14, 42}, {15, 43}, {57, 44}, {12, 45}, {13, 46}, {26, 47}, {27, 48},
    {43, 49}, {39, 51}, {40, 52}, {41, 53}, {51, 54}, {52, 55}, {53, 56},
    // CAPSLOCK, F1-F10, F11, F12
    {58, 57}, {59, 58}, {60, 59}, {61, 60}, {62, 61}, {63, 62}, {64, 63}, {65, 64}, {66, 65},
    {67, 66}, {68, 67}, {87, 68}, {88, 69},
    // INSERT, HOME, PAGEUP, DELETE, END, PAGEDOWN, RIGHT, LEFT, DOWN, UP
    {110, 73}, {102, 74}, {104, 75}, {111, 76}, {107, 77}, {109, 78}, {106, 79}, {105, 80},
    {108, 81}, {103, 82},
    // NUMLOCK, KPSLASH, KPASTERISK, KPMINUS, KPPLUS, KPENTER, KP1-KP9, KP0, KPDOT, KPEQUAL
    {69, 83}, {98, 84}, {55, 85}, {74, 86}, {78, 87}, {96, 88}, {79, 89}, {80, 90}, {81, 91},
    {75, 92}, {76, 93}, {77, 94}, {71, 95}, {72, 96}, {73, 97}, {82, 98}, {83, 99}, {117, 103},
    // 102ND, F13-F20, RO, KATAKANAHIRAGANA, YEN, MUHENKAN
    {86, 100}, {183, 104}, {184, 105}, {185, 106}, {186, 107}, {187, 108}, {188, 109}, {189, 110},
    {190, 111}, {89, 135}, {93, 136}, {124, 137}, {94, 139},
    // LEFTCTRL, LEFTSHIFT, LEFTALT, LEFTMETA, RIGHTCTRL, RIGHTSHIFT, RIGHTALT, RIGHTMETA
    {29, 224}, {42, 225}, {56, 226}, {125, 227}, {97, 228}, {54, 229}, {100, 230}, {126, 231},
}};

// Every code and usage in the tables is below 256, so the four lookups are flat arrays built at
// compile time: no lazy construction, no locking, no hashing.
constexpr std::uint16_t kNone = 0xFFFF;
using Lookup = std::array<std::uint16_t, 256>;

constexpr Lookup buildLookup(const std::array<KeyPair, HIDKeyboard::pairCount>& pairs, bool byCode) {
  Lookup out{};
  for (auto& v : out) v = kNone;
  for (const KeyPair& p : pairs) out[byCode ? p.code : p.usage] = byCode ? p.usage : p.code;
  return out;
}

constexpr Lookup kMacToUsage = buildLookup(kMacPairs, true);
constexpr Lookup kUsageToMac = buildLookup(kMacPairs, false);
constexpr Lookup kEvdevToUsage = buildLookup(kLinuxPairs, true);
constexpr Lookup kUsageToEvdev = buildLookup(kLinuxPairs, false);

constexpr bool tablesAreOneToOneOnSameUsages() {
  std::size_t macCount = 0, usageCount = 0, evdevCount = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    macCount += kMacToUsage[i] != kNone;
    usageCount += kUsageToMac[i] != kNone;
    evdevCount += kEvdevToUsage[i] != kNone;
    if ((kUsageToMac[i] == kNone) != (kUsageToEvdev[i] == kNone)) return false;
  }
  return macCount == HIDKeyboard::pairCount && usageCount == HIDKeyboard::pairCount &&
         evdevCount == HIDKeyboard::pairCount;
}
static_assert(tablesAreOneToOneOnSameUsages());

std::optional<std::uint16_t> find(const Lookup& table, std::uint32_t key) {
  if (key >= table.size() || table[key] == kNone) return std::nullopt;
  return table[key];
}

}  // namespace

KeyModifiers KeyModifiers::fromMacFlags(std::uint64_t flags) {
  KeyModifiers m;
  if (flags & kMacShift) m.rawValue |= shift;
  if (flags & kMacControl) m.rawValue |= control;
  if (flags & kMacOption) m.rawValue |= alt;
  if (flags & kMacCommand) m.rawValue |= meta;
  if (flags & kMacCapsLock) m.rawValue |= capsLock;
  return m;
}

std::uint64_t KeyModifiers::macFlags() const {
  std::uint64_t flags = 0;
  if (rawValue & shift) flags |= kMacShift;
  if (rawValue & control) flags |= kMacControl;
  if (rawValue & alt) flags |= kMacOption;
  if (rawValue & meta) flags |= kMacCommand;
  if (rawValue & capsLock) flags |= kMacCapsLock;
  return flags;
}

namespace HIDKeyboard {

std::span<const KeyPair> allPairs() { return kMacPairs; }
std::span<const KeyPair> linuxPairs() { return kLinuxPairs; }

std::optional<std::uint16_t> usageForMacVirtualKey(std::uint16_t keyCode) { return find(kMacToUsage, keyCode); }
std::optional<std::uint16_t> macVirtualKeyForUsage(std::uint16_t usage) { return find(kUsageToMac, usage); }
std::optional<std::uint16_t> usageForEvdevKey(std::uint16_t evdevCode) { return find(kEvdevToUsage, evdevCode); }
std::optional<std::uint16_t> evdevKeyForUsage(std::uint16_t usage) { return find(kUsageToEvdev, usage); }

std::optional<std::uint16_t> usageForXKeycode(std::uint32_t keycode) {
  if (keycode < 8) return std::nullopt;
  return find(kEvdevToUsage, keycode - 8);
}

std::optional<std::uint32_t> xKeycodeForUsage(std::uint16_t usage) {
  const auto code = evdevKeyForUsage(usage);
  if (!code) return std::nullopt;
  return std::uint32_t{*code} + 8;
}

}  // namespace HIDKeyboard

}  // namespace veltrune::rd
