/*
 * Holds the signed-in account and current page, and keeps the login cache, the client's token and
 * the listeners in step with them. State is changed before its signal is emitted, so a directly
 * connected slot reads the new value.
 */
#include "App/Core/AppModel.h"

#include "App/Core/ApiClient.h"
#include "App/Core/AppLog.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LoginManager.h"

namespace veltrune {

AppModel::AppModel(LoginManager& loginManager, AppSettings& settings, api::APIClient& client,
                   QObject* parent)
    : QObject(parent), loginManager_(loginManager), settings_(settings), client_(client) {
  // No signal is emitted here; whoever creates the model reads loginData() for the starting state.
  loginData_ = loginManager_.load();
}

void AppModel::setPage(AppPage page) {
  if (page_ == page) return;
  page_ = page;
  emit pageChanged(page);
}

void AppModel::login(const LoginData& login) {
  // The result is only reported at the end, so a failed save doesn't hold up the login.
  const bool cached = loginManager_.save(login);
  loginData_ = login;
  emit loginDataChanged();
  setPage(AppPage::home);
  appLog(LogEntry::Level::info,
         QStringLiteral("用户 ") + QString::fromStdString(login.user.username) +
             QStringLiteral(" 登录成功"));
  if (!cached) {
    const QString where =
        QString::fromStdString(settings_.keychain().location(keychain::kLoginCacheAccount));
    const QString message = QStringLiteral("登录信息没能保存到 %1，下次启动需要重新登录。").arg(where);
    appLog(LogEntry::Level::warning, message);
    emit loginNotCached(message);
  }
}

void AppModel::logout() {
  // The cache and token go first, so listeners to loginDataChanged() run after both are dropped.
  loginManager_.clear();
  client_.setAuthToken(std::nullopt);
  loginData_.reset();
  emit loginDataChanged();
  appLog(LogEntry::Level::info, "已退出登录");
}

QString AppModel::displayName() const {
  if (loginData_ && !loginData_->user.username.empty()) {
    return QString::fromStdString(loginData_->user.username);
  }
  return settings_.userName();
}

QString AppModel::userEmail() const {
  return loginData_ ? QString::fromStdString(loginData_->user.email) : QString();
}

}  // namespace veltrune
