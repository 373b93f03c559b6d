#include "App/Core/SsoService.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "App/Core/ApiClient.h"
#include "App/Core/AppLog.h"
#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/MainThread.h"

namespace veltrune {
namespace {

// Spaces, tabs and the other Unicode space separators; line breaks stay.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString trimBlanks(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.mid(first, last - first);
}

QString queryValue(const QUrlQuery& query, const QString& name) {
  for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

SsoService::SsoService(AppSettings& settings, api::APIClient& client, UrlOpener opener, Clock now,
                       QObject* parent)
    : QObject(parent),
      settings_(settings),
      client_(client),
      opener_(std::move(opener)),
      now_(std::move(now)) {}

std::optional<QString> SsoService::normalizedOrg(const QString& typed) {
  // \A and \z: "$" would also match before a final line break.
  static const QRegularExpression rule(QStringLiteral("\\A[a-z0-9][a-z0-9-]{2,31}\\z"));
  const QString normalized = trimBlanks(typed).toLower();
  if (!rule.match(normalized).hasMatch()) return std::nullopt;
  return normalized;
}

QString SsoService::makeState() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
  return QString::fromLatin1(bytes.toHex());
}

void SsoService::setModels(AppModel* app, QObject* network, std::function<void()> autoConnect) {
  app_ = app;
  hasNetwork_ = network != nullptr;
  network_ = network;
  autoConnect_ = std::move(autoConnect);
}

bool SsoService::networkAlive() const { return !hasNetwork_ || !network_.isNull(); }

void SsoService::setErrorMessage(std::optional<QString> message) {
  errorMessage_ = std::move(message);
  emit changed();
}

QString SsoService::org() const { return settings_.ssoOrg(); }

void SsoService::setOrg(const QString& org) {
  settings_.setSsoOrg(org);
  emit changed();
}

void SsoService::cancel() {
  pendingState_.reset();
  isWaiting_ = false;
  browserLink_.reset();
  emit changed();
}

void SsoService::start(const QString& typed) {
  const auto org = normalizedOrg(typed);
  if (!org) {
    setErrorMessage(QStringLiteral("企业标识不正确，请向管理员确认。"));
    return;
  }
  setOrg(*org);
  errorMessage_.reset();
  browserLink_.reset();
  isBusy_ = true;
  emit changed();
  const QString state = makeState();
  client_.ssoAuthorize(
      org->toStdString(), state.toStdString(),
      onMainThread(this, [state, org = *org](SsoService* self,
                                             api::ApiResult<api::SsoAuthorization> result) {
        self->isBusy_ = false;
        if (!result) {
          const QString description =
              QString::fromStdString(result.error().localizedDescription());
          appLog(LogEntry::Level::error,
                 QStringLiteral("飞书 / 钉钉登录：获取授权地址失败：") + description);
          self->errorMessage_ = QString::fromStdString(result.error().userDescription());
          emit self->changed();
          return;
        }
        self->platform_ = QString::fromStdString(result.value().platform);
        self->pendingState_ = state;
        self->pendingAt_ = self->now_();
        self->isWaiting_ = true;
        emit self->changed();
        appLog(LogEntry::Level::info,
               QStringLiteral("飞书 / 钉钉登录：打开浏览器授权（企业 ") + org + QStringLiteral("）"));
        const QUrl address(QString::fromStdString(result.value().url), QUrl::StrictMode);
        // The client already refuses anything else; a browser is only ever handed https.
        if (!address.isValid() || address.scheme() != QLatin1String("https") || !self->opener_) return;
        QPointer<SsoService> guard(self);
        self->opener_(address, [guard, state, link = address.toString(QUrl::FullyEncoded)](bool opened) {
          if (opened) return;
          // The address carries the sign-on's state, so it is not logged.
          // The answer can come seconds later: only the sign-in still waiting for this browser
          // shows its link (not one cancelled, finished or started anew meanwhile).
          if (guard.isNull() || !guard->isWaiting_ || guard->pendingState_ != state) {
            appLog(LogEntry::Level::warning, "飞书 / 钉钉登录：没能打开浏览器（这次登录已经取消或重新开始）");
            return;
          }
          // Nothing opened it: the panel shows the address to copy into a browser by hand.
          appLog(LogEntry::Level::warning, "飞书 / 钉钉登录：没能打开浏览器，请把授权链接复制到浏览器中打开");
          guard->browserLink_ = link;
          emit guard->changed();
          emit guard->browserNotOpened(QUrl(link));
        });
      }));
}

void SsoService::handle(const QUrl& url) {
  if (url.scheme() != QLatin1String("veltrune")) return;
  if (url.host() != QLatin1String("sso")) return;
  const QUrlQuery query(url);
  emit activateRequested();
  const QString path = url.path();
  if (path == QLatin1String("/callback")) {
    handleCallback(queryValue(query, QStringLiteral("code")),
                   queryValue(query, QStringLiteral("state")));
    return;
  }
  if (path == QLatin1String("/login")) {
    if (app_.isNull() || app_->isLoggedIn() || isBusy_ || isWaiting_) return;
    if (const auto org = normalizedOrg(queryValue(query, QStringLiteral("org")))) {
      setOrg(*org);
      errorMessage_.reset();
    }
    ++tabRequests_;
    emit changed();
  }
}

void SsoService::handleCallback(const QString& code, const QString& state) {
  const bool accepted = pendingState_.has_value() && !state.isEmpty() && state == *pendingState_ &&
                        now_() - pendingAt_ < kCallbackWindowSeconds;
  if (!accepted) {
    // Logged without the state: it is the one thing that tells a genuine callback apart.
    appLog(LogEntry::Level::warning, "飞书 / 钉钉登录：收到的回调不是这次发起的，忽略");
    // Any web page can open a veltrune:// link, so a callback that does not carry the waiting
    // sign-in's state must not end that sign-in: it keeps waiting for its own callback until its
    // own expiry.
    const bool stillWaiting = pendingState_.has_value() && now_() - pendingAt_ < kCallbackWindowSeconds;
    if (stillWaiting) return;
    if (!app_.isNull() && !app_->isLoggedIn()) {
      pendingState_.reset();
      isWaiting_ = false;
      errorMessage_ = QStringLiteral("登录请求已过期，请重新登录。");
      ++tabRequests_;
      emit changed();
    }
    return;
  }
  pendingState_.reset();  // a state is accepted once
  if (code.isEmpty()) {
    isWaiting_ = false;
    errorMessage_ = QStringLiteral("登录没有完成，请重试。");
    emit changed();
    return;
  }
  isBusy_ = true;
  emit changed();
  client_.ssoToken(code.toStdString(),
                   onMainThread(this, [](SsoService* self, api::ApiResult<LoginData> result) {
                     self->isBusy_ = false;
                     self->isWaiting_ = false;
                     self->browserLink_.reset();
                     if (!result) {
                       const QString description =
                           QString::fromStdString(result.error().localizedDescription());
                       appLog(LogEntry::Level::error,
                              QStringLiteral("飞书 / 钉钉登录失败：") + description);
                       self->errorMessage_ = QString::fromStdString(result.error().userDescription());
                       emit self->changed();
                       return;
                     }
                     emit self->changed();
                     if (self->app_.isNull() || !self->networkAlive()) return;
                     self->app_->login(result.value());
                     if (self->autoConnect_) self->autoConnect_();
                   }));
}

}  // namespace veltrune
