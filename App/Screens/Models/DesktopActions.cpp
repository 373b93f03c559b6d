#include "App/Screens/Models/DesktopActions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

namespace veltrune::screens {

bool isWebAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

namespace {

// One run of xdg-open. It answers once: when it ends, fails to start, or has run `answerMs`.
// It deletes itself when the process is over; the application owns it until then, so a running
// opener is ended (only the opener: what it started is in its own session) when the program ends.
class OpenerProcess : public QProcess {
 public:
  OpenerProcess(OpenDone done, QObject* parent) : QProcess(parent), done_(std::move(done)) {
    connect(this, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;  // a crash also ends in finished()
      answer(false);
      deleteLater();
    });
    connect(this, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      answer(status == QProcess::NormalExit && code == 0);
      deleteLater();
    });
  }

  // A run still going when the program ends: the base class ends it and reports that, when
  // nothing of this class is left to hear it.
  ~OpenerProcess() override { disconnect(this, nullptr, nullptr, nullptr); }

  void answer(bool opened) {
    if (answered_) return;
    answered_ = true;
    if (done_) done_(opened);
    done_ = nullptr;
  }

 private:
  OpenDone done_;
  bool answered_ = false;
};

}  // namespace

void openWithDesktop(const QUrl& url, OpenDone done, int answerMs) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !url.isValid()) {
    if (done) done(false);
    return;
  }
  auto* process = new OpenerProcess(std::move(done), app);
  process->setProgram(QStringLiteral("xdg-open"));
  // A folder goes as its path, a web address whole; neither can begin with "-".
  process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
  // No pipes: a browser that xdg-open runs in the foreground inherits these, and must neither
  // block on a full pipe nor die of a closed one when the program ends.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Its own session: a Ctrl+C in the program's terminal does not reach the browser.
  process->setChildProcessModifier([] { ::setsid(); });
  QTimer::singleShot(answerMs, process, [process] { process->answer(true); });
  process->start();  // may answer at once (no xdg-open on PATH)
}

QtDesktopActions::QtDesktopActions(std::function<void()> showMainWindow, std::function<void()> quit)
    : showMainWindow_(std::move(showMainWindow)), quit_(std::move(quit)) {}

void QtDesktopActions::openUrl(const QString& address, OpenDone done) {
  const QUrl url(address, QUrl::StrictMode);
  if (!isWebAddress(url)) {
    if (done) done(false);
    return;
  }
  openWithDesktop(url, std::move(done));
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
