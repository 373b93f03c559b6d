#pragma once
// Tests that need a D-Bus of their own (a private session bus, a fake systemd, gnome-keyring).
// Where the machine cannot give them one they skip; in CI (CI=true) that is a failure, since a
// skipped bus test would hide that those cases never ran.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace veltrune::testing {

inline bool inContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace veltrune::testing

// Ends the calling test (a void function): a failure in CI, a skip elsewhere.
#define VELTRUNE_SKIP_WITHOUT_BUS(why)                                   \
  do {                                                                   \
    if (::veltrune::testing::inContinuousIntegration()) FAIL() << (why); \
    GTEST_SKIP() << (why);                                               \
  } while (false)
