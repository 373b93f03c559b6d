#pragma once
// Runs a test body on a thread of its own inside a fresh network namespace (unshare on that
// thread only), so devices, routes and rules never touch the machine's own network. Threads
// and processes started from the body inherit the namespace.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace veltrune::testing {

// Why namespace tests cannot run here, or empty.
inline std::string netNamespaceUnavailable() {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

#define VELTRUNE_REQUIRE_NETNS()                                            \
  do {                                                                     \
    if (auto why = ::veltrune::testing::netNamespaceUnavailable(); !why.empty()) \
      GTEST_SKIP() << "TUN tests skipped: " << why;                         \
  } while (0)

inline void inNewNetNamespace(const std::function<void()>& body) {
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
      return;
    }
    body();
  });
  worker.join();
}

// Output of a shell command run in the calling thread's namespace (test-only fixed commands).
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace veltrune::testing
