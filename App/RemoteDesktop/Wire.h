#pragma once
// The remote desktop's byte primitives: big-endian integers, IEEE-754 singles, byte strings and
// UTF-8 texts with a 32-bit count in front. Every read is bounds-checked and a count that runs
// past the buffer is refused before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrune::rd {

using Bytes = std::vector<std::uint8_t>;

// Why a body could not be read. Thrown by ByteReader and Message::decode; what() is the text that
// goes into log lines.
class WireError : public std::exception {
 public:
  enum class Kind { invalidOpcode, frameTooLarge, truncated, invalidString };

  static WireError invalidOpcode(std::uint8_t byte) { return WireError(Kind::invalidOpcode, byte); }
  static WireError frameTooLarge(std::uint64_t length) { return WireError(Kind::frameTooLarge, length); }
  static WireError truncated() { return WireError(Kind::truncated, 0); }
  static WireError invalidString() { return WireError(Kind::invalidString, 0); }

  Kind kind() const { return kind_; }
  // The offending opcode byte or frame length; 0 for the other kinds.
  std::uint64_t value() const { return value_; }
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const WireError& other) const { return kind_ == other.kind_ && value_ == other.value_; }

 private:
  WireError(Kind kind, std::uint64_t value);
  Kind kind_;
  std::uint64_t value_;
  std::string text_;
};

// Appends fields to a growing buffer. Cannot fail; a byte string longer than 2^32 - 1 is a caller
// error (no frame is larger than 16 MiB).
class ByteWriter {
 public:
  explicit ByteWriter(std::size_t capacity = 0) { data_.reserve(capacity); }

  void u8(std::uint8_t v) { data_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v);
  void bytes(std::span<const std::uint8_t> v);
  void string(std::string_view utf8);

  const Bytes& data() const& { return data_; }
  Bytes&& data() && { return std::move(data_); }

 private:
  Bytes data_;
};

// Reads fields off a buffer it does not own; the buffer must outlive the reader. A failed
// fixed-width read leaves the offset where it was; a failed byte-string read has consumed its
// 4-byte count; a text that is not UTF-8 has consumed its bytes.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  float f32();
  Bytes bytes();
  std::string string();

  std::size_t remaining() const { return data_.size() - offset_; }
  std::size_t offset() const { return offset_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> bytes);

}  // namespace veltrune::rd
