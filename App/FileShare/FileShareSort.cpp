#include "App/FileShare/FileShareSort.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "App/FileShare/FileShareRequest.h"

namespace veltrune::fileshare {

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 byte order is code-point order, so the composed form's bytes are the sort key. Most
// names are ASCII, which composition leaves as they are: those are their own key.
bool composedKey(std::string_view name, std::string& key) {
  if (isAscii(name) || !isUtf8(name)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return false;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  const icu::UnicodeString composed = nfc->normalize(text, status);
  if (U_FAILURE(status)) return false;
  composed.toUTF8String(key);
  return true;
}

}  // namespace

namespace {

// Eight bytes of a key from `at` as a big-endian number (zero-padded). The first sixteen bytes
// decide most comparisons as two integer comparisons (names in one folder often share their
// first eight); equal prefixes fall back to comparing the bytes.
std::uint64_t prefixOf(std::string_view key, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = at; i < at + 8; ++i) value = (value << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return value;
}

}  // namespace

std::vector<std::uint32_t> listingOrder(const std::vector<std::string_view>& names) {
  std::vector<std::string_view> keys(names);
  std::deque<std::string> composed;  // stable addresses for the keys that differ from their names
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string key;
    if (composedKey(names[i], key)) keys[i] = composed.emplace_back(std::move(key));
  }
  struct Entry {
    std::uint64_t first, second;
    std::uint32_t index;
  };
  std::vector<Entry> entries(names.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i] = {prefixOf(keys[i], 0), prefixOf(keys[i], 8), static_cast<std::uint32_t>(i)};
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second != b.second) return a.second < b.second;
    const int byKey = keys[a.index].compare(keys[b.index]);
    return byKey != 0 ? byKey < 0 : names[a.index] < names[b.index];
  });
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = entries[i].index;
  return order;
}

}  // namespace veltrune::fileshare
