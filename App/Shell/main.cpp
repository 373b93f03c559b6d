// veltrune: the desktop program.
#include <QApplication>

#include "App/Shell/Program.h"
#include "Shared/BrokenPipe.h"

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();
  veltrune::preferXSocketRepaints();
  QApplication application(argc, argv);
  return veltrune::runProgram(application);
}
