#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Records/Account.h"
#include "Records/JsonDecode.h"
#include "Records/Network.h"
#include "Records/Peers.h"
#include "Records/TeamNav.h"

// Reply envelopes of the management service: {"code": integer, "data": payload,
// "message": text}. The success code is kSuccessCode. Envelopes are only read, never written.
namespace veltrune {

inline constexpr std::int64_t kSuccessCode = 10000;

// The common envelope: code and message required, data optional (missing or null is absent).
template <class Payload>
struct ApiEnvelope {
  std::int64_t code = 0;
  std::optional<Payload> data;
  std::string message;

  bool operator==(const ApiEnvelope&) const = default;
};

// Registration replies carry data that is never read: any non-null value is accepted.
struct RegisterData {
  bool operator==(const RegisterData&) const = default;
};

struct SsoAuthorizeData {
  std::string url;
  std::string platform;

  bool operator==(const SsoAuthorizeData&) const = default;
};

using LoginResponse = ApiEnvelope<LoginData>;
using RegisterResponse = ApiEnvelope<RegisterData>;
using NetworkResponse = ApiEnvelope<NetworkData>;
using PeersResponse = ApiEnvelope<PeersData>;
template <class Payload>
using SsoEnvelope = ApiEnvelope<Payload>;

// The node list is the one reply whose data is required: a success without nodes is a failure.
struct NodeListResponseV2 {
  std::int64_t code = 0;
  NodeListResponseV2Data data;
  std::string message;

  bool operator==(const NodeListResponseV2&) const = default;
};

// The client notes reply has no message member.
struct NotesEnvelope {
  std::int64_t code = 0;
  std::optional<std::vector<std::string>> data;

  bool operator==(const NotesEnvelope&) const = default;
};

struct TeamNavEnvelope {
  std::int64_t code = 0;
  std::optional<std::string> message;
  std::optional<TeamNav> data;

  bool operator==(const TeamNavEnvelope&) const = default;
};

namespace codec {

template <class Payload>
struct Codec<ApiEnvelope<Payload>> {
  static constexpr std::string_view name = "object";
  static ApiEnvelope<Payload> decode(const Json& value, const Path& at) {
    const ObjectReader in(value, at);
    return ApiEnvelope<Payload>{
        .code = in.required<std::int64_t>("code"),
        .data = in.optional<Payload>("data"),
        .message = in.required<std::string>("message"),
    };
  }
};

template <>
struct Codec<RegisterData> {
  static constexpr std::string_view name = "any value";
  static RegisterData decode(const Json& /*value*/, const Path& /*at*/) { return {}; }
};

template <>
struct Codec<SsoAuthorizeData> {
  static constexpr std::string_view name = "object";
  static SsoAuthorizeData decode(const Json& value, const Path& at);
};

template <>
struct Codec<NodeListResponseV2> {
  static constexpr std::string_view name = "object";
  static NodeListResponseV2 decode(const Json& value, const Path& at);
};

template <>
struct Codec<NotesEnvelope> {
  static constexpr std::string_view name = "object";
  static NotesEnvelope decode(const Json& value, const Path& at);
};

template <>
struct Codec<TeamNavEnvelope> {
  static constexpr std::string_view name = "object";
  static TeamNavEnvelope decode(const Json& value, const Path& at);
};

}  // namespace codec
}  // namespace veltrune
