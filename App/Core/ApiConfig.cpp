#include "App/Core/ApiConfig.h"

#include "Platform/Http/HttpClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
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


struct DiagnosisKey {
  const char* json;
  std::string DiagnosisHosts::*member;
};
constexpr DiagnosisKey kDiagnosisKeys[] = {
    {"baiduHost", &DiagnosisHosts::baidu},
    {"tencentHost", &DiagnosisHosts::tencent},
    {"operatorHost", &DiagnosisHosts::operatorHost},
    {"publicAddressHost", &DiagnosisHosts::publicAddress},
};

// "host", "host:port", "[v6]" or "[v6]:port": what the probes and "https://<host>/json" take.
bool isHostAndPort(const std::string& text) {
  if (text.empty() || text.size() > 255) {
    return false;
  }
  std::string host = text;
  std::string port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close == 1) {
      return false;
    }
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return false;
    }
    port = rest.empty() ? std::string() : rest.substr(1);
    if (!rest.empty() && port.empty()) {
      return false;
    }
    for (const char c : text.substr(1, close - 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        return false;
      }
    }
  } else {
    if (const auto colon = text.find(':'); colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) {
        return false;
      }
    }
    if (host.empty()) {
      return false;
    }
    for (const char c : host) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') {
        return false;
      }
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) {
      return false;
    }
  }
  return true;
}

// A configuration file is a few hundred bytes; anything this large is not one.
constexpr off_t kMaxConfigBytes = 1 << 20;

// Reads `file` whole into `text`. A missing file leaves `info` empty and is not an error.
// Opened without blocking (a FIFO in its place must not hang the start) and read only when it is
// a regular file of a sane size; the reason names the file.
std::string readConfigFile(const std::filesystem::path& file, std::string& text,
                           std::optional<struct stat>& info) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      return {};
    }
    if (error == EACCES || error == EPERM) {
      return fmt::format("无法读取 {}：没有读取权限", file.string());
    }
    return fmt::format("无法读取 {}（错误码 {}）", file.string(), error);
  }
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = fmt::format("无法读取 {}", file.string());
  } else if (S_ISDIR(st.st_mode)) {
    reason = fmt::format("{} 是一个文件夹，不是配置文件", file.string());
  } else if (!S_ISREG(st.st_mode)) {
    reason = fmt::format("{} 不是普通文件，不能作为配置文件读取", file.string());
  } else if (st.st_size > kMaxConfigBytes) {
    reason = fmt::format("{} 过大（超过 1 MiB），不是配置文件", file.string());
  }
  if (reason.empty()) {
    // At most one byte past the limit: the size may have grown since fstat.
    text.resize(static_cast<std::size_t>(kMaxConfigBytes) + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
      const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        reason = fmt::format("无法读取 {}（错误码 {}）", file.string(), errno);
        break;
      }
      if (got == 0) {
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    if (reason.empty() && filled > static_cast<std::size_t>(kMaxConfigBytes)) {
      reason = fmt::format("{} 过大（超过 1 MiB），不是配置文件", file.string());
    }
  }
  ::close(fd);
  if (reason.empty()) {
    info = st;
  }
  return reason;
}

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
  std::string text;
  std::optional<struct stat> info;
  auto read = readConfigFile(file, text, info);
  if (!read.empty()) {
    return read;
  }
  if (info) {
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
      return fmt::format("{} 不是 JSON 对象", file.string());
    }
    if (auto it = json.find("apiURLs"); it != json.end()) {
      if (!it->is_array()) {
        return fmt::format("{}：apiURLs 必须是文本列表", file.string());
      }
      for (const auto& entry : *it) {
        if (!entry.is_string()) {
          return fmt::format("{}：apiURLs 必须是文本列表", file.string());
        }
        config.apiURLs.push_back(entry.get<std::string>());
      }
    }
    if (auto it = json.find("appKey"); it != json.end()) {
      if (!it->is_string()) {
        return fmt::format("{}：appKey 必须是文本", file.string());
      }
      config.appKey = it->get<std::string>();
      // The mode of the file that was read, not of whatever the path names now.
      if (!config.appKey.empty() && (info->st_mode & S_IROTH) != 0) {
        return fmt::format("{} 含有应用密钥，不能让其他用户读取（请执行 chmod o-r）",
                           file.string());
      }
    }
    if (auto it = json.find("caFile"); it != json.end()) {
      if (!it->is_string()) {
        return fmt::format("{}：caFile 必须是文本", file.string());
      }
      config.caFile = it->get<std::string>();
    }
    for (const auto& key : kWebKeys) {
      if (auto it = json.find(key.json); it != json.end()) {
        if (!it->is_string()) {
          return fmt::format("{}：{} 必须是文本", file.string(), key.json);
        }
        config.web.*key.member = trim(it->get<std::string>());
      }
    }
    if (auto it = json.find("diagnosis"); it != json.end()) {
      if (!it->is_object()) {
        return fmt::format("{}：diagnosis 必须是 JSON 对象", file.string());
      }
      for (const auto& key : kDiagnosisKeys) {
        auto entry = it->find(key.json);
        if (entry == it->end()) {
          continue;
        }
        const std::string value = entry->is_string() ? trim(entry->get<std::string>()) : std::string();
        if (!isHostAndPort(value)) {
          return fmt::format("{}：diagnosis.{} 必须是主机名或地址（可带“:端口”）", file.string(),
                             key.json);
        }
        config.diagnosis.*key.member = value;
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
      return fmt::format("第 {} 个 API 地址不是“https://”加主机名（不带路径）", i + 1);
    }
  }
  for (const auto& key : kWebKeys) {
    const std::string& value = config.web.*key.member;
    if (!value.empty() && !isWebAddress(value)) {
      return fmt::format("{}（{}）不是“http://”或“https://”加主机名的网页地址", key.json,
                         key.env);
    }
  }
  // The public-address fetch trusts what the API trusts (the local run's own CA).
  config.diagnosis.caFile = config.caFile;
  // The key is needed for registration only; without it the client signs in as usual and a
  // registration fails with a text that says why.
  return config;
}

}  // namespace veltrune::api
