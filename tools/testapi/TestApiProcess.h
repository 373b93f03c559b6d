#pragma once
// Runs tools/testapi/testapi.py as a child process for a test and drives its admin port.
// The server listens on loopback only, on ports it picks itself; its CA certificate is written
// into a private temporary folder that is removed again with this object.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace veltrune::testapi {

struct TestApiOptions {
  std::string relay = "127.0.0.1:0";  // what the seeded access node points at
  std::string email = "demo@veltrune.test";
  std::string password = "veltrune-demo";
  // The second member of the seeded organisation (empty e-mail: none).
  std::string colleagueEmail = "colleague@veltrune.test";
  std::string colleaguePassword = "veltrune-colleague";
  std::string appKey;                 // empty: a random key, see TestApiProcess::appKey()
  std::vector<std::string> extraArgs;
  std::chrono::seconds startTimeout{20};
};

class TestApiProcess {
 public:
  // Starts the server and waits for its READY line; throws std::runtime_error when it fails.
  explicit TestApiProcess(TestApiOptions options = {});
  // Stops the server (SIGTERM, then SIGKILL after a short grace) and removes its files.
  ~TestApiProcess();
  TestApiProcess(const TestApiProcess&) = delete;
  TestApiProcess& operator=(const TestApiProcess&) = delete;

  int primaryPort() const { return primary_; }
  int fallbackPort() const { return fallback_; }
  int adminPort() const { return admin_; }
  const std::string& caFile() const { return caFile_; }
  std::string primaryUrl() const;   // "https://127.0.0.1:<primary>"
  std::string fallbackUrl() const;  // "https://127.0.0.1:<fallback>"
  const std::string& email() const { return options_.email; }
  const std::string& password() const { return options_.password; }
  const std::string& colleagueEmail() const { return options_.colleagueEmail; }
  const std::string& colleaguePassword() const { return options_.colleaguePassword; }
  const std::string& appKey() const { return options_.appKey; }

  // One admin call (plain HTTP on 127.0.0.1); returns the JSON reply, throws on a non-2xx status.
  nlohmann::json admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr);

  // Shortcuts for the admin calls tests use most (README.md lists them all).
  int addFault(const nlohmann::json& rule);   // returns the rule's id
  void clearFaults();
  nlohmann::json requests();                  // the request log, oldest first
  void clearRequests();
  void setListenerUp(const std::string& name, bool up);  // "primary" or "fallback"
  nlohmann::json patchState(const nlohmann::json& changes);
  std::string issueToken(const std::string& email = {});  // a valid token for the account
  void revokeTokens();
  std::string mintSsoCode(const std::string& email = {});

 private:
  void stop();

  TestApiOptions options_;
  std::string workDir_;
  std::string caFile_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int primary_ = 0;
  int fallback_ = 0;
  int admin_ = 0;
};

}  // namespace veltrune::testapi
