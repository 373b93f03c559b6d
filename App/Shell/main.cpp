// veltrune: the desktop program.
#include <QApplication>

#include "App/Shell/Program.h"
#include "Shared/BrokenPipe.h"

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();
  const bool xSocketChosen = veltrune::preferXSocketRepaints();
  QApplication application(argc, argv);
  if (xSocketChosen) qunsetenv("QT_XCB_NO_MITSHM");  // read; not for the programs we start
  return veltrune::runProgram(application);
}
