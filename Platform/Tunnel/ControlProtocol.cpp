/*
 * Converts between the control socket's messages and C++ values. On the way out, the make
 * functions and toJson() build JSON and encodeFrame() puts a length in front of its text. On the
 * way in, decodeLength() gives the size of the body, and parseRequest() or parseServerMessage()
 * checks its outer form; the FromResult functions then decode what a successful reply carries. The
 * decoders test presence and type before they read a member, so bad input comes back as an empty
 * optional or an error value instead of a JSON exception.
 */
#include "Platform/Tunnel/ControlProtocol.h"

#include <openssl/evp.h>

namespace veltrune::platform::control {

std::optional<std::string> encodeFrame(const nlohmann::json& message) {
  // Replacing invalid UTF-8 keeps a reply encodable whatever text ended up in it.
  std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The limit covers the body without its header, and is checked before the size is narrowed to 32
  // bits.
  if (body.size() > kMaxMessageSize) return std::nullopt;
  std::string frame(kHeaderSize, '\0');
  const auto size = static_cast<std::uint32_t>(body.size());
  // Big-endian, each cast keeping the low eight bits: a body of 300 bytes gets the header 0, 0, 1,
  // 44, as 300 is 1 * 256 + 44.
  frame[0] = static_cast<char>(size >> 24);
  frame[1] = static_cast<char>(size >> 16);
  frame[2] = static_cast<char>(size >> 8);
  frame[3] = static_cast<char>(size);
  return frame + body;
}

std::optional<std::size_t> decodeLength(std::span<const std::uint8_t, kHeaderSize> header) {
  // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a first byte of 128
  // or more would be shifted into the sign bit. The bytes 0, 0, 1, 44 give 300.
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Refused before the caller sizes a buffer by it, so the peer cannot demand more memory than the
  // limit.
  if (size > kMaxMessageSize) return std::nullopt;
  return size;
}

std::variant<Request, ProtocolError> parseRequest(std::string_view body) {
  // The last argument turns parse exceptions off; a syntax error gives a discarded value instead.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return ProtocolError{std::nullopt, kErrorMalformed, "the request is not a JSON object"};
  std::optional<std::uint64_t> id;
  // The id is read before the other members so that every later error can name the request it
  // answers. Negative numbers and fractions such as 1.0 are not unsigned and count as no id.
  if (auto it = json.find("id"); it != json.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
  if (!id) return ProtocolError{std::nullopt, kErrorMalformed, "the request has no unsigned \"id\""};
  auto method = json.find("method");
  if (method == json.end() || !method->is_string()) return ProtocolError{id, kErrorMalformed, "the request has no \"method\""};
  Request request;
  request.id = *id;
  request.method = method->get<std::string>();
  // Missing and null params mean the same: request.params keeps its default.
  if (auto params = json.find("params"); params != json.end() && !params->is_null()) {
    if (!params->is_object()) return ProtocolError{id, kErrorMalformed, "\"params\" is not an object"};
    request.params = std::move(*params);
  }
  return request;
}

nlohmann::json makeRequest(std::uint64_t id, std::string_view method, nlohmann::json params) {
  return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The result must be an object, since parseServerMessage() refuses a successful reply with
// anything else.
nlohmann::json makeReply(std::uint64_t id, nlohmann::json result) {
  return {{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

nlohmann::json makeErrorReply(std::optional<std::uint64_t> id, std::string_view code, std::string_view message) {
  nlohmann::json reply{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
  // An unknown id is written as null, not left out: parseServerMessage() requires the key and
  // reads null as a refusal that answers no particular request.
  reply["id"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
  return reply;
}

nlohmann::json makeStatusEvent(const StatusEvent& event) {
  nlohmann::json json{{"event", "status"}, {"status", static_cast<int>(event.status)}};
  // The error key is present only with a failure; parseStatusEvent() reads its absence as none.
  if (event.error)
    json["error"] = {{"domain", event.error->domain}, {"code", event.error->code}, {"message", event.error->message}};
  return json;
}

namespace {

// Members of an expected type, without the exceptions of json::value() on a mismatch.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
// A missing key and a value of another type both give null. The pointer leads into the object, so
// it is valid only while that object lives unchanged.
const std::string* textMember(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}
// An integer within low and high, or nothing; a fraction such as 3.0 is refused, not rounded.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key, std::int64_t low, std::int64_t high) {
  const auto* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // Compared as unsigned, since a value above the signed range would turn negative in the cast:
    // 18446744073709551615 would become -1. The callers pass a low of zero or less, so the lower
    // bound needs no test here.
    if (v > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (!value->is_number_integer()) return std::nullopt;
  const auto v = value->get<std::int64_t>();
  if (v < low || v > high) return std::nullopt;
  return v;
}

}  // namespace

std::optional<StatusEvent> parseStatusEvent(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto* event = textMember(message, "event");
  if (!event || *event != "status") return std::nullopt;
  // The range is that of the values cast to TunnelStatus below; a 6 makes the whole event invalid.
  // A new status value needs this bound raised, and the one in statusFromResult() too.
  const auto status = integerMember(message, "status", 0, 5);
  if (!status) return std::nullopt;
  StatusEvent result;
  result.status = static_cast<TunnelStatus>(*status);
  if (const auto* error = member(message, "error"); error && !error->is_null()) {
    if (!error->is_object()) return std::nullopt;
    const auto* domain = textMember(*error, "domain");
    const auto code = integerMember(*error, "code", INT32_MIN, INT32_MAX);
    const auto* text = textMember(*error, "message");
    // A partial error invalidates the event, so a failure is never reported without its domain,
    // code or text.
    if (!domain || !code || !text) return std::nullopt;
    result.error = ProviderFailure{*domain, static_cast<int>(*code), *text};
  }
  return result;
}

std::optional<std::variant<Reply, StatusEvent>> parseServerMessage(std::string_view body) {
  auto message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  // The presence of this key alone tells an event from a reply; a message that has it is never
  // tried as a reply.
  if (message.contains("event")) {
    auto event = parseStatusEvent(message);
    if (!event) return std::nullopt;
    return *event;
  }
  Reply reply;
  const auto* id = member(message, "id");
  if (!id) return std::nullopt;
  // A null id is let through here and leaves reply.id empty, but only an error reply may keep it
  // so: the success branch below insists on an id.
  if (id->is_number_unsigned()) reply.id = id->get<std::uint64_t>();
  else if (!id->is_null()) return std::nullopt;
  const auto* ok = member(message, "ok");
  if (!ok || !ok->is_boolean()) return std::nullopt;
  reply.ok = ok->get<bool>();
  if (reply.ok) {
    const auto* result = member(message, "result");
    if (!result || !result->is_object() || !reply.id) return std::nullopt;
    reply.result = *result;
  } else {
    const auto* error = member(message, "error");
    if (!error || !error->is_object()) return std::nullopt;
    const auto* code = textMember(*error, "code");
    const auto* text = textMember(*error, "message");
    if (!code || !text) return std::nullopt;
    reply.errorCode = *code;
    reply.errorMessage = *text;
  }
  return reply;
}

std::optional<TunnelStatus> statusFromResult(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto status = integerMember(result, "status", 0, 5);
  if (!status) return std::nullopt;
  return static_cast<TunnelStatus>(*status);
}

std::optional<DaemonStatus> daemonStatusFromResult(const nlohmann::json& result) {
  const auto status = statusFromResult(result);
  if (!status) return std::nullopt;
  DaemonStatus daemon;
  daemon.status = *status;
  // Both members are optional: absent, they leave the default of DaemonStatus. Present with a
  // wrong type, null included, they make the whole result invalid.
  if (const auto* name = member(result, "interface")) {
    if (!name->is_string()) return std::nullopt;
    daemon.interfaceName = name->get<std::string>();
  }
  if (const auto* replaced = member(result, "programReplaced")) {
    if (!replaced->is_boolean()) return std::nullopt;
    daemon.programReplaced = replaced->get<bool>();
  }
  return daemon;
}

// Three outcomes: a profile, an empty optional for an explicit null (none saved), or text saying
// what is wrong. A missing key is an error, not the same as null.
std::variant<std::optional<TunnelProfile>, std::string> profileFromResult(const nlohmann::json& result) {
  const auto* profile = result.is_object() ? member(result, "profile") : nullptr;
  if (!profile) return std::string("the reply carries no profile");
  if (profile->is_null()) return std::optional<TunnelProfile>();
  auto decoded = profileFromJson(*profile);
  if (auto* why = std::get_if<std::string>(&decoded)) return *why;
  return std::optional<TunnelProfile>(std::move(std::get<TunnelProfile>(decoded)));
}

std::optional<std::optional<std::vector<std::uint8_t>>> messageDataFromResult(const nlohmann::json& result) {
  const auto* data = result.is_object() ? member(result, "data") : nullptr;
  if (!data) return std::nullopt;
  // Returns an outer optional that holds an empty inner one. A plain std::nullopt here would empty
  // the outer one, which means malformed.
  if (data->is_null()) return std::optional<std::vector<std::uint8_t>>();
  if (!data->is_string()) return std::nullopt;
  auto bytes = base64Decode(data->get<std::string>());
  if (!bytes) return std::nullopt;
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Writes the five keys that profileFromJson() requires, so a key renamed here must be renamed
// there. The provider configuration goes out whole, including any secrets; withoutSecrets() makes
// a copy that lacks them.
nlohmann::json toJson(const TunnelProfile& profile) {
  return {{"localizedDescription", profile.localizedDescription},
          {"serverAddress", profile.serverAddress},
          {"username", profile.username},
          {"enabled", profile.enabled},
          {"providerConfiguration", profile.providerConfiguration}};
}

std::variant<TunnelProfile, std::string> profileFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::string("the profile is not an object");
  TunnelProfile profile;
  // Pairs each key with the field it fills, so the three texts share one check and the error names
  // the first bad key.
  for (auto [key, target] : {std::pair{"localizedDescription", &profile.localizedDescription},
                             std::pair{"serverAddress", &profile.serverAddress},
                             std::pair{"username", &profile.username}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::string("\"") + key + "\" missing or not a string";
    *target = it->get<std::string>();
  }
  auto enabled = json.find("enabled");
  if (enabled == json.end() || !enabled->is_boolean()) return std::string("\"enabled\" missing or not a boolean");
  profile.enabled = enabled->get<bool>();
  auto configuration = json.find("providerConfiguration");
  if (configuration == json.end() || !configuration->is_object())
    return std::string("\"providerConfiguration\" missing or not an object");
  // The configuration must be flat: a nested object, an array, a boolean or null is refused along
  // with the whole profile.
  for (const auto& [key, value] : configuration->items())
    if (!value.is_string() && !value.is_number()) return "configuration key \"" + key + "\" is neither text nor a number";
  profile.providerConfiguration = *configuration;
  return profile;
}

TunnelProfile withoutSecrets(TunnelProfile profile) {
  // Erasing an absent key does nothing, but the configuration must be a JSON object, as erase by
  // key throws on other types. The profile is taken by value, so the caller's own keeps its
  // secrets.
  for (const char* key : kSecretKeys) profile.providerConfiguration.erase(key);
  return profile;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends: 5 bytes need 4 * 2 + 1 = 9. The returned count leaves that zero out,
  // so the resize to 8 drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // '=' may stand only in the last two places, and in the last but one only if another follows:
    // "QQ==" and "QUI=" pass, "QU=I" does not. The check is made here because EVP_DecodeBlock
    // itself trims surrounding white space instead of refusing it.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || padding;
    if (!ok) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; drop them again.
  std::size_t size = static_cast<std::size_t>(n);
  // "QUI=" decodes to 3 bytes, of which one is dropped; "QQ==" loses one here and one on the next
  // line, leaving 1.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace veltrune::platform::control
