#include "TunnelExtension/Daemon/ProfileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrune::daemon {

ProfileStore::ProfileStore(std::filesystem::path stateDirectory) : directory_(std::move(stateDirectory)) {}

std::optional<std::string> ProfileStore::save(const platform::control::TunnelProfile& profile) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) return "cannot create the state directory: " + error.message();
  ::chmod(directory_.c_str(), 0700);

  const std::string text = platform::control::toJson(profile).dump();
  const auto temporary = directory_ / "profile.json.tmp";
  ::unlink(temporary.c_str());
  // O_EXCL with mode 0600: the secrets are never readable by others, not even for a moment.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::string("cannot write the profile: ") + std::strerror(errno);
  ::fchmod(fd, 0600);  // whatever the umask
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path().c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::string("cannot write the profile: ") + std::strerror(saved);
  }
  if (const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<platform::control::TunnelProfile> ProfileStore::load() const {
  std::lock_guard lock(mutex_);
  std::ifstream file(path());
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  auto json = nlohmann::json::parse(buffer.str(), nullptr, false);
  auto decoded = platform::control::profileFromJson(json);
  if (auto* profile = std::get_if<platform::control::TunnelProfile>(&decoded)) return *profile;
  return std::nullopt;
}

}  // namespace veltrune::daemon
