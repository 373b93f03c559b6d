/*
 * Turns message fields into bytes and back, most significant byte first whatever the machine's own
 * order. The reads all go through take(), the one place that checks the bounds and moves the
 * offset. The bytes carry no field names or types, so a reader must ask for the fields in the
 * order they were written.
 */
#include "App/RemoteDesktop/Wire.h"

#include <bit>
#include <cstring>

namespace veltrune::rd {

namespace {

std::string describe(WireError::Kind kind, std::uint64_t value) {
  switch (kind) {
    case WireError::Kind::invalidOpcode: return "unknown opcode " + std::to_string(value);
    case WireError::Kind::frameTooLarge: return "frame too large (" + std::to_string(value) + " bytes)";
    case WireError::Kind::truncated: return "truncated payload";
    case WireError::Kind::invalidString: return "invalid utf8 string";
  }
  return "wire error";
}

}  // namespace

// The text is built once here, so what() can be noexcept and return a pointer that lasts as long
// as the error.
WireError::WireError(Kind kind, std::uint64_t value) : kind_(kind), value_(value), text_(describe(kind, value)) {}

void ByteWriter::u16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  data_.insert(data_.end(), b, b + 2);
}

void ByteWriter::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  data_.insert(data_.end(), b, b + 4);
}

void ByteWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

// The bit pattern travels unchanged: 1.0f is written as 3F 80 00 00.
void ByteWriter::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

void ByteWriter::bytes(std::span<const std::uint8_t> v) {
  u32(static_cast<std::uint32_t>(v.size()));
  data_.insert(data_.end(), v.begin(), v.end());
}

// Nothing is checked here; a text that is not valid UTF-8 is refused only by ByteReader::string().
void ByteWriter::string(std::string_view utf8) {
  bytes(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
}

std::span<const std::uint8_t> ByteReader::take(std::size_t n) {
  // Compared with what is left instead of adding n to the offset, a sum that could wrap for a huge
  // n.
  if (remaining() < n) throw WireError::truncated();
  const auto out = data_.subspan(offset_, n);
  offset_ += n;
  return out;
}

std::uint8_t ByteReader::u8() { return take(1)[0]; }

std::uint16_t ByteReader::u16() {
  const auto b = take(2);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t ByteReader::u32() {
  const auto b = take(4);
  // Widened to unsigned first: a byte of 0x80 or more shifted by 24 as an int would reach the sign
  // bit.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t ByteReader::u64() {
  const auto b = take(8);
  std::uint64_t v = 0;
  for (const std::uint8_t byte : b) v = v << 8 | byte;
  return v;
}

float ByteReader::f32() { return std::bit_cast<float>(u32()); }

Bytes ByteReader::bytes() {
  const std::uint32_t count = u32();
  // Checked before the copy, so a count that the buffer cannot hold allocates nothing.
  const auto b = take(count);
  return Bytes(b.begin(), b.end());
}

std::string ByteReader::string() {
  const std::uint32_t count = u32();
  const auto b = take(count);
  if (!isValidUtf8(b)) throw WireError::invalidString();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The first byte fixes the length and the range of the second. E2 82 AC passes as three bytes,
// while E0 80 80 fails because 80 is below A0. Empty input is valid.
bool isValidUtf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;          // overlong
      else if (c == 0xED) hi = 0x9F;     // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;          // overlong
      else if (c == 0xF4) hi = 0x8F;     // above U+10FFFF
    } else {
      // Lands here for a stray continuation byte (80 to BF), for C0 and C1, which could only begin
      // overlong forms, and for F5 and above.
      return false;
    }
    // Refuses a sequence cut off by the end, which also keeps the indexing below inside the
    // buffer.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace veltrune::rd
