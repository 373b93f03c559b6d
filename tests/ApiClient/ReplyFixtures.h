/*
 * Supplies reply bodies as JSON text: envelope() wraps a payload in the code and message, and the
 * constants are payloads meant to decode. Tests in other files repeat some of the values, such as
 * the token and the team DNS server, so edit both together.
 */
#pragma once
// Reply payloads the way the management service writes them, for the endpoint tables.

#include <string>

namespace veltrune::api::testing {

// Nothing is escaped, so the message must not contain quotes or backslashes, and data must already
// be JSON. Empty data omits the member, while "null" writes an explicit null: envelope(20001, "x",
// "") gives {"code":20001,"message":"x"}.
inline std::string envelope(long long code, const std::string& message, const std::string& data) {
  std::string text = "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"";
  if (!data.empty()) {
    text += ",\"data\":" + data;
  }
  return text + "}";
}

// The login and SSO tests look for this username and token in the client afterwards.
inline const std::string loginDataJson = R"({
  "access_saas": 1, "access_vlan": 0,
  "org": {"id": 3, "created_at": 1700000000, "updated_at": 1700000001, "deleted_at": null,
          "app_id": 1, "username": "acme", "nickname": "Acme", "email": "it@acme.test",
          "email_verified": true, "role": 1, "gla_account": 0, "recommend_code": "",
          "org_id": "acme", "last_login": 1700000002},
  "token": {"app_id": 1, "user_id": 42, "token": "srv-token-91c2", "expired_in": 4102444800},
  "user": {"id": 42, "created_at": 1700000000, "updated_at": 1700000001, "app_id": 1,
           "user_id": 42, "edge_id": 7, "cluster_id": 2, "username": "li", "email": "li@acme.test",
           "status": 1, "last_login": 1700000002, "last_active": 1700000003}})";

// The direct entry omits deleted_at while the relay has it as null; the success row needs both
// forms to decode.
inline const std::string nodesDataJson = R"({
  "direct": {"192.168.10.0/24": {"id": 9, "created_at": 1, "updated_at": 2, "protocol": "tcp",
             "ip": "127.0.0.1", "port": 7000, "cipher": "c", "edge_id": 4, "name": "office"}},
  "nodes": [{"id": 1, "created_at": 1, "updated_at": 2, "deleted_at": null, "protocol": "tcp",
             "ip": "127.0.0.1", "port": 7001, "cipher": "c", "edge_id": 0, "name": "relay"}],
  "node_type": 1})";

inline const std::string peersDataJson = R"({
  "devices": [{"did": "D1", "hostname": "desk", "ip": "10.8.0.2", "platform": "linux",
               "active_at": 1700000000}],
  "edges": [{"id": 4, "name": "office", "cidrs": "192.168.10.0/24", "internal_ip": "10.8.0.9",
             "last_active": 1700000000}]})";

// Leaves out suffixes on purpose of the acquire test, which expects nil in its diagnostic line.
inline const std::string networkDataJson = R"({
  "ip": "10.8.0.2", "gateway": "10.8.0.1", "mask": 24, "mtu": 1400, "dns": ["10.8.0.1"],
  "routes": ["10.8.0.0/24"], "uniq_id": "u-1", "expired_at": 4102444800, "cluster_id": 2,
  "team_dns": {"server": "10.8.0.53", "domains": ["corp"]}})";

inline const std::string teamNavDataJson = R"({
  "team": true, "intro_url": "https://intro.test/",
  "links": [{"name": "Wiki", "url": "https://wiki.test/"}]})";

inline const std::string ssoAuthorizeDataJson =
    R"({"url": "https://idp.test/authorize?x=1", "platform": "oidc"})";

// Not JSON, so no endpoint can decode it.
inline const std::string htmlError = "<html><body><h1>500 Internal Server Error</h1></body></html>";

}  // namespace veltrune::api::testing
