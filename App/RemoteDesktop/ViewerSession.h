#pragma once
// The viewer's side of one remote-desktop session: connects to a host, says hello, waits for the
// answer under a deadline, feeds video to its renderer, pings every second, watches the main
// thread for stalls and logs statistics every second. Every way a session can end becomes one
// failure text for the user. Main thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/TavrelleConnection.h"
#include "App/RemoteDesktop/VideoRenderer.h"

class QWidget;

namespace veltrune::rd {

class RemoteScreenView;

// The viewer's input counters, reported and reset once a second.
class InputHealth {
 public:
  QPointer<RemoteScreenView> view;  // nothing is reported while unset
  int moves = 0;
  int buttons = 0;
  int keys = 0;
  int sent = 0;
  int blocked = 0;

  void report();
};

class ViewerSession : public QObject {
  Q_OBJECT

 public:
  struct State {
    enum class Kind { failed, idle, connecting, connected };
    Kind kind = Kind::idle;
    QString reason;  // failed only
    bool operator==(const State&) const = default;
  };

  // How long things may take. The defaults are the product's; tests shorten them.
  struct Timing {
    int connectDeadlineMs = 10'000;
    int pingIntervalMs = 1'000;
    int statsIntervalMs = 1'000;
    int tickIntervalMs = 100;
    // Without a pong for this long a connected session fails instead of showing a frozen picture.
    int pongTimeoutMs = 10'000;
  };

  explicit ViewerSession(QObject* parent = nullptr);
  ~ViewerSession() override;

  void setTiming(const Timing& timing) { timing_ = timing; }
  // The name sent in hello; by default this device's display name.
  void setDeviceName(QString name) { deviceName_ = std::move(name); }

  // Starts a new session (saying goodbye to the one before). The window passes port 47801 and 0, 0.
  void connectTo(const QString& host, std::uint16_t port, const QString& pin, std::uint32_t maxWidth = 0,
                 std::uint32_t maxHeight = 0);
  // Ends the session as the user's choice: bye "viewer closed" on an open connection, then idle.
  void disconnect();

  const State& state() const { return state_; }
  double latencyMilliseconds() const { return latencyMs_; }
  int framesPerSecond() const { return framesPerSecond_; }
  const std::optional<ScreenInfo>& remoteScreen() const { return remoteScreen_; }
  VideoRenderer& renderer() { return renderer_; }
  InputHealth& inputHealth() { return inputHealth_; }
  TavrelleConnection* connection() const { return connection_.get(); }

  // The user text of a network error, by errno (0 when there was none: the error's own text).
  static QString networkErrorText(int posixError, const QString& description);
  // The errors that end a connect at once instead of waiting for the deadline.
  static bool endsConnectAtOnce(int posixError);

 signals:
  void stateChanged();
  void latencyChanged();
  void framesPerSecondChanged();
  void remoteScreenChanged();
  // The statistics line, as logged (for tests and diagnostics).
  void statisticsLogged(const QString& line);

 private:
  void onState(TavrelleConnection* from, const TavrelleConnection::StateChange& change);
  void onMessage(TavrelleConnection* from, const Message& message);
  void fail(const QString& reason);
  void closeConnection();
  void startTimers();
  void stopTimers();
  void setState(State state);
  void resetRenderer();
  void ping();
  void tick();
  void statistics();
  void connectDeadlinePassed();

  Timing timing_;
  QString deviceName_;
  State state_;
  double latencyMs_ = 0;
  int framesPerSecond_ = 0;
  std::optional<ScreenInfo> remoteScreen_;

  VideoRenderer renderer_;
  InputHealth inputHealth_;
  // Deleted through deleteLater so a close from inside one of its deliveries is safe.
  std::unique_ptr<TavrelleConnection, void (*)(TavrelleConnection*)> connection_;
  QString pin_;
  std::uint32_t maxWidth_ = 0;
  std::uint32_t maxHeight_ = 0;

  QTimer pingTimer_;
  QTimer statsTimer_;
  QTimer tickTimer_;
  QTimer connectDeadline_;
  QElapsedTimer tickClock_;
  qint64 tickDueMs_ = 0;
  double stallWorst_ = 0;
  std::optional<QString> waitingReason_;
  std::int64_t bytesThisSecond_ = 0;
  int framesThisSecond_ = 0;
  double latencyPeak_ = 0;
  QElapsedTimer sinceLastPong_;
  // The times of the pings not yet answered, oldest first. A host that never answers would make
  // it grow, so it keeps only the newest few; the pong deadline ends such a session anyway.
  static constexpr std::size_t kMaxPingsInFlight = 32;
  std::deque<std::int64_t> pingsInFlight_;
};

// Monotonic clock in nanoseconds, as carried by ping and pong.
std::int64_t monotonicNanos();

}  // namespace veltrune::rd
