#include "Platform/Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

namespace veltrune::keychain {
namespace {

const SecretSchema* schema() {
  // Matched by attributes, not by schema name, so items written by another client of the same
  // service and account are found too.
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "quorlane.vantorel.GenericPassword";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

}  // namespace

std::optional<std::string> SecretServiceKeychain::read(std::string_view account) {
  if (!isValidAccount(account)) return std::nullopt;
  const std::string service(kService);
  const std::string name(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                              service.c_str(), "account", name.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (secret == nullptr) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  // Only UTF-8 text counts as an item; libsecret hands back what was stored as text.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::nullopt;
  }
  return value;
}

bool SecretServiceKeychain::write(std::string_view value, std::string_view account) {
  if (!isValidAccount(account)) return false;
  const std::string service(kService);
  const std::string name(account);
  GError* error = nullptr;
  if (value.empty()) {
    // FALSE with no error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               name.c_str(), nullptr);
    if (error != nullptr) {
      g_error_free(error);
      return false;
    }
    return true;
  }
  const std::string text(value);
  const std::string label = service + " (" + name + ")";
  // Storing with the same attributes replaces the earlier item's secret.
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
      "service", service.c_str(), "account", name.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  return stored != FALSE;
}

}  // namespace veltrune::keychain
