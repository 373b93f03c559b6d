#pragma once
// The file share holds up to a few thousand connections, each with a socket and perhaps an open
// file, while a desktop session's soft limit on descriptors is often 1024. Every process of ours
// that serves the share raises its soft limit to the hard one once, first thing in main(); the
// share sizes its places by whatever limit it finds. Our code waits on descriptors with poll or
// epoll only: select() cannot watch those past 1023.

#include <sys/resource.h>

namespace veltrune {

inline void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace veltrune
