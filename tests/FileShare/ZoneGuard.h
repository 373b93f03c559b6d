#pragma once
// Sets the process's time zone for one test and puts the old one back afterwards. Times are shown
// in the process's zone; a fixed POSIX zone needs no zone database.

#include <cstdlib>
#include <ctime>
#include <string>

namespace veltrune::fileshare {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::string old_;
};

}  // namespace veltrune::fileshare
