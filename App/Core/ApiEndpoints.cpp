// The management service's operations, built on APIClient::request.

#include <utility>

#include <nlohmann/json.hpp>

#include "App/Core/ApiClient.h"
#include "App/Core/ApiText.h"
#include "Platform/Crypto/Digest.h"

namespace veltrune::api {

namespace {

constexpr const char* loginPath = "/api/v1/tunnel/fernlace/user/login";
constexpr const char* registerPath = "/api/v1/user/signup";
constexpr const char* nodesPath = "/api/v2/tunnel/fernlace/network/";  // the slash is part of it
constexpr const char* peersPath = "/api/v1/tunnel/fernlace/user/peers";
constexpr const char* acquirePath = "/api/v1/tunnel/fernlace/network/acquire";
constexpr const char* notesPath = "/api/v1/user/client/notes";
constexpr const char* teamNavPath = "/api/v1/tunnel/team/nav-links";
constexpr const char* ssoAuthorizePath = "/api/v1/sso/authorize";
constexpr const char* ssoTokenPath = "/api/v1/sso/token";

constexpr int ssoAuthorizeRetries = 3;
constexpr int ssoTokenRetries = 1;
constexpr int notesRetries = 1;
constexpr int teamNavRetries = 1;

// Linux builds announce themselves as such; the member list already knows the value.
constexpr const char* platformName = "linux";

const HeaderMap& jsonHeaders() {
  static const HeaderMap headers{{"Content-Type", "application/json"}};
  return headers;
}

// Compact JSON text of a body whose members are all texts; an error when a text is not UTF-8.
ApiResult<std::string> encodeBody(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::type_error&) {
    return errors::encoding("a text is not valid UTF-8");
  }
}

template <class T>
ApiResult<T> decodeReply(const std::string& body) {
  auto decoded = codec::decodeText<T>(body);
  if (!decoded) {
    return errors::decoding(decoded.error().what());
  }
  return std::move(decoded).value();
}

// The authorization page is opened in the user's browser: accept only an address that parses
// and whose scheme is written exactly "https".
bool isHttpsAddress(const std::string& text) {
  if (!text.starts_with("https:")) {
    return false;
  }
  return http::isWellFormedUrl(text);
}

}  // namespace

void APIClient::login(const std::string& email, const std::string& password,
                      const std::string& passCode, int maxRetries,
                      Completion<LoginData> completion) {
  const nlohmann::json body = {
      {"email", email}, {"password", sha512Hex(password)}, {"pass_code", passCode}};
  auto encoded = encodeBody(body);
  if (!encoded) {
    completion(encoded.error());
    return;
  }
  request(loginPath, "POST", jsonHeaders(), std::move(encoded.value()), maxRetries, 0, 0,
          [this, completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<LoginResponse>(raw.value());
            if (!reply) {
              completion(reply.error());
              return;
            }
            LoginResponse& login = reply.value();
            if (login.code == errors::successCode) {
              if (!login.data) {
                setAuthToken(std::nullopt);
                completion(errors::loginWithoutData());
                return;
              }
              setAuthToken(login.data->token);
              completion(std::move(*login.data));
              return;
            }
            if (login.code == 200003) {
              completion(errors::wrongCredentials());
              return;
            }
            completion(errors::apiError(login.code, std::move(login.message)));
          });
}

void APIClient::registerAccount(const std::string& username, const std::string& email,
                                const std::string& password, const std::string& recommendCode,
                                int maxRetries, Completion<Done> completion) {
  if (appKey_.empty()) {
    diagnose("注册失败: 未配置应用密钥");
    completion(errors::appKeyMissing());
    return;
  }
  nlohmann::json body = {{"username", username},
                         {"email", email},
                         {"password", sha512Hex(password)},
                         {"recommend_code", recommendCode}};
  auto encoded = encodeBody(body);
  if (!encoded) {
    diagnose("请求体序列化失败: " + encoded.error().localizedDescription());
    completion(encoded.error());
    return;
  }
  // The digest stands for the password: it never reaches the output.
  body["password"] = "***";
  diagnose("请求体JSON: " + body.dump());

  HeaderMap headers = jsonHeaders();
  headers["X-APP-KEY"] = appKey_;
  request(registerPath, "POST", std::move(headers), std::move(encoded.value()), maxRetries, 0, 0,
          [this, completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              diagnose("网络请求失败: " + raw.error().localizedDescription());
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<RegisterResponse>(raw.value());
            if (!reply) {
              diagnose("JSON解析失败: " + reply.error().localizedDescription());
              completion(reply.error());
              return;
            }
            if (reply.value().code == errors::successCode) {
              completion(Done{});
              return;
            }
            diagnose("注册失败，错误码: " + std::to_string(reply.value().code) +
                     ", 错误信息: " + reply.value().message);
            completion(errors::apiError(reply.value().code, reply.value().message));
          });
}

void APIClient::fetchNodes(int maxRetries, Completion<NodeListResponseV2Data> completion) {
  auto headers = authHeaders();
  if (!headers) {
    completion(errors::notAuthenticated());
    return;
  }
  (*headers)["Content-Type"] = "application/json";
  request(nodesPath, "GET", std::move(*headers), std::nullopt, maxRetries, 0, 0,
          [completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<NodeListResponseV2>(raw.value());
            if (!reply) {
              completion(reply.error());
              return;
            }
            if (reply.value().code == errors::successCode) {
              completion(std::move(reply.value().data));
              return;
            }
            completion(errors::apiError(reply.value().code, std::move(reply.value().message)));
          });
}

