#pragma once
// The one saved tunnel profile, kept by the daemon in its state directory: root-owned, mode 0600,
// replaced atomically (temporary file, fsync, rename), so a crash leaves the old or the new
// profile and never half of one. The file holds the secrets of the configuration; nothing here
// logs its contents.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Tunnel/ControlProtocol.h"

namespace veltrune::daemon {

class ProfileStore {
 public:
  explicit ProfileStore(std::filesystem::path stateDirectory);

  // Error text, or none once the profile is on disk. Any thread.
  std::optional<std::string> save(const platform::control::TunnelProfile& profile);
  // The saved profile, or none when there is none or it cannot be read. Any thread.
  std::optional<platform::control::TunnelProfile> load() const;
  std::filesystem::path path() const { return directory_ / "profile.json"; }

 private:
  std::filesystem::path directory_;
  mutable std::mutex mutex_;  // one reader or writer of the file at a time
};

}  // namespace veltrune::daemon
