// The program as the soak test runs it: veltrune itself, plus a user who presses the member
// list's refresh button every VELTRUNE_SOAK_REFRESH_MS milliseconds, so the management service is
// asked for the members again and again while its primary address fails.

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "App/Shell/Program.h"
#include "Shared/BrokenPipe.h"

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();  // as the program's own main does
  QApplication application(argc, argv);
  QTimer refresh;
  if (const int every = qEnvironmentVariableIntValue("VELTRUNE_SOAK_REFRESH_MS"); every > 0) {
    refresh.setInterval(every);
    QObject::connect(&refresh, &QTimer::timeout, [] {
      // Found first and pressed after: a press may rebuild widgets that the list still names.
      QPointer<QPushButton> found;
      for (auto* widget : QApplication::allWidgets()) {
        if (widget->objectName() != QLatin1String("refreshButton") || !widget->parent() ||
            widget->parent()->objectName() != QLatin1String("membersSection"))
          continue;
        found = qobject_cast<QPushButton*>(widget);
        break;
      }
      if (found && found->isEnabled()) found->click();
    });
    refresh.start();
  }
  return veltrune::runProgram(application);
}
