/*
 * Builds the API client's error values and turns them into text for two audiences. The factories
 * in errors fix the domain and code, and userDescription() later picks its sentence by exactly
 * those strings and numbers, so both sides must change together. localizedDescription() passes the
 * stored description through as it stands, which keeps technical English available for the log.
 */
#include "App/Core/ApiError.h"

#include <fmt/format.h>

namespace veltrune::api {

std::string ApiError::localizedDescription() const {
  // A description that is set but empty is returned as "", whereas userDescription() treats it as
  // absent.
  if (description) {
    return *description;
  }
  return fmt::format("The operation couldn’t be completed. ({} error {}.)", domain, code);
}

std::string ApiError::userDescription() const {
  // Each path of this switch returns, so the HTTP layer's own message can't reach a screen. Codes
  // -1004 (connect) and -1 (other) have no case and share the default sentence.
  if (domain == "Transport") {
    switch (code) {
      case -1001: return "连接管理服务超时，请检查网络后重试。";
      case -1200: return "管理服务的证书无法验证，连接已中止。";
      case -1103: return "管理服务的回复过大，已丢弃。";
      case -999: return "请求已取消。";
      case -1000: return "管理服务的地址无效。";
      default: return "无法连接管理服务，请检查网络后重试。";
    }
  }
  if (domain == "Not authenticated") return "尚未登录，请先登录。";
  if (domain == "Invalid URL") return "管理服务的地址无效。";
  if (domain == "No data") return "服务器没有返回数据，请稍后再试。";
  // Decoding and encoding errors carry an English description, so they must be matched before the
  // description is returned below.
  if (domain == "Decoding") return "服务器返回的数据无法识别，请稍后再试。";
  if (domain == "Encoding") return "请求中含有无法发送的字符。";
  // The server's message (the API's own domains, or the acquire reply's message carried as the
  // domain) and our own fixed sentences.
  if (description && !description->empty()) return *description;
  // Reached only without a usable description. loginWithoutData(), with domain "Api Error", falls
  // through to the generic sentence, while an unrecognised domain is itself shown as the message.
  if (domain != errors::apiErrorDomain && domain != "Api Error" && !domain.empty()) return domain;
  return "服务器返回异常，请稍后再试。";
}

namespace errors {

ApiError invalidUrl() { return {"Invalid URL", -1, std::nullopt}; }
ApiError noData() { return {"No data", -1, std::nullopt}; }
ApiError sessionExpired() { return {apiErrorDomain, 401, "登录已失效，请重新登录"}; }
ApiError notAuthenticated() { return {"Not authenticated", -1, std::nullopt}; }
ApiError apiError(std::int64_t code, std::string message) {
  return {apiErrorDomain, code, std::move(message)};
}
ApiError wrongCredentials() { return {apiErrorDomain, 200003, "用户名或密码错误"}; }
ApiError loginWithoutData() { return {"Api Error", -1, std::nullopt}; }
ApiError ssoAuthorizeMalformed() { return {apiErrorDomain, -1, "服务器返回异常，请稍后再试。"}; }
ApiError teamNavFailed() { return {apiErrorDomain, -1, "加载失败"}; }

ApiError ssoError(std::int64_t code, const std::string& message) {
  if (code == 200011) {
    return {apiErrorDomain, code, "账号已停用或已不在企业中，请联系管理员。"};
  }
  if (code == 200013) {
    return {apiErrorDomain, code, "企业标识不存在或未启用，请向管理员确认。"};
  }
  return {apiErrorDomain, code, message.empty() ? std::string("请求失败") : message};
}

ApiError fromTransport(const http::TransportError& error) {
  // Codes follow the usual URL-loading numbers so that callers can tell the kinds apart.
  std::int64_t code = -1;
  using Kind = http::TransportError::Kind;
  switch (error.kind) {
    case Kind::connect: code = -1004; break;
    case Kind::timeout: code = -1001; break;
    case Kind::tls: code = -1200; break;
    case Kind::tooLarge: code = -1103; break;
    case Kind::invalidUrl: code = -1000; break;
    case Kind::cancelled: code = -999; break;
    case Kind::other: code = -1; break;
  }
  std::optional<std::string> description;
  // An empty message stays nullopt, so a timeout without text logs as "(Transport error -1001.)"
  // rather than as an empty line.
  if (!error.message.empty()) {
    description = error.message;
  }
  return {"Transport", code, std::move(description)};
}

ApiError decoding(std::string reason) {
  return {"Decoding", -1, fmt::format("The reply could not be read: {}", reason)};
}

ApiError encoding(std::string reason) {
  return {"Encoding", -1, fmt::format("The request could not be written: {}", reason)};
}

ApiError appKeyMissing() {
  return {"Configuration", -1, "未配置应用密钥（appKey），无法注册新账号"};
}

}  // namespace errors
}  // namespace veltrune::api
