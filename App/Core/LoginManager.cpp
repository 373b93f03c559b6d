#include "App/Core/LoginManager.h"

#include <chrono>
#include <cstdio>

#include "App/Core/AppSettings.h"
#include "Records/JsonDecode.h"

namespace veltrune {

double LoginManager::systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LoginManager::LoginManager(AppSettings& settings, api::APIClient& client, Clock now,
                           api::DiagnosticSink diagnostics)
    : settings_(settings),
      client_(client),
      now_(std::move(now)),
      diagnostics_(std::move(diagnostics)) {}

void LoginManager::diagnose(const std::string& line) const {
  if (diagnostics_) {
    diagnostics_(line);
    return;
  }
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<LoginData> LoginManager::load() {
  std::string json;
  if (auto cached = settings_.keychain().read(keychain::kLoginCacheAccount)) {
    json = std::move(*cached);
  } else {
    QSettings& store = settings_.store();
    const QString legacyKey = QString::fromLatin1(AppSettings::kLegacyLoginCache);
    if (!store.contains(legacyKey)) return std::nullopt;
    json = store.value(legacyKey).toByteArray().toStdString();
    // The old copy goes only once the keychain holds it, so a failed write loses no login.
    if (!json.empty() && settings_.keychain().write(json, keychain::kLoginCacheAccount)) {
      store.remove(legacyKey);
      store.sync();
    }
  }

  auto decoded = codec::decodeText<LoginData>(json);
  if (!decoded) {
    // The reason names a member path, never a value: the cache holds the token.
    diagnose(std::string("Error decoding LoginData from cache: ") + decoded.error().what());
    return std::nullopt;
  }
  LoginData login = std::move(decoded).value();
  if (login.token.expiredIn > now_()) {
    client_.setAuthToken(login.token);
    return login;
  }
  settings_.keychain().write("", keychain::kLoginCacheAccount);
  return std::nullopt;
}

bool LoginManager::save(const LoginData& login) {
  const auto json = codec::encodeText(login);
  if (!json) {
    diagnose("Error encoding LoginData for saving: a number is not finite or a text is not UTF-8");
    return false;
  }
  return settings_.keychain().write(*json, keychain::kLoginCacheAccount);
}

void LoginManager::clear() {
  settings_.keychain().write("", keychain::kLoginCacheAccount);
  settings_.store().remove(QString::fromLatin1(AppSettings::kLegacyLoginCache));
  settings_.store().sync();
}

}  // namespace veltrune
