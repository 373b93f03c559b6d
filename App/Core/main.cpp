// veltrune: the desktop program.
#include <QApplication>

#include "App/Core/Program.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  return veltrune::runProgram(application);
}
