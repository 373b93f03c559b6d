#pragma once
// Lets a test drive a running member program from outside, the way a user would: it finds
// widgets by object name (or a list item by its text), and clicks and types with XTest on the
// program's own X display, so every event comes back from the X server like a real device's.
// It also reads what the screens show and grabs the screen.
//
// One JSON object a line on a local socket, one JSON reply a line:
//   {"cmd": "find", "name": N, ["within": W, "containing": T]}  -> {"ok", "widgets": [...]}
//   {"cmd": "click", "name": N, ["item": text], ["within", "containing"]}
//   {"cmd": "type", "name": N, "text": T}                       (clicks into it, then types)
//   {"cmd": "pixel", "name": N}                -> {"ok", "rgb": [r, g, b]} at the widget's centre
//   {"cmd": "shot", "path": P}                 (the whole screen, as the X server shows it)
//   {"cmd": "alerts"}                          -> {"ok", "alerts": [text...]} (open message boxes)

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QJsonObject;

namespace veltrune {
class InputSink;
}

namespace veltrune::e2e {

class MemberDriver : public QObject {
  Q_OBJECT
 public:
  // Listens on `socketPath`; injects input on $DISPLAY.
  explicit MemberDriver(const QString& socketPath, QObject* parent = nullptr);
  ~MemberDriver() override;

 private:
  QJsonObject handle(const QJsonObject& request);
  void serve(QLocalSocket* socket);

  QLocalServer* server_;
  std::unique_ptr<InputSink> input_;
};

}  // namespace veltrune::e2e
