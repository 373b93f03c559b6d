#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// Strict decoding of JSON values into plain records, and encoding them back.
//
// Rules every decoder follows: a required member that is missing or null fails; a member of the
// wrong JSON type fails; an optional member that is missing or null is absent; members a record
// does not name are ignored. Integers are signed 64-bit: a fraction, a text or a number outside
// that range fails (an integral number written as 1.0 or 1e2 is accepted up to 2^53, where a
// double stops being exact). Floating-point members accept integers. Bool accepts only true
// and false.
//
// Errors: inside a decoder the readers throw DecodeError, so that a decoder is a plain list of
// reads; the entry points decode() and decodeText() catch it and return a Result<T>. Code outside
// a decoder uses only the entry points and never sees the exception.
//
// An error's text names the member path and the expected type, never a value of the input:
// replies carry tokens and keys. For the same reason entries of a JSON object read as a map are
// named by position ("$.direct{0}.port"), not by their key.
//
// Everything here is a pure function of its arguments: callable from any thread at once.
namespace veltrune::codec {

using Json = nlohmann::json;

enum class DecodeFault : std::uint8_t { notJson, missing, null, wrongType, outOfRange };

class DecodeError : public std::runtime_error {
 public:
  // expected: the type the decoder wanted ("integer", "text", ...); found: the JSON type that
  // was there instead (used for wrongType only).
  DecodeError(DecodeFault fault, std::string path, std::string_view expected,
              std::string_view found = {});

  DecodeFault fault() const noexcept { return fault_; }
  // "$" for the top level, then ".member", "[index]" for list elements, "{index}" for map entries.
  const std::string& path() const noexcept { return path_; }

 private:
  DecodeFault fault_;
  std::string path_;
};

// Raised by an encoder for a value JSON cannot carry (a non-finite number); encode() and
// encodeText() turn it into an absent result.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a decoder stands in the input. A Path refers to its parent, so a child must not outlive
// the Path it was made from; decoders create them on the stack as they descend.
class Path {
 public:
  Path() = default;

  Path member(std::string_view name) const { return Path(this, Step::member, name, 0); }
  Path element(std::size_t index) const { return Path(this, Step::element, {}, index); }
  Path entry(std::size_t index) const { return Path(this, Step::entry, {}, index); }

  std::string text() const;

 private:
  enum class Step : std::uint8_t { root, member, element, entry };
  Path(const Path* parent, Step step, std::string_view name, std::size_t index)
      : parent_(parent), step_(step), name_(name), index_(index) {}

  const Path* parent_ = nullptr;
  Step step_ = Step::root;
  std::string_view name_;
  std::size_t index_ = 0;
};

// Codec<T> knows how to read and write one type. Each specialization has
//   static constexpr std::string_view name;            // the expected type in error texts
//   static T decode(const Json& value, const Path& at); // value is never null here
// and, for the types that are written out,
//   static Json encode(const T& value);
template <class T>
struct Codec;

std::string_view jsonTypeName(const Json& value);

// Reads one value that must be present: null fails with DecodeFault::null.
template <class T>
T decodeValue(const Json& value, const Path& at) {
  if (value.is_null()) {
    throw DecodeError(DecodeFault::null, at.text(), Codec<T>::name);
  }
  return Codec<T>::decode(value, at);
}

// Reads the members of one JSON object. The object and the Path must outlive the reader.
class ObjectReader {
 public:
  // Throws DecodeError (wrongType) when value is not an object.
  ObjectReader(const Json& value, const Path& at);

  template <class T>
  T required(std::string_view name) const {
    const Path at = path_.member(name);
    const auto found = object_.find(name);
    if (found == object_.end()) {
      throw DecodeError(DecodeFault::missing, at.text(), Codec<T>::name);
    }
    return decodeValue<T>(*found, at);
  }

  template <class T>
  std::optional<T> optional(std::string_view name) const {
    const auto found = object_.find(name);
    if (found == object_.end() || found->is_null()) {
      return std::nullopt;
    }
    return Codec<T>::decode(*found, path_.member(name));
  }

