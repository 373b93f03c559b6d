#pragma once
// Error values of the management-API client and the result type its operations complete with.
//
// An error carries a domain text, an integer code and an optional description, the same three
// facts the screens show or log. None of them ever holds a token, a password digest or the
// application key.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Platform/Http/HttpClient.h"

namespace veltrune::api {

struct ApiError {
  std::string domain;
  std::int64_t code = -1;
  std::optional<std::string> description;

  // The description when one is set, otherwise a generic sentence naming domain and code. For
  // the log: transport and decoding errors describe what went wrong in English.
  std::string localizedDescription() const;
  // The sentence a screen shows: the server's own message or one of our fixed Chinese sentences
  // per kind of failure, never the HTTP layer's or the decoder's words.
  std::string userDescription() const;

  bool operator==(const ApiError&) const = default;
};

// The errors the client makes itself. Texts are shown to users as they are.
namespace errors {
inline constexpr const char* apiErrorDomain = "API Error";
inline constexpr std::int64_t successCode = 10000;

ApiError invalidUrl();                      // "Invalid URL" -1
ApiError noData();                          // "No data" -1
ApiError sessionExpired();                  // "API Error" 401 "登录已失效，请重新登录"
ApiError notAuthenticated();                // "Not authenticated" -1
ApiError apiError(std::int64_t code, std::string message);
ApiError wrongCredentials();                // "API Error" 200003 "用户名或密码错误"
ApiError loginWithoutData();                // "Api Error" -1, no description
ApiError ssoAuthorizeMalformed();           // "API Error" -1 "服务器返回异常，请稍后再试。"
ApiError teamNavFailed();                   // "API Error" -1 "加载失败"
ApiError appKeyMissing();                   // "Configuration" -1: registration without a key
// Single sign-on failures: the fixed sentences of 200011 and 200013, otherwise the reply's
// message or "请求失败" when it is empty.
ApiError ssoError(std::int64_t code, const std::string& message);
// A transport failure as the HTTP layer reported it (domain "Transport", a code per kind).
ApiError fromTransport(const http::TransportError& error);
// A reply body that does not decode; `reason` names the member path, never the input.
ApiError decoding(std::string reason);
// A request body that cannot be written as JSON (text that is not UTF-8).
ApiError encoding(std::string reason);
}  // namespace errors

// Either a value or an ApiError; operations complete with exactly one of them.
template <class T>
class ApiResult {
 public:
  ApiResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  ApiResult(ApiError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const ApiError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, ApiError> state_;
};

// Operations that succeed without a value complete with ApiResult<Done>.
struct Done {
  bool operator==(const Done&) const = default;
};

}  // namespace veltrune::api
