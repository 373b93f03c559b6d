#pragma once
// The file share holds up to a few thousand connections, each with a socket and perhaps an open
// file, while a desktop session's soft limit on descriptors is often 1024. Every process of ours
// that serves the share raises its soft limit to the hard one once, first thing in main(); the
// share sizes its places by whatever limit it finds. Our code waits on descriptors with poll or
// epoll only: select() cannot watch those past 1023.
//
// The programs we start (xdg-open, and the browser or file manager it starts in turn) are not
// ours: many still use select() or close every possible descriptor at start, which the raised
// limit (often 524,288) breaks or slows. Each child gets back the soft limit the program started
// with, between fork and exec.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace veltrune {

namespace detail {
// The soft limit before raiseDescriptorLimit() raised it; RLIM_INFINITY while it has not (a
// limit already at infinity is never raised). Lock-free, so a forked child may read it.
inline std::atomic<rlim_t> startSoftDescriptorLimit{RLIM_INFINITY};
static_assert(std::atomic<rlim_t>::is_always_lock_free);
}  // namespace detail

// Raises the soft limit to the hard one, keeping the soft limit it had for the children; the
// first raise is the one kept (a later call finds nothing to raise). Call it before any thread
// starts a child.
inline void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t start = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t unset = RLIM_INFINITY;
  detail::startSoftDescriptorLimit.compare_exchange_strong(unset, start, std::memory_order_relaxed);
}

// The soft limit the process started with (the current one when it was never raised).
inline rlim_t startDescriptorLimit() {
  const rlim_t start = detail::startSoftDescriptorLimit.load(std::memory_order_relaxed);
  if (start != RLIM_INFINITY) return start;
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// In a child between fork (or vfork) and exec: puts the soft limit back to what the program
// started with, leaving the hard limit alone. Nothing when it was never raised. Async-signal-safe
// (an atomic load, getrlimit and setrlimit), and it changes only the calling process.
inline void restoreStartDescriptorLimit() noexcept {
  const rlim_t start = detail::startSoftDescriptorLimit.load(std::memory_order_relaxed);
  if (start == RLIM_INFINITY) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min(start, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace veltrune
