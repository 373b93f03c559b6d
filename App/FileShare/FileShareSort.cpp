#include "App/FileShare/FileShareSort.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "App/FileShare/FileShareRequest.h"

namespace veltrune::fileshare {

namespace {

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 byte order is code-point order, so the composed form's bytes are the sort key.
std::string sortKey(const std::string& name) {
  if (isAscii(name) || !isUtf8(name)) return name;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return name;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  const icu::UnicodeString composed = nfc->normalize(text, status);
  if (U_FAILURE(status)) return name;
  std::string key;
  composed.toUTF8String(key);
  return key;
}

}  // namespace

void sortNames(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) {
    std::string key = sortKey(name);
    keyed.emplace_back(std::move(key), std::move(name));
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
}

}  // namespace veltrune::fileshare