 private:
  const Json& object_;
  const Path& path_;
};

// Builds one JSON object; absent optionals are left out.
class ObjectWriter {
 public:
  template <class T>
  void put(std::string_view name, const T& value) {
    object_[std::string(name)] = Codec<T>::encode(value);
  }
  template <class T>
  void put(std::string_view name, const std::optional<T>& value) {
    if (value) {
      put(name, *value);
    }
  }
  Json take() && { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view name = "integer";
  static std::int64_t decode(const Json& value, const Path& at);
  static Json encode(std::int64_t value) { return Json(value); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view name = "number";
  static double decode(const Json& value, const Path& at);
  static Json encode(double value);
};

template <>
struct Codec<bool> {
  static constexpr std::string_view name = "Bool";
  static bool decode(const Json& value, const Path& at);
  static Json encode(bool value) { return Json(value); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view name = "text";
  static std::string decode(const Json& value, const Path& at);
  static Json encode(const std::string& value) { return Json(value); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view name = "list";
  static std::vector<T> decode(const Json& value, const Path& at) {
    if (!value.is_array()) {
      throw DecodeError(DecodeFault::wrongType, at.text(), name, jsonTypeName(value));
    }
    std::vector<T> result;
    result.reserve(value.size());
    std::size_t index = 0;
    for (const Json& element : value) {
      result.push_back(decodeValue<T>(element, at.element(index++)));
    }
    return result;
  }
  static Json encode(const std::vector<T>& values) {
    Json result = Json::array();
    for (const T& element : values) {
      result.push_back(Codec<T>::encode(element));
    }
    return result;
  }
};

// A JSON object whose member names are data (for example CIDR texts) rather than field names.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view name = "object";
  static std::map<std::string, T> decode(const Json& value, const Path& at) {
    if (!value.is_object()) {
      throw DecodeError(DecodeFault::wrongType, at.text(), name, jsonTypeName(value));
    }
    std::map<std::string, T> result;
    std::size_t index = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      result.emplace(it.key(), decodeValue<T>(it.value(), at.entry(index++)));
    }
    return result;
  }
  static Json encode(const std::map<std::string, T>& values) {
    Json result = Json::object();
    for (const auto& [key, element] : values) {
      result[key] = Codec<T>::encode(element);
    }
    return result;
  }
};

// The outcome of decode() / decodeText(): a value or the DecodeError that stopped it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(DecodeError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The decoded value; on a failed result these throw its DecodeError.
  const T& value() const& {
    throwIfFailed();
    return std::get<0>(state_);
  }
  T& value() & {
    throwIfFailed();
    return std::get<0>(state_);
  }
  T&& value() && {
    throwIfFailed();
    return std::get<0>(std::move(state_));
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

  // The error of a failed result; calling it on a successful one throws std::bad_variant_access.
  const DecodeError& error() const { return std::get<1>(state_); }

 private:
  void throwIfFailed() const {
    if (!ok()) {
      throw std::get<1>(state_);
    }
  }
  std::variant<T, DecodeError> state_;
};

// Decodes one JSON value as T; never throws DecodeError.
template <class T>
Result<T> decode(const Json& value) {
  try {
    return decodeValue<T>(value, Path{});
  } catch (const DecodeError& error) {
    return error;
  }
}

// Parses UTF-8 JSON text and decodes it as T. Text that is not JSON fails with
// DecodeFault::notJson (an empty text included).
template <class T>
Result<T> decodeText(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return DecodeError(DecodeFault::notJson, "$", "JSON");
  }
  return decode<T>(parsed);
}

// Encodes a record as a JSON value; absent when a number is not finite. Only the types whose
// Codec has encode() can be encoded.
template <class T>
std::optional<Json> encode(const T& value) {
  try {
    return Codec<T>::encode(value);
  } catch (const EncodeError&) {
    return std::nullopt;
  }
}

// Encodes a record as compact JSON text; absent when encode() fails or a text is not valid UTF-8.
template <class T>
std::optional<std::string> encodeText(const T& value) {
  std::optional<Json> encoded = encode(value);
  if (!encoded) {
    return std::nullopt;
  }
  try {
    return encoded->dump();
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

}  // namespace veltrune::codec
