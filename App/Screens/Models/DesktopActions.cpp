/*
 * Checks what the screens want opened before passing it to the desktop's opener, and forwards
 * window and quit requests to the functions given at construction. A refused request answers
 * `done` at once with false; an accepted one leaves the answer to the opener.
 */
#include "App/Screens/Models/DesktopActions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>

namespace veltrune::screens {

bool isWebAddress(const QUrl& url) {
  // A text such as "page.html" parses as a relative URL but has no host, so it is refused.
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QtDesktopActions::QtDesktopActions(desktop::DesktopOpener& opener, std::function<void()> showMainWindow,
                                   std::function<void()> quit)
    : opener_(opener), showMainWindow_(std::move(showMainWindow)), quit_(std::move(quit)) {}

void QtDesktopActions::openUrl(const QString& address, OpenDone done) {
  // Strict parsing rejects malformed text, where the default tolerant mode would try to repair it.
  const QUrl url(address, QUrl::StrictMode);
  if (!isWebAddress(url)) {
    if (done) done(false);
    return;
  }
  opener_.open(url, std::move(done));
}

void QtDesktopActions::openFolder(const QString& path, OpenDone done) {
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
    if (done) done(false);
    return;
  }
  opener_.open(QUrl::fromLocalFile(path), std::move(done));
}

void QtDesktopActions::copyText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

void QtDesktopActions::showMainWindow() {
  // An empty function makes the request do nothing; calling it unchecked would throw.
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
