#include "Records/Account.h"

namespace veltrune::codec {

Token Codec<Token>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return Token{
      .appId = in.required<std::int64_t>("app_id"),
      .userId = in.required<std::int64_t>("user_id"),
      .token = in.required<std::string>("token"),
      .expiredIn = in.required<double>("expired_in"),
  };
}

Json Codec<Token>::encode(const Token& value) {
  ObjectWriter out;
  out.put("app_id", value.appId);
  out.put("user_id", value.userId);
  out.put("token", value.token);
  out.put("expired_in", value.expiredIn);
  return std::move(out).take();
}

Organization Codec<Organization>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return Organization{
      .id = in.required<std::int64_t>("id"),
      .createdAt = in.required<double>("created_at"),
      .updatedAt = in.required<double>("updated_at"),
      .deletedAt = in.optional<double>("deleted_at"),
      .appId = in.required<std::int64_t>("app_id"),
      .username = in.required<std::string>("username"),
      .nickname = in.required<std::string>("nickname"),
      .email = in.required<std::string>("email"),
      .emailVerified = in.required<bool>("email_verified"),
      .role = in.required<std::int64_t>("role"),
      .glaAccount = in.required<std::int64_t>("gla_account"),
      .recommendCode = in.required<std::string>("recommend_code"),
      .orgId = in.required<std::string>("org_id"),
      .lastLogin = in.required<double>("last_login"),
  };
}

Json Codec<Organization>::encode(const Organization& value) {
  ObjectWriter out;
  out.put("id", value.id);
  out.put("created_at", value.createdAt);
  out.put("updated_at", value.updatedAt);
  out.put("deleted_at", value.deletedAt);
  out.put("app_id", value.appId);
  out.put("username", value.username);
  out.put("nickname", value.nickname);
  out.put("email", value.email);
  out.put("email_verified", value.emailVerified);
  out.put("role", value.role);
  out.put("gla_account", value.glaAccount);
  out.put("recommend_code", value.recommendCode);
  out.put("org_id", value.orgId);
  out.put("last_login", value.lastLogin);
  return std::move(out).take();
}

User Codec<User>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return User{
      .id = in.required<std::int64_t>("id"),
      .createdAt = in.required<double>("created_at"),
      .updatedAt = in.required<double>("updated_at"),
      .deletedAt = in.optional<double>("deleted_at"),
      .appId = in.required<std::int64_t>("app_id"),
      .userId = in.required<std::int64_t>("user_id"),
      .edgeId = in.required<std::int64_t>("edge_id"),
      .clusterId = in.required<std::int64_t>("cluster_id"),
      .username = in.required<std::string>("username"),
      .email = in.required<std::string>("email"),
      .status = in.required<std::int64_t>("status"),
      .lastLogin = in.required<double>("last_login"),
      .lastActive = in.required<double>("last_active"),
  };
}

Json Codec<User>::encode(const User& value) {
  ObjectWriter out;
  out.put("id", value.id);
  out.put("created_at", value.createdAt);
  out.put("updated_at", value.updatedAt);
  out.put("deleted_at", value.deletedAt);
  out.put("app_id", value.appId);
  out.put("user_id", value.userId);
  out.put("edge_id", value.edgeId);
  out.put("cluster_id", value.clusterId);
  out.put("username", value.username);
  out.put("email", value.email);
  out.put("status", value.status);
  out.put("last_login", value.lastLogin);
  out.put("last_active", value.lastActive);
  return std::move(out).take();
}

LoginData Codec<LoginData>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return LoginData{
      .accessSaas = in.required<std::int64_t>("access_saas"),
      .accessVlan = in.required<std::int64_t>("access_vlan"),
      .org = in.required<Organization>("org"),
      .token = in.required<Token>("token"),
      .user = in.required<User>("user"),
  };
}

Json Codec<LoginData>::encode(const LoginData& value) {
  ObjectWriter out;
  out.put("access_saas", value.accessSaas);
  out.put("access_vlan", value.accessVlan);
  out.put("org", value.org);
  out.put("token", value.token);
  out.put("user", value.user);
  return std::move(out).take();
}

}  // namespace veltrune::codec
