#include "App/Screens/Models/DesktopActions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>

namespace veltrune::screens {

bool isWebAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QtDesktopActions::QtDesktopActions(std::function<void()> showMainWindow, std::function<void()> quit)
    : showMainWindow_(std::move(showMainWindow)), quit_(std::move(quit)) {}

bool QtDesktopActions::openUrl(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  if (!isWebAddress(url)) return false;
  return QDesktopServices::openUrl(url);
}

void QtDesktopActions::copyText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

void QtDesktopActions::showMainWindow() {
  if (showMainWindow_) showMainWindow_();
}

void QtDesktopActions::quit() {
  if (quit_) quit_();
}

void onMainThread(std::function<void()> fn) {
  // The application object lives as long as the event loop, so it is a safe target from any
  // thread; the caller checks inside `fn` whether its screen still exists.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace veltrune::screens
