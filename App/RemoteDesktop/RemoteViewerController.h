#pragma once
// The viewer window's controller: one window at a time. open() closes the viewer before it,
// creates a fresh session, shows a 1100 x 700 window titled after the peer and connects to the
// peer's host. The window shows "正在连接…", a failure panel or the live screen with a status bar;
// its input callback is the one place where captured input becomes frames on the wire. Closing
// the window, "关闭", "断开" or another open() end the session, which says "viewer closed" to the
// host. Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "App/RemoteDesktop/ViewerSession.h"

class QWidget;

namespace veltrune::rd {

class RemoteViewerController : public QObject {
  Q_OBJECT

 public:
  // The program's one viewer controller, created on first use.
  static RemoteViewerController& shared();

  explicit RemoteViewerController(QObject* parent = nullptr);
  ~RemoteViewerController() override;

  void open(const QString& host, const QString& pin, const QString& name);
  void close();

  QWidget* window() const;
  ViewerSession* session() const { return session_.data(); }

  // The host's port (47801 in the product; tests point it at their own host) and a hook that
  // adjusts each new session before it connects (tests shorten its timers).
  void setPort(std::uint16_t port) { port_ = port; }
  void setSessionSetup(std::function<void(ViewerSession&)> setup) { sessionSetup_ = std::move(setup); }

  // Makes the failure panel's warning symbol (the program passes its page kit's, which follows
  // the palette); without one the panel shows the reason and "关闭" alone.
  void setFailureSymbol(std::function<QWidget*()> make) { failureSymbol_ = std::move(make); }
  QWidget* makeFailureSymbol() const { return failureSymbol_ ? failureSymbol_() : nullptr; }

  // Sends one captured event while the session is connected and counts it as sent.
  void sendInput(const InputEvent& event);

 private:
  friend class ViewerWindowWidget;
  void windowWillClose();
  // Releases what the screen view holds on the host, then disconnects and drops the session.
  void endSession();

  // The session belongs to the window (its QObject child), so the views that draw it never
  // outlive it; disconnected before the window goes.
  QPointer<ViewerSession> session_;
  QPointer<QWidget> window_;
  std::uint16_t port_ = TavrelleProtocol::defaultPort;
  std::function<void(ViewerSession&)> sessionSetup_;
  std::function<QWidget*()> failureSymbol_;
};

}  // namespace veltrune::rd
