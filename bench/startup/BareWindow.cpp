// The yardstick of the start-up bench: a bare Qt window of the program's default size, with
// nothing in it, shown at once.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare"));
  window.resize(900, 620);
  window.show();
  return application.exec();
}
