/*
 * Forwards the screens' login, registration and notes calls unchanged to one API client, adding no
 * state and no thread switch, so a completion runs on whatever thread the client calls it.
 */
#pragma once
// AccountApi over the program's management-API client.

#include "App/Core/ApiClient.h"
#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

class ApiAccountApi : public AccountApi {
 public:
  // Only a reference is kept, so `client` must outlive this object.
  explicit ApiAccountApi(api::APIClient& client) : client_(client) {}
  void login(const std::string& email, const std::string& password, const std::string& passCode,
             int maxRetries, std::function<void(api::ApiResult<LoginData>)> completion) override {
    // The completion is handed over by move and must not be used after this call.
    client_.login(email, password, passCode, maxRetries, std::move(completion));
  }
  void registerAccount(const std::string& username, const std::string& email,
                       const std::string& password, const std::string& recommendCode,
                       int maxRetries,
                       std::function<void(api::ApiResult<api::Done>)> completion) override {
    client_.registerAccount(username, email, password, recommendCode, maxRetries,
                            std::move(completion));
  }
  void fetchNotes(std::function<void(std::vector<std::string>)> completion) override {
    client_.fetchNotes(std::move(completion));
  }

 private:
  api::APIClient& client_;
};

}  // namespace veltrune::screens
