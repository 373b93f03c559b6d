/*
 * Supplies matching pairs for the record tests: a function that builds a JSON reply and, for most
 * of them, one that builds the record it must decode to. Larger replies are assembled from the
 * smaller ones, so a login contains the organization, token and user defined above it, and
 * envelopeJson wraps any of them in code, data and message. Each call builds a new value, so a
 * test can change its copy without affecting another. The two halves of a pair must be edited
 * together, because the golden tests compare them in both directions.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "Records/Records.h"

// One complete reply object per record, as the management service writes it, and the record
// each must decode to. Tests derive their broken variants from these with JSON patches.
namespace veltrune::testing {

using nlohmann::json;

inline json tokenJson() {
  return json::parse(R"({"app_id": 3, "user_id": 42, "token": "tok-7f3a", "expired_in": 1767225600.5})");
}
// Records are filled by position, so the values follow the order of the struct's fields and not
// the order of the JSON members.
inline Token tokenRecord() { return {3, 42, "tok-7f3a", 1767225600.5}; }

inline json organizationJson() {
  // Every member is present, including deleted_at, and updated_at has a fraction, so times must be
  // read as doubles and not as integers.
  return json::parse(R"({"id": 7, "created_at": 1700000000, "updated_at": 1700000100.25,
    "deleted_at": 1700000200, "app_id": 3, "username": "acme", "nickname": "Acme 组网",
    "email": "ops@example.com", "email_verified": true, "role": 1, "gla_account": 0,
    "recommend_code": "R123", "org_id": "org-9", "last_login": 1700000300})");
}
inline Organization organizationRecord() {
  return {7,     1700000000,  1700000100.25, 1700000200, 3,       "acme",      "Acme 组网",
          "ops@example.com", true, 1,        0,          "R123", "org-9", 1700000300};
}

inline json userJson() {
  return json::parse(R"({"id": 42, "created_at": 1700000000, "updated_at": 1700000100,
    "app_id": 3, "user_id": 42, "edge_id": 5, "cluster_id": 2, "username": "li.wei",
    "email": "li.wei@example.com", "status": 1, "last_login": 1700000300,
    "last_active": 1700000400})");
}
// The JSON above has no deleted_at, which is the empty optional in fourth place.
inline User userRecord() {
  return {42, 1700000000, 1700000100, std::nullopt, 3,          42,        5,
          2,  "li.wei",   "li.wei@example.com",     1, 1700000300, 1700000400};
}

inline json loginDataJson() {
  json value = {{"access_saas", 1}, {"access_vlan", 0}};
  value["org"] = organizationJson();
  value["token"] = tokenJson();
  value["user"] = userJson();
  return value;
}
inline LoginData loginDataRecord() {
  return {1, 0, organizationRecord(), tokenRecord(), userRecord()};
}

// deleted_at is left out here and present in siteNodeJson, so the two nodes cover both states of
// that optional.
inline json relayNodeJson() {
  return json::parse(R"({"id": 11, "created_at": 1700000000, "updated_at": 1700000001,
    "protocol": "tcp", "ip": "203.0.113.10", "port": 443, "cipher": "c1pher-text",
    "edge_id": 5, "name": "上海-1"})");
}
inline Node relayNodeRecord() {
  return {11, 1700000000, 1700000001, std::nullopt, "tcp", "203.0.113.10", 443, "c1pher-text",
          5,  "上海-1"};
}

inline json siteNodeJson() {
  return json::parse(R"({"id": 12, "created_at": 1700000000, "updated_at": 1700000001,
    "deleted_at": 1700000002, "protocol": "tcp", "ip": "198.51.100.7", "port": 8443,
    "cipher": "site-c1pher", "edge_id": 6, "name": "Office gateway"})");
}
inline Node siteNodeRecord() {
  return {12, 1700000000, 1700000001, 1700000002, "tcp", "198.51.100.7", 8443, "site-c1pher",
          6,  "Office gateway"};
}

inline json teamDnsJson() {
  return json::parse(
      R"({"server": "10.8.0.53", "domains": ["corp.example", "git.corp.example"], "suffixes": ["corp.example"]})");
}
inline TeamDNS teamDnsRecord() {
  // suffixes is optional, so its list is spelled out as a vector; here it is present with one
  // entry.
  return {"10.8.0.53", {"corp.example", "git.corp.example"}, std::vector<std::string>{"corp.example"}};
}

inline json nodeListDataJson() {
  json value = {{"node_type", 1}};
  // The outer braces hold one pair that starts with a text, which makes an object with the network
  // as its key. With a single pair of braces it would be a list of two elements.
  value["direct"] = {{"192.168.10.0/24", siteNodeJson()}};
  // json::array is spelled out because braces around a single JSON value may be taken as a copy of
  // that value instead of a list of one.
  value["nodes"] = json::array({relayNodeJson()});
  return value;
}
inline NodeListResponseV2Data nodeListDataRecord() {
  return {{{"192.168.10.0/24", siteNodeRecord()}}, {relayNodeRecord()}, 1};
}

inline json networkDataJson() {
  // routes is a list with one text that itself holds two networks separated by a comma. Decoding
  // keeps it as one element and does not split it.
  json value = json::parse(R"({"ip": "10.8.0.7", "gateway": "10.8.0.1", "mask": 24,
    "mtu": 1400, "dns": ["10.8.0.53"], "routes": ["10.8.0.0/24,192.168.10.0/24"],
    "uniq_id": "u-1", "expired_at": 1700003600, "cluster_id": 2})");
  value["team_dns"] = teamDnsJson();
  return value;
}
inline NetworkData networkDataRecord() {
  return {"10.8.0.7", "10.8.0.1", 24,   1400,       {"10.8.0.53"}, {"10.8.0.0/24,192.168.10.0/24"},
          "u-1",      1700003600, 2,    teamDnsRecord()};
}

inline json deviceJson() {
  return json::parse(R"({"did": "d-1", "hostname": "li-laptop", "ip": "10.8.0.9",
    "platform": "linux", "active_at": 1700000500})");
}
inline Device deviceRecord() { return {"d-1", "li-laptop", "10.8.0.9", "linux", 1700000500}; }

inline json siteJson() {
  return json::parse(R"({"id": 3, "name": "Office", "cidrs": "192.168.10.0/24,192.168.20.0/24",
    "internal_ip": "10.8.0.2", "last_active": 1700000600, "type": 1, "cluster_id": 2,
    "access_key": "ak-secret"})");
}
inline Site siteRecord() {
  return {3, "Office", "192.168.10.0/24,192.168.20.0/24", "10.8.0.2", 1700000600, 1, 2,
          std::string("ak-secret")};
}

inline json peersDataJson() {
  return {{"devices", json::array({deviceJson()})}, {"edges", json::array({siteJson()})}};
}
inline PeersData peersDataRecord() { return {{deviceRecord()}, {siteRecord()}}; }

inline json teamNavJson() {
  return json::parse(R"({"team": true, "intro_url": "https://intro.example/team",
    "links": [{"name": "Wiki", "url": "https://wiki.example"}]})");
}
inline TeamNav teamNavRecord() {
  // The last value is the link's initial, which stays empty because decoding does not fill it.
  return {true, "https://intro.example/team", {{"Wiki", "https://wiki.example", std::nullopt}}};
}

inline json envelopeJson(json data) {
  // The success code and "ok" are fixed, so tests that need another code or message write the
  // envelope out themselves.
  return {{"code", kSuccessCode}, {"data", std::move(data)}, {"message", "ok"}};
}

}  // namespace veltrune::testing
