#include "Records/JsonDecode.h"

#include <cmath>
#include <limits>

namespace veltrune::codec {
namespace {

std::string describe(DecodeFault fault, const std::string& path, std::string_view expected,
                     std::string_view found) {
  std::string text = path + ": ";
  switch (fault) {
    case DecodeFault::notJson:
      text += "not valid JSON";
      break;
    case DecodeFault::missing:
      text += "missing (expected ";
      text += expected;
      text += ")";
      break;
    case DecodeFault::null:
      text += "null (expected ";
      text += expected;
      text += ")";
      break;
    case DecodeFault::wrongType:
      text += "expected ";
      text += expected;
      text += ", found ";
      text += found;
      break;
    case DecodeFault::outOfRange:
      text += "expected ";
      text += expected;
      text += ", found a number it cannot hold";
      break;
  }
  return text;
}

// Beyond 2^53 a double no longer tells which integer was written: "-9223372036854775809" is
// read as a double and would round to INT64_MIN. Only smaller integral numbers are taken.
constexpr double kExactIntegerLimit = 9007199254740992.0;

}  // namespace

DecodeError::DecodeError(DecodeFault fault, std::string path, std::string_view expected,
                         std::string_view found)
    : std::runtime_error(describe(fault, path, expected, found)),
      fault_(fault),
      path_(std::move(path)) {}

std::string Path::text() const {
  if (step_ == Step::root) {
    return "$";
  }
  std::string text = parent_->text();
  switch (step_) {
    case Step::member:
      text += '.';
      text += name_;
      break;
    case Step::element:
      text += '[' + std::to_string(index_) + ']';
      break;
    case Step::entry:
      text += '{' + std::to_string(index_) + '}';
      break;
    case Step::root:
      break;
  }
  return text;
}

std::string_view jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "Bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "other";
}

ObjectReader::ObjectReader(const Json& value, const Path& at) : object_(value), path_(at) {
  if (!value.is_object()) {
    throw DecodeError(DecodeFault::wrongType, at.text(), "object", jsonTypeName(value));
  }
}

std::int64_t Codec<std::int64_t>::decode(const Json& value, const Path& at) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw DecodeError(DecodeFault::outOfRange, at.text(), name);
      }
      return static_cast<std::int64_t>(unsignedValue);
    }
    case Json::value_t::number_float: {
      // The platform decoder accepted integral numbers written with a fraction part or an
      // exponent; anything with a real fraction, or too large to be exact, is refused.
      const auto floating = value.get<double>();
      if (!std::isfinite(floating) || std::trunc(floating) != floating ||
          std::fabs(floating) > kExactIntegerLimit) {
        throw DecodeError(DecodeFault::outOfRange, at.text(), name);
      }
      return static_cast<std::int64_t>(floating);
    }
    default:
      throw DecodeError(DecodeFault::wrongType, at.text(), name, jsonTypeName(value));
  }
}

double Codec<double>::decode(const Json& value, const Path& at) {
  if (!value.is_number()) {
    throw DecodeError(DecodeFault::wrongType, at.text(), name, jsonTypeName(value));
  }
  return value.get<double>();
}

Json Codec<double>::encode(double value) {
  // JSON has no NaN or infinity; writing null would only fail later, on the reading side.
  if (!std::isfinite(value)) {
    throw EncodeError("number is not finite");
  }
  return Json(value);
}

bool Codec<bool>::decode(const Json& value, const Path& at) {
  if (!value.is_boolean()) {
    throw DecodeError(DecodeFault::wrongType, at.text(), name, jsonTypeName(value));
  }
  return value.get<bool>();
}

std::string Codec<std::string>::decode(const Json& value, const Path& at) {
  if (!value.is_string()) {
    throw DecodeError(DecodeFault::wrongType, at.text(), name, jsonTypeName(value));
  }
  return value.get_ref<const std::string&>();
}

}  // namespace veltrune::codec
