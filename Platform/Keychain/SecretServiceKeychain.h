#pragma once
// The keychain on the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret:
// items of the default collection with the attributes service and account.

#include "Platform/Keychain/Keychain.h"

namespace veltrune::keychain {

class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view account) override;
  bool write(std::string_view value, std::string_view account) override;
  std::string_view kind() const override { return "secret-service"; }
  std::string location(std::string_view account) const override {
    return "Secret Service（" + std::string(kService) + " / " + std::string(account) + "）";
  }
};

}  // namespace veltrune::keychain
