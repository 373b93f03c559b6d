#include "App/Core/ApiConfig.h"

#include "Platform/Http/HttpClient.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace veltrune::api {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitAddresses(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    std::string item = trim(text.substr(start, end - start));
    if (!item.empty()) {
      result.push_back(std::move(item));
    }
    start = end + 1;
  }
  return result;
}

// "https://" and an authority only: requests are made by appending a path that starts with "/".
bool isBaseAddress(const std::string& text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || text.size() == scheme.size()) {
    return false;
  }
  const std::string authority = text.substr(scheme.size());
  if (authority.find_first_of("/?#@\\ \t\r\n") != std::string::npos) {
    return false;
  }
  return http::isWellFormedUrl(text);
}

// A page the program may open in the browser: "http://" or "https://", a host without user
// information, then anything a URL may hold.
bool isWebAddress(const std::string& text) {
  std::string scheme = text.substr(0, text.find("://"));
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if ((scheme != "http" && scheme != "https") || text.size() < scheme.size() + 3) {
    return false;
  }
  const std::size_t schemeLength = scheme.size() + 3;
  const std::string rest = text.substr(schemeLength);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) {
    return false;
  }
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') {
      return false;
    }
  }
  return http::isWellFormedUrl(text);
}

struct WebKey {
  const char* json;
  const char* env;
  std::string WebAddresses::*member;
};
constexpr WebKey kWebKeys[] = {
    {"websiteURL", "VELTRUNE_WEBSITE_URL", &WebAddresses::website},
    {"consoleURL", "VELTRUNE_CONSOLE_URL", &WebAddresses::console},
    {"supportURL", "VELTRUNE_SUPPORT_URL", &WebAddresses::support},
};

}  // namespace

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

std::filesystem::path defaultApiConfigPath(const EnvLookup& env) {
  if (auto path = env("VELTRUNE_API_CONFIG"); path && !path->empty()) {
    return *path;
  }
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty()) {
    return std::filesystem::path(*config) / "veltrune" / "api.json";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "veltrune" / "api.json";
  }
  return "/etc/veltrune/api.json";
}

std::variant<ApiConfig, std::string> loadApiConfig(const std::filesystem::path& file,
                                                   const EnvLookup& env) {
  ApiConfig config;
  std::error_code ignored;
  if (std::filesystem::exists(file, ignored)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return fmt::format("cannot read {}", file.string());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
      return fmt::format("{} is not a JSON object", file.string());
    }
    if (auto it = json.find("apiURLs"); it != json.end()) {
      if (!it->is_array()) {
        return fmt::format("{}: apiURLs must be a list of texts", file.string());
      }
      for (const auto& entry : *it) {
        if (!entry.is_string()) {
          return fmt::format("{}: apiURLs must be a list of texts", file.string());
        }
        config.apiURLs.push_back(entry.get<std::string>());
      }
    }
    if (auto it = json.find("appKey"); it != json.end()) {
      if (!it->is_string()) {
        return fmt::format("{}: appKey must be a text", file.string());
      }
      config.appKey = it->get<std::string>();
      struct stat info {};
      if (!config.appKey.empty() && ::stat(file.c_str(), &info) == 0 &&
          (info.st_mode & S_IROTH) != 0) {
        return fmt::format("{} holds the application key and must not be readable by others",
                           file.string());
      }
    }
    if (auto it = json.find("caFile"); it != json.end()) {
      if (!it->is_string()) {
        return fmt::format("{}: caFile must be a text", file.string());
      }
      config.caFile = it->get<std::string>();
    }
    for (const auto& key : kWebKeys) {
      if (auto it = json.find(key.json); it != json.end()) {
        if (!it->is_string()) {
          return fmt::format("{}: {} must be a text", file.string(), key.json);
        }
        config.web.*key.member = trim(it->get<std::string>());
      }
    }
  }

  if (auto urls = env("VELTRUNE_API_URLS"); urls && !trim(*urls).empty()) {
    config.apiURLs = splitAddresses(*urls);
  }
  if (auto key = env("VELTRUNE_APP_KEY"); key && !key->empty()) {
    config.appKey = *key;
  }
  if (auto ca = env("VELTRUNE_API_CA_FILE"); ca && !ca->empty()) {
    config.caFile = *ca;
  }

  for (const auto& key : kWebKeys) {
    if (auto value = env(key.env); value && !trim(*value).empty()) {
      config.web.*key.member = trim(*value);
    }
  }

  if (config.apiURLs.empty()) {
    return std::string("至少需要提供一个API地址");
  }
  for (std::size_t i = 0; i < config.apiURLs.size(); ++i) {
    if (!isBaseAddress(config.apiURLs[i])) {
      return fmt::format("API address {} is not \"https://\" followed by a host", i + 1);
    }
  }
  for (const auto& key : kWebKeys) {
    const std::string& value = config.web.*key.member;
    if (!value.empty() && !isWebAddress(value)) {
      return fmt::format("{} ({}) is not \"http://\" or \"https://\" followed by a host", key.json,
                         key.env);
    }
  }
  // The key is needed for registration only; without it the client signs in as usual and a
  // registration fails with a text that says why.
  return config;
}

}  // namespace veltrune::api
