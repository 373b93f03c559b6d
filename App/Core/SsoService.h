#pragma once
// Single sign-on through the organisation's Feishu or DingTalk account: checks the organisation
// identifier, asks the management service for the authorization address, opens it in the browser
// and waits for the browser to come back through veltrune://sso/callback with a one-time code,
// which it exchanges for a login.
//
// Threads: main thread only; the API completions are moved here before they touch anything.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace veltrune {

class AppModel;
class AppSettings;

namespace api {
class APIClient;
}

class SsoService : public QObject {
  Q_OBJECT
 public:
  static constexpr double kCallbackWindowSeconds = 600;

  // Hands an address to the user's browser and answers later, once, on the main thread: false
  // when nothing opened it (no opener, or the opener found no browser). The program passes the
  // desktop's opener (xdg-open, watched until it answers).
  using OpenDone = std::function<void(bool opened)>;
  using UrlOpener = std::function<void(const QUrl&, OpenDone)>;
  // Seconds since 1970 (UTC).
  using Clock = std::function<double()>;

  SsoService(AppSettings& settings, api::APIClient& client, UrlOpener opener, Clock now,
             QObject* parent = nullptr);

  // After trimming blanks (not line breaks) and lower-casing: 3 to 32 characters of a-z, 0-9 and
  // "-", not starting with "-". The whole text must match; a trailing line break does not pass.
  static std::optional<QString> normalizedOrg(const QString& typed);
  // 16 bytes of the system's secure random source as 32 lower-case hexadecimal digits.
  static QString makeState();

  void start(const QString& org);
  void handle(const QUrl& url);
  void handleCallback(const QString& code, const QString& state);
  // The login screen's cancel: forget the waiting sign-in.
  void cancel();

  // Where a completed sign-on goes: `app` takes the login, then `autoConnect` runs (the network
  // model's automatic connect). Both models are kept weakly: once either is gone, a late sign-on
  // is dropped. A null `network` with no `autoConnect`: the login is applied and nothing follows.
  void setModels(AppModel* app, QObject* network, std::function<void()> autoConnect);

  bool isWaiting() const { return isWaiting_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  void setErrorMessage(std::optional<QString> message);
  const std::optional<QString>& platform() const { return platform_; }
  // While waiting: the authorization address when no browser could be opened for it, for the
  // user to copy into one by hand; none otherwise.
  const std::optional<QString>& browserLink() const { return browserLink_; }
  int tabRequests() const { return tabRequests_; }
  // The settings' ssoOrg: the identifier last used or typed survives a restart.
  QString org() const;
  void setOrg(const QString& org);
  const std::optional<QString>& pendingState() const { return pendingState_; }

 signals:
  // After any published value changed.
  void changed();
  // The program should come to the front (any URL for the "sso" host does this).
  void activateRequested();
  // Nothing opened the waiting sign-in's authorization page in a browser: its link is now
  // browserLink(), for the login screen's panel. Emitted after changed(); the failure is logged
  // (without the address, which carries the state).
  void browserNotOpened(const QUrl& link);

 private:
  bool networkAlive() const;

  AppSettings& settings_;
  api::APIClient& client_;
  UrlOpener opener_;
  Clock now_;
  bool isWaiting_ = false;
  bool isBusy_ = false;
  std::optional<QString> errorMessage_;
  std::optional<QString> platform_;
  std::optional<QString> browserLink_;
  int tabRequests_ = 0;
  std::optional<QString> pendingState_;
  double pendingAt_ = -1e300;  // the distant past
  QPointer<AppModel> app_;
  bool hasNetwork_ = false;
  QPointer<QObject> network_;
  std::function<void()> autoConnect_;
};

}  // namespace veltrune
