#pragma once
// Where the API client's settings come from: a JSON file, overridden member by member by the
// environment.
//
//   file (default $XDG_CONFIG_HOME/veltrune/api.json, else ~/.config/veltrune/api.json, or the
//   path in VELTRUNE_API_CONFIG):
//     { "apiURLs": ["https://primary.example", "https://fallback.example"],
//       "appKey": "<application key>", "caFile": "/path/to/extra-ca.pem",
//       "websiteURL": "https://www.example", "consoleURL": "https://console.example",
//       "supportURL": "https://support.example/chat",
//       "diagnosis": { "baiduHost": "www.baidu.com", "tencentHost": "www.qq.com",
//                      "operatorHost": "www.example", "publicAddressHost": "ipinfo.io" } }
//   environment: VELTRUNE_API_URLS (addresses separated by commas), VELTRUNE_APP_KEY,
//   VELTRUNE_API_CA_FILE, VELTRUNE_WEBSITE_URL, VELTRUNE_CONSOLE_URL, VELTRUNE_SUPPORT_URL.
//
// A file that holds the application key must not be readable by other users. Error texts never
// quote the key; they are shown to the user, so they are Chinese and name the file.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "App/Core/ApiClient.h"

namespace veltrune::api {

struct ApiConfig {
  std::vector<std::string> apiURLs;  // primary first; never empty once loaded
  std::string appKey;
  std::string caFile;                // extra trust anchor for the HTTP layer; empty: system store
  WebAddresses web;                  // each empty when not configured
  DiagnosisHosts diagnosis;          // the defaults where not configured; caFile is caFile's
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup processEnvironment();

std::filesystem::path defaultApiConfigPath(const EnvLookup& env);

// The configuration, or the reason it cannot be used. A missing file is not an error as long as
// the environment supplies what is required: at least one base address (each "https://" and a
// host, with an optional port, no path and no trailing slash). The application key is optional:
// only registration needs it. The web addresses are optional; one that is given must be "http://"
// or "https://" followed by a host (a path may follow), as only those are ever opened. The file
// is read only when it is a regular file of at most 1 MiB (a FIFO or a folder in its place is
// refused at once, without blocking). The diagnosis hosts are optional, each a host with an
// optional ":port".
std::variant<ApiConfig, std::string> loadApiConfig(const std::filesystem::path& file,
                                                   const EnvLookup& env);

// A client built from the default configuration and the curl HTTP layer (trusting caFile when
// set). `extras` brings what only the program's wiring knows (device identifier, session-expired
// callback); its http and appKey are replaced. Throws std::runtime_error with the reason when
// the configuration cannot be used.
std::unique_ptr<APIClient> makeConfiguredClient(APIClientOptions extras = {});

}  // namespace veltrune::api
