#include "Platform/Desktop/XdgOpener.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

#include "Shared/DescriptorLimit.h"

namespace veltrune::desktop {
namespace {

// One run of xdg-open. It answers once: when it fails to start, when it ends, or when it has run
// for the foreground time. It deletes itself when the process is over; the application owns it
// until then, so a run still going is ended when the program ends.
class OpenerProcess : public QProcess {
 public:
  OpenerProcess(Answer answer, QObject* parent) : QProcess(parent), answer_(std::move(answer)) {
    connect(this, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;  // a crash also ends in finished()
      settle(false);
      deleteLater();
    });
    connect(this, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      settle(status == QProcess::NormalExit && code == 0);
      deleteLater();
    });
  }

  // A run still going when the program ends: the base class ends it and reports that, when
  // nothing of this class is left to hear it.
  ~OpenerProcess() override { disconnect(this, nullptr, nullptr, nullptr); }

  void settle(bool opened) {
    if (settled_) return;
    settled_ = true;
    if (answer_) answer_(opened);
    answer_ = nullptr;
  }

 private:
  Answer answer_;
  bool settled_ = false;
};

}  // namespace

XdgOpener::XdgOpener(std::chrono::milliseconds foregroundAfter) : foregroundAfter_(foregroundAfter) {}

void XdgOpener::open(const QUrl& target, Answer answer) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !target.isValid() || target.isEmpty()) {
    if (answer) answer(false);
    return;
  }
  auto* process = new OpenerProcess(std::move(answer), app);
  process->setProgram(QStringLiteral("xdg-open"));
  // A folder goes as its path, a web address whole; neither can begin with "-".
  process->setArguments({target.isLocalFile() ? target.toLocalFile() : target.toString(QUrl::FullyEncoded)});
  // No pipes: a browser that xdg-open runs in the foreground inherits these, and must neither
  // block on a full pipe nor die of a closed one when the program ends.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Its own session: a Ctrl+C in the program's terminal does not reach the browser. And the
  // descriptor limit the program started with, not the one it raised for the share: the browser or
  // file manager that xdg-open starts inherits it.
  process->setChildProcessModifier([] {
    ::setsid();
    restoreStartDescriptorLimit();
  });
  QTimer::singleShot(foregroundAfter_, process, [process] { process->settle(true); });
  process->start();  // may answer at once (no xdg-open on PATH)
}

}  // namespace veltrune::desktop
