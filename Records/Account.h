#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Records/JsonDecode.h"

// The signed-in account as the management service returns it. These records are also written
// back out (the login cache keeps a LoginData as JSON), so each has an encoder.
namespace veltrune {

// token is the exact value of the "Authorization" header; expiredIn is the absolute expiry in
// seconds since 1970.
struct Token {
  std::int64_t appId = 0;
  std::int64_t userId = 0;
  std::string token;
  double expiredIn = 0;

  bool operator==(const Token&) const = default;
};

struct Organization {
  std::int64_t id = 0;
  double createdAt = 0;
  double updatedAt = 0;
  std::optional<double> deletedAt;
  std::int64_t appId = 0;
  std::string username;
  std::string nickname;
  std::string email;
  bool emailVerified = false;
  std::int64_t role = 0;
  std::int64_t glaAccount = 0;
  std::string recommendCode;
  std::string orgId;
  double lastLogin = 0;

  bool operator==(const Organization&) const = default;
};

struct User {
  std::int64_t id = 0;
  double createdAt = 0;
  double updatedAt = 0;
  std::optional<double> deletedAt;
  std::int64_t appId = 0;
  std::int64_t userId = 0;
  std::int64_t edgeId = 0;
  std::int64_t clusterId = 0;
  std::string username;
  std::string email;
  std::int64_t status = 0;
  double lastLogin = 0;
  double lastActive = 0;

  bool operator==(const User&) const = default;
};

struct LoginData {
  std::int64_t accessSaas = 0;
  std::int64_t accessVlan = 0;
  Organization org;
  Token token;
  User user;

  bool operator==(const LoginData&) const = default;
};

namespace codec {

template <>
struct Codec<Token> {
  static constexpr std::string_view name = "object";
  static Token decode(const Json& value, const Path& at);
  static Json encode(const Token& value);
};

template <>
struct Codec<Organization> {
  static constexpr std::string_view name = "object";
  static Organization decode(const Json& value, const Path& at);
  static Json encode(const Organization& value);
};

template <>
struct Codec<User> {
  static constexpr std::string_view name = "object";
  static User decode(const Json& value, const Path& at);
  static Json encode(const User& value);
};

template <>
struct Codec<LoginData> {
  static constexpr std::string_view name = "object";
  static LoginData decode(const Json& value, const Path& at);
  static Json encode(const LoginData& value);
};

}  // namespace codec
}  // namespace veltrune
