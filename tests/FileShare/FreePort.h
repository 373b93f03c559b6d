#pragma once
// For tests that need a port to hand to a server before it listens.

#include <cstdint>

#include "tests/Support/HeldPort.h"

namespace veltrune {

// A port nobody listens on, held for the rest of the test program so that no other socket takes
// it before the server does (the server binds it beside the hold: see HeldPort.h).
inline std::uint16_t freePort() { return testing::heldPort(); }

}  // namespace veltrune
