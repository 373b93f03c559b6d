/*
 * Keeps items in a map under the same rules as the file keychain: an invalid account is refused,
 * and writing an empty value deletes the item.
 */
#include "Platform/Keychain/FakeKeychain.h"

namespace veltrune::keychain {

std::optional<std::string> FakeKeychain::read(std::string_view account) {
  if (failReads_ || !isValidAccount(account)) return std::nullopt;
  const auto it = items.find(account);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

bool FakeKeychain::write(std::string_view value, std::string_view account) {
  // Counts attempts, so failed and refused writes are included.
  ++writeCount;
  if (failWrites_ || !isValidAccount(account)) return false;
  if (value.empty()) {
    if (const auto it = items.find(account); it != items.end()) items.erase(it);
  } else {
    items.insert_or_assign(std::string(account), std::string(value));
  }
  return true;
}

}  // namespace veltrune::keychain
