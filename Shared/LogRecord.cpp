#include <nlohmann/json.hpp>

#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

const nlohmann::json& member(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) throw RecordDecodeError(std::string("record: missing ") + key);
  return *it;
}

[[noreturn]] void wrongType(const char* key) {
  throw RecordDecodeError(std::string("record: wrong type for ") + key);
}

}  // namespace

void to_json(nlohmann::json& json, const Record& record) {
  json = nlohmann::json{{"s", record.s}, {"t", record.t}, {"l", record.l}, {"m", record.m}};
}

void from_json(const nlohmann::json& json, Record& record) {
  if (!json.is_object()) throw RecordDecodeError("record: not an object");
  const auto& s = member(json, "s");
  const auto& t = member(json, "t");
  const auto& l = member(json, "l");
  const auto& m = member(json, "m");
  // Integers reject fractions; a negative sequence number is a wrong type for an unsigned one.
  if (!s.is_number_unsigned()) wrongType("s");
  if (!t.is_number()) wrongType("t");
  if (!l.is_number_integer()) wrongType("l");
  if (l.is_number_unsigned() && l.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    wrongType("l");
  }
  if (!m.is_string()) wrongType("m");
  record = Record{s.get<std::uint64_t>(), t.get<double>(), l.get<std::int64_t>(), m.get<std::string>()};
}

std::string encodeRecords(const std::vector<Record>& records) {
  // Messages are redacted but may hold invalid UTF-8; replace rather than throw.
  return nlohmann::json(records).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<Record>> decodeRecords(std::string_view bytes) {
  const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<Record> result;
  result.reserve(json.size());
  try {
    for (const auto& item : json) result.push_back(item.get<Record>());
  } catch (const RecordDecodeError&) {
    return std::nullopt;
  }
  return result;
}

}  // namespace veltrune::TunnelLog
