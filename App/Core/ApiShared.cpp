// The process-wide client and how it is built from the configuration.

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "App/Core/ApiClient.h"
#include "App/Core/ApiConfig.h"

namespace veltrune::api {

namespace {
std::mutex sharedMutex;
std::unique_ptr<APIClient> sharedClient;  // guarded by sharedMutex; never destroyed before exit
}  // namespace

std::unique_ptr<APIClient> makeConfiguredClient(APIClientOptions extras) {
  const EnvLookup env = processEnvironment();
  auto loaded = loadApiConfig(defaultApiConfigPath(env), env);
  if (auto* reason = std::get_if<std::string>(&loaded)) {
    throw std::runtime_error(*reason);
  }
  ApiConfig& config = std::get<ApiConfig>(loaded);
  http::HttpOptions httpOptions;
  httpOptions.caFile = config.caFile;
  extras.http = http::makeCurlHttpClient(std::move(httpOptions));
  extras.appKey = std::move(config.appKey);
  extras.webAddresses = std::move(config.web);
  extras.diagnosisHosts = std::move(config.diagnosis);
  return std::make_unique<APIClient>(std::move(config.apiURLs), std::move(extras));
}

void APIClient::installShared(std::unique_ptr<APIClient> client) {
  std::lock_guard lock(sharedMutex);
  if (sharedClient) {
    throw std::logic_error("the shared API client is already in place");
  }
  sharedClient = std::move(client);
}

APIClient& APIClient::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedClient) {
    // Building one here would give a client without this device's identifier and without the
    // expiry handling; the program installs the one client before anything uses it.
    std::fputs("veltrune: the shared API client was used before the program installed it\n", stderr);
    throw std::logic_error("the shared API client was used before the program installed it");
  }
  return *sharedClient;
}

}  // namespace veltrune::api
