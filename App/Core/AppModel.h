#pragma once
// The program's login state: the signed-in account or none, and the main window's page. The
// window switches between the login screen and the main view on loginDataChanged().
//
// Threads: main thread only.

#include <QObject>
#include <QString>
#include <optional>

#include "App/Core/AppPage.h"
#include "Records/Account.h"

namespace veltrune {

class AppSettings;
class LoginManager;

namespace api {
class APIClient;
}

class AppModel : public QObject {
  Q_OBJECT
 public:
  // Restores the cached login through `loginManager` (which may set the client's token). All
  // three must outlive the model.
  AppModel(LoginManager& loginManager, AppSettings& settings, api::APIClient& client,
           QObject* parent = nullptr);

  const std::optional<LoginData>& loginData() const { return loginData_; }
  bool isLoggedIn() const { return loginData_.has_value(); }
  AppPage page() const { return page_; }
  void setPage(AppPage page);

  // After a successful password or single sign-on login (the client already holds the token):
  // caches it, publishes it, shows the home page and logs. A cache that could not be written is
  // logged and announced through loginNotCached(); the login holds for this run all the same.
  void login(const LoginData& login);
  // Deletes the cache, drops the client's token, publishes no login and logs. Leaves the page.
  void logout();

  // The user name while logged in and not empty, else the remembered login e-mail.
  QString displayName() const;
  // The account's e-mail while logged in, else "".
  QString userEmail() const;

 signals:
  void loginDataChanged();
  void pageChanged(veltrune::AppPage page);
  // The login could not be cached: the next start asks for it again. `message` names where the
  // cache should have gone.
  void loginNotCached(const QString& message);

 private:
  LoginManager& loginManager_;
  AppSettings& settings_;
  api::APIClient& client_;
  std::optional<LoginData> loginData_;
  AppPage page_ = AppPage::home;
};

}  // namespace veltrune
