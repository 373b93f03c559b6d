#pragma once
// Processes of the end-to-end tests: fixed shell commands, and programs started inside a network
// namespace that the test created, each writing to a log file of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/Wait.h"

namespace veltrune::e2e {

// Runs a fixed command line (no outside input); its exit status.
inline int sh(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `argv` inside namespace `ns`, output to `logFile`; the child's pid.
inline pid_t spawn(const std::string& ns, std::vector<std::string> argv, const std::string& logFile) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp("ip", args.data());
    ::_exit(127);
  }
  return pid;
}

// Signals `pid`, a child of this process, and waits up to `timeout` for it; its exit status, or -1
// when it had to be killed (or ended by a signal). One that already ended is only collected, and a
// process that is no child of ours (one collected before, by an earlier call) is never signalled,
// so finishing the same process twice is harmless.
inline int finish(pid_t pid, int signal, std::chrono::milliseconds timeout = veltrune::testing::mustHappenWithin()) {
  if (pid <= 0) return -1;
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (ended < 0) return -1;
  ::kill(pid, signal);
  pid_t got = 0;
  veltrune::testing::waitUntil([&] { return (got = ::waitpid(pid, &status, WNOHANG)) != 0; }, timeout);
  if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (got < 0) return -1;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace veltrune::e2e
