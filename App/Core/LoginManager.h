#pragma once
// Keeps the last login across launches: the LoginData JSON in the keychain item "LoginCache",
// restored with its API token at start as long as the token has not expired.
//
// Threads: the caller's (the main thread in every use).

#include <functional>
#include <optional>
#include <string>

#include "App/Core/ApiClient.h"
#include "Records/Account.h"

namespace veltrune {

class AppSettings;

class LoginManager {
 public:
  // Seconds since 1970 (UTC).
  using Clock = std::function<double()>;
  static double systemNow();

  // Diagnostic lines go to `diagnostics` (standard output when empty); they never quote the
  // cached JSON. `settings` gives the keychain and the store an earlier version kept the cache in.
  LoginManager(AppSettings& settings, api::APIClient& client, Clock now = systemNow,
               api::DiagnosticSink diagnostics = {});

  // The cached login when its token expires after now; the client's token is then set to it. A
  // cache left in the settings store by an earlier version is moved into the keychain first (and
  // removed from the store only once the keychain holds it). An expired cache is deleted; one
  // that does not decode is left in place and reported on the diagnostics.
  std::optional<LoginData> load();
  // Stores the login in the keychain; false when it could not be encoded or stored.
  bool save(const LoginData& login);
  // Deletes the keychain item and any cache an earlier version left in the store, and flushes
  // the store.
  void clear();

 private:
  void diagnose(const std::string& line) const;

  AppSettings& settings_;
  api::APIClient& client_;
  Clock now_;
  api::DiagnosticSink diagnostics_;
};

}  // namespace veltrune
