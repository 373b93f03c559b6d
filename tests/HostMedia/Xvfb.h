#pragma once
// A private Xvfb for one test: started with -displayfd so it picks a free display number, and
// killed (by its own process id) when the object goes away. Start it from the machine's own
// network namespace: the display's abstract socket belongs to the namespace the server starts in,
// and a server started inside another one can pick a display number that is already taken.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/Support/Wait.h"

namespace veltrune::test {

class Xvfb {
 public:
  // `size` as Xvfb's -screen takes it, e.g. "640x480x24"; `more` are further arguments (such as
  // "-extension", "MIT-SHM" to turn an extension off). Empty name() when Xvfb did not start.
  explicit Xvfb(const std::string& size = "640x480x24", const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset", "-br"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number followed by a newline once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, veltrune::testing::kMustHappenWithinMs) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }

  // Makes this process an X11 session on this display, as the host's capture reads it from the
  // environment: no Wayland, the pointer not drawn into the picture.
  void becomeTheSession() const {
    setenv("DISPLAY", name_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("TAVRELLE_CURSOR");
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace veltrune::test
