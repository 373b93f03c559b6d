#pragma once
// The product's name as users see it: window titles, the tray icon's tooltip, notifications and
// the menu entry. The program, its daemon, their units, folders and settings keep the name
// "veltrune" (and "packetmoor"), which scripts and paths rely on.

namespace veltrune {

inline constexpr const char* kProductName = "Quorlane";

}  // namespace veltrune
