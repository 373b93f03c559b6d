#pragma once
// A peer that closes while we write to it must cost us that connection only. send() can say so
// per call (MSG_NOSIGNAL), but sendfile() and write() cannot, and SIGPIPE's default action ends
// the whole process. So every process of ours that writes to sockets ignores it once, first
// thing in main(); the write then fails with EPIPE, which the caller treats as a closed
// connection.

#include <signal.h>

namespace veltrune {

inline void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace veltrune