void APIClient::fetchPeers(int maxRetries, Completion<PeersData> completion) {
  auto headers = authHeaders();
  if (!headers) {
    completion(errors::notAuthenticated());
    return;
  }
  (*headers)["Content-Type"] = "application/json";
  request(peersPath, "GET", std::move(*headers), std::nullopt, maxRetries, 0, 0,
          [completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<PeersResponse>(raw.value());
            if (!reply) {
              completion(reply.error());
              return;
            }
            PeersResponse& peers = reply.value();
            if (peers.code == errors::successCode && peers.data) {
              completion(std::move(*peers.data));
              return;
            }
            completion(errors::apiError(peers.code, std::move(peers.message)));
          });
}

void APIClient::acquireNetwork(const std::string& deviceName, int maxRetries,
                               Completion<NetworkData> completion) {
  auto headers = authHeaders();
  if (!headers) {
    completion(errors::notAuthenticated());
    return;
  }
  (*headers)["X-NAME"] = deviceName;
  (*headers)["X-PLATFORM"] = platformName;
  (*headers)["X-DID"] = deviceIdentifier_ ? deviceIdentifier_() : std::string();
  request(acquirePath, "GET", std::move(*headers), std::nullopt, maxRetries, 0, 0,
          [this, completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<NetworkResponse>(raw.value());
            if (!reply) {
              completion(reply.error());
              return;
            }
            NetworkResponse& network = reply.value();
            if (network.code == errors::successCode && network.data) {
              diagnose("IP: " + network.data->ip);
              diagnose("Routes: " + describeList(network.data->routes));
              diagnose("内网域名: " + describeTeamDns(network.data->teamDns));
              completion(std::move(*network.data));
              return;
            }
            // This reply's failures carry the message as their domain and no description.
            completion(ApiError{std::move(network.message), network.code, std::nullopt});
          });
}

void APIClient::fetchNotes(std::function<void(std::vector<std::string>)> completion) {
  auto headers = authHeaders();
  if (!headers) {
    completion({});
    return;
  }
  request(notesPath, "GET", std::move(*headers), std::nullopt, notesRetries, 0, 0,
          [completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion({});
              return;
            }
            auto reply = decodeReply<NotesEnvelope>(raw.value());
            if (!reply || reply.value().code != errors::successCode || !reply.value().data) {
              completion({});
              return;
            }
            std::vector<std::string> notes;
            for (const std::string& note : *reply.value().data) {
              std::string trimmed = trimWhitespace(note);
              if (!trimmed.empty()) {
                notes.push_back(std::move(trimmed));
              }
            }
            completion(std::move(notes));
          });
}

void APIClient::fetchTeamNav(Completion<TeamNav> completion) {
  auto headers = authHeaders();
  if (!headers) {
    completion(errors::notAuthenticated());
    return;
  }
  request(teamNavPath, "GET", std::move(*headers), std::nullopt, teamNavRetries, 0, 0,
          [completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<TeamNavEnvelope>(raw.value());
            if (!reply || reply.value().code != errors::successCode || !reply.value().data) {
              completion(errors::teamNavFailed());
              return;
            }
            completion(std::move(*reply.value().data));
          });
}

void APIClient::ssoAuthorize(const std::string& org, const std::string& state,
                             Completion<SsoAuthorization> completion) {
  // A body that cannot be written is left out rather than failing the sign-on start.
  auto encoded = encodeBody({{"org", org}, {"state", state}});
  std::optional<std::string> body;
  if (encoded) {
    body = std::move(encoded.value());
  }
  request(ssoAuthorizePath, "POST", jsonHeaders(), std::move(body), ssoAuthorizeRetries, 0, 0,
          [completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<SsoEnvelope<SsoAuthorizeData>>(raw.value());
            if (!reply) {
              completion(errors::ssoAuthorizeMalformed());
              return;
            }
            auto& sso = reply.value();
            if (sso.code == errors::successCode && sso.data && isHttpsAddress(sso.data->url)) {
              completion(SsoAuthorization{std::move(sso.data->url),
                                          std::move(sso.data->platform)});
              return;
            }
            completion(errors::ssoError(sso.code, sso.message));
          });
}

void APIClient::ssoToken(const std::string& code, Completion<LoginData> completion) {
  auto encoded = encodeBody({{"code", code}});
  std::optional<std::string> body;
  if (encoded) {
    body = std::move(encoded.value());
  }
  request(ssoTokenPath, "POST", jsonHeaders(), std::move(body), ssoTokenRetries, 0, 0,
          [this, completion = std::move(completion)](ApiResult<std::string> raw) {
            if (!raw) {
              completion(raw.error());
              return;
            }
            auto reply = decodeReply<SsoEnvelope<LoginData>>(raw.value());
            if (!reply) {
              completion(reply.error());
              return;
            }
            auto& sso = reply.value();
            if (sso.code == errors::successCode && sso.data) {
              setAuthToken(sso.data->token);
              completion(std::move(*sso.data));
              return;
            }
            completion(errors::ssoError(sso.code, sso.message));
          });
}

}  // namespace veltrune::api
