#pragma once
// The program's store for its two secrets (the fixed remote-desktop PIN and the login cache):
// generic-password items of one service, looked up by account name.
//
// Threads: an implementation is used from one thread at a time (the program's main thread); the
// calls are synchronous.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrune::keychain {

// Service name every item is filed under.
inline constexpr std::string_view kService = "quorlane.vantorel";
inline constexpr std::string_view kRemoteDesktopPinAccount = "RemoteDesktopFixedPin";
inline constexpr std::string_view kLoginCacheAccount = "LoginCache";

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's text, or nothing when there is none or it cannot be read. Never logs.
  virtual std::optional<std::string> read(std::string_view account) = 0;

  // A non-empty value replaces (or adds) the item; the empty value deletes it, and deleting a
  // missing item succeeds. Returns whether the store now holds what was asked.
  virtual bool write(std::string_view value, std::string_view account) = 0;

  // "secret-service" or "file": which store is in use, for a diagnostic line.
  virtual std::string_view kind() const = 0;

  // Where the item of `account` is kept, for a message that tells the user what could not be
  // written (a file's path, or the Secret Service item). Never the item's value.
  virtual std::string location(std::string_view account) const = 0;
};

// Account names are short ASCII words ("LoginCache"); anything else is refused by every store.
bool isValidAccount(std::string_view account);

// Whether a Secret Service can be reached on the session bus: the bus address is set (or
// $XDG_RUNTIME_DIR/bus exists) and org.freedesktop.secrets is owned or activatable. Never starts
// a bus of its own.
bool secretServiceAvailable();

// The Secret Service when one is available, else the file store in `fileFolder`.
std::unique_ptr<Keychain> makeSystemKeychain(const std::filesystem::path& fileFolder);

// The default folder of the file store: $XDG_DATA_HOME/veltrune/keychain, else
// ~/.local/share/veltrune/keychain.
std::filesystem::path defaultFileKeychainFolder();

}  // namespace veltrune::keychain
