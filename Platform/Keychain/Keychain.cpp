/*
 * Chooses the keychain: the Secret Service when the session bus has it running or can start it,
 * otherwise files in the given folder. The probe first makes sure that a bus address or socket
 * exists, then asks the bus daemon whether the service's name has an owner and, failing that,
 * whether it can be activated. The account rule applied by the file and fake keychains lives here
 * too.
 */
#include "Platform/Keychain/Keychain.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Keychain/FileKeychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"

namespace veltrune::keychain {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

std::string environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start only
  return value == nullptr ? std::string() : std::string(value);
}

// Asks the bus daemon one question whose answer is a Boolean or a list of names.
GVariant* callBus(GDBusConnection* bus, const char* method, GVariant* arguments,
                  const GVariantType* replyType) {
  GError* error = nullptr;
  // Waits at most 2000 ms and returns null on failure. The call consumes a floating `arguments`,
  // so callers do not release what g_variant_new() gave them, but a reply is theirs to unref.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      arguments, replyType, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return reply;
}

}  // namespace

// An account must be usable as a plain file name: refusing a leading dot rules out "." and "..",
// and the permitted characters include no slash. So "login.v2" passes, while ".login" and "a/b" do
// not.
bool isValidAccount(std::string_view account) {
  if (account.empty() || account.size() > 64 || account.front() == '.' || account.front() == '-') {
    return false;
  }
  for (const char c : account) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool secretServiceAvailable() {
  // GIO would otherwise try to autolaunch a bus through X11, which we never want.
  if (environment("DBUS_SESSION_BUS_ADDRESS").empty()) {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty() || ::access((runtime + "/bus").c_str(), F_OK) != 0) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  bool available = false;
  if (GVariant* owned = callBus(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName),
                                G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    available = has != FALSE;
    g_variant_unref(owned);
  }
  // A service that is not running yet still counts if the bus can start it on demand.
  if (!available) {
    if (GVariant* names =
            callBus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      // "&s" borrows each string from the reply, so names need no freeing, but the reply must
      // outlive the loop.
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (g_strcmp0(name, kSecretsName) == 0) available = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  // The session connection is shared within the process; this drops only the reference taken
  // above.
  g_object_unref(bus);
  return available;
}

std::unique_ptr<Keychain> makeSystemKeychain(const std::filesystem::path& fileFolder) {
  if (secretServiceAvailable()) return std::make_unique<SecretServiceKeychain>();
  return std::make_unique<FileKeychain>(fileFolder);
}

std::filesystem::path defaultFileKeychainFolder() {
  // A relative XDG_DATA_HOME, such as "data", is ignored like an unset one, so the folder does not
  // depend on the working directory.
  if (const std::string data = environment("XDG_DATA_HOME"); !data.empty() && data.front() == '/') {
    return std::filesystem::path(data) / "veltrune" / "keychain";
  }
  const std::string home = environment("HOME");
  return std::filesystem::path(home.empty() ? "/" : home) / ".local" / "share" / "veltrune" /
         "keychain";
}

}  // namespace veltrune::keychain
