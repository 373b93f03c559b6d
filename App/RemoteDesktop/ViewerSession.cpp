/*
 * Runs a session as a small state machine fed by connection callbacks and timers. connectTo()
 * opens a connection and starts a deadline, the ready event sends the hello, and an accepting
 * answer moves the session to connected and starts the ping, tick and statistics timers. From then
 * on video goes to the renderer and pongs update the latency. Failures meet in fail(), which
 * records the reason and cancels the connection but keeps its object; disconnect() releases it and
 * clears the shown values. Callbacks name the connection they came from, so events of a replaced
 * one are ignored.
 */
#include "App/RemoteDesktop/ViewerSession.h"

#include <QThread>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "App/Core/DeviceIdentity.h"
#include "App/RemoteDesktop/PeerText.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/RemoteScreenView.h"

namespace veltrune::rd {

namespace {

void deleteLaterDeleter(TavrelleConnection* c) {
  if (c) c->deleteLater();
}

const char* boolText(bool v) { return v ? "true" : "false"; }

QString peerText(const std::string& utf8) { return QString::fromStdString(cleanPeerText(utf8)); }

}  // namespace

// The clock's starting point is arbitrary, so only differences between two readings on the same
// machine mean anything. 2 s and 5 ns give 2'000'000'005.
std::int64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- InputHealth ----

void InputHealth::report() {
  // Returning here also skips the reset below, so the first report after a view is set covers
  // everything counted before it.
  if (!view) return;
  const bool keyWindow = view->window() && view->window()->isActiveWindow();
  const bool firstResponder = keyWindow && view->hasFocus();
  const QString line = QStringLiteral("input: moves %1, buttons %2, keys %3, sent %4, blocked %5 | key window %6, "
                                      "first responder %7, control %8")
                           .arg(moves)
                           .arg(buttons)
                           .arg(keys)
                           .arg(sent)
                           .arg(blocked)
                           .arg(QLatin1String(boolText(keyWindow)), QLatin1String(boolText(firstResponder)),
                                QLatin1String(boolText(view->isControlEnabled())));
  remoteLog(RemoteLogLevel::info, line.toStdString());
  moves = buttons = keys = sent = blocked = 0;
}

// ---- ViewerSession ----

ViewerSession::ViewerSession(QObject* parent)
    : QObject(parent), deviceName_(DidManager::deviceName()), connection_(nullptr, &deleteLaterDeleter) {
  connectDeadline_.setSingleShot(true);
  QObject::connect(&connectDeadline_, &QTimer::timeout, this, &ViewerSession::connectDeadlinePassed);
  QObject::connect(&pingTimer_, &QTimer::timeout, this, &ViewerSession::ping);
  QObject::connect(&statsTimer_, &QTimer::timeout, this, &ViewerSession::statistics);
  QObject::connect(&tickTimer_, &QTimer::timeout, this, &ViewerSession::tick);
  // A coarse timer may be off by 5 % of its interval, which tick() would count as lateness of the
  // main thread.
  tickTimer_.setTimerType(Qt::PreciseTimer);
}

// The callbacks go before cancel(), so nothing it delivers can reach a half-destroyed session.
// Unlike disconnect(), this sends no bye and emits no signals.
ViewerSession::~ViewerSession() {
  stopTimers();
  if (connection_) {
    connection_->onMessage = nullptr;
    connection_->onStateChange = nullptr;
    connection_->cancel();
  }
}

QString ViewerSession::networkErrorText(int posixError, const QString& description) {
  switch (posixError) {
    case ENETUNREACH:
    case EHOSTUNREACH:
      return QStringLiteral("找不到对方，确认地址没写错、并且两台机器在同一个组网里");
    case ETIMEDOUT:
      return QStringLiteral("对方没有响应，确认地址、端口，以及对方的防火墙有没有放行");
    case ECONNREFUSED:
      return QStringLiteral("对方拒绝了连接，确认对方已经打开「允许远程控制本机」");
    default:
      return description;
  }
}

// ETIMEDOUT is not among these: its text is only kept as the waiting reason, and the attempt goes
// on until the deadline. EHOSTDOWN and ECONNRESET have no text in networkErrorText(), so the user
// sees the connection's own description.
bool ViewerSession::endsConnectAtOnce(int posixError) {
  switch (posixError) {
    case ENETUNREACH:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

void ViewerSession::setState(State state) {
  if (state_ == state) return;
  state_ = std::move(state);
  emit stateChanged();
}

void ViewerSession::resetRenderer() { renderer_.reset(); }

void ViewerSession::connectTo(const QString& host, std::uint16_t port, const QString& pin, std::uint32_t maxWidth,
                              std::uint32_t maxHeight) {
  disconnect();
  setState({State::Kind::connecting, {}});
  waitingReason_.reset();
  resetRenderer();
  pin_ = pin;
  maxWidth_ = maxWidth;
  maxHeight_ = maxHeight;
  connectDeadline_.start(timing_.connectDeadlineMs);
  connection_.reset(new TavrelleConnection(host, port));
  TavrelleConnection* c = connection_.get();
  QPointer<ViewerSession> self(this);
  // Both callbacks are set before start(), so no early event is lost. The QPointer makes them do
  // nothing once the session is gone.
  c->onStateChange = [self, c](const TavrelleConnection::StateChange& change) {
    if (self) self->onState(c, change);
  };
  c->onMessage = [self, c](const Message& message) {
    if (self) self->onMessage(c, message);
  };
  c->start();
}

void ViewerSession::connectDeadlinePassed() {
  if (state_.kind != State::Kind::connecting) return;
  fail(waitingReason_.value_or(QStringLiteral("等了 %1 秒没连上").arg(timing_.connectDeadlineMs / 1000)));
}

void ViewerSession::onState(TavrelleConnection* from, const TavrelleConnection::StateChange& change) {
  Q_ASSERT(QThread::currentThread() == thread());
  if (from != connection_.get()) return;
  using S = TavrelleConnection::State;
  switch (change.state) {
    case S::waiting: {
      const QString text = networkErrorText(change.posixError, change.errorText);
      waitingReason_ = text;
      if (endsConnectAtOnce(change.posixError)) fail(text);
      break;
    }
    case S::failed:
      fail(networkErrorText(change.posixError, change.errorText));
      break;
    // A ready connection is not yet a session: the state stays connecting and the deadline keeps
    // running until the host answers the hello, so a silent host still ends in a failure.
    case S::ready: {
      Hello hello;
      hello.pin = pin_.toStdString();
      hello.clientName = deviceName_.toStdString();
      hello.maxWidth = maxWidth_;
      hello.maxHeight = maxHeight_;
      from->sendFrame(Message{std::move(hello)}.encode());
      break;
    }
    case S::cancelled:
      if (state_.kind == State::Kind::connecting)
        fail(waitingReason_.value_or(QStringLiteral("对端在握手完成前就关掉了连接")));
      else if (state_.kind == State::Kind::connected)
        fail(QStringLiteral("与对端的连接已断开"));
      break;
    case S::setup:
    case S::preparing:
      break;
  }
}

void ViewerSession::onMessage(TavrelleConnection* from, const Message& message) {
  Q_ASSERT(QThread::currentThread() == thread());
  // A failed or ended session heeds nothing more: a late helloAck must not revive it.
  if (from != connection_.get()) return;
  if (state_.kind != State::Kind::connecting && state_.kind != State::Kind::connected) return;
  if (const auto* ack = std::get_if<HelloAck>(&message.value)) {
    if (state_.kind != State::Kind::connecting) return;
    if (!ack->accepted) {
      fail(ack->note.empty() ? QStringLiteral("对端拒绝了这次连接") : peerText(ack->note));
      return;
    }
    // Stored before the state changes, so listeners to stateChanged can already read the screen.
    remoteScreen_ = ack->screen;
    emit remoteScreenChanged();
    connectDeadline_.stop();
    setState({State::Kind::connected, {}});
    startTimers();
  } else if (const auto* config = std::get_if<VideoConfig>(&message.value)) {
    renderer_.setFormat(config->sps, config->pps, config->width, config->height);
  } else if (const auto* frame = std::get_if<VideoFrame>(&message.value)) {
    // Counted on arrival, before the renderer may drop the frame, so the rate is that of frames
    // received and not of pictures shown.
    ++framesThisSecond_;
    bytesThisSecond_ += static_cast<std::int64_t>(frame->payload.size());
    renderer_.enqueue(frame->payload, frame->ptsNanos);
  } else if (const auto* pong = std::get_if<Pong>(&message.value)) {
    // Only the answer to a ping of ours is a round trip; anything else from the host is noise.
    const auto sent = std::find(pingsInFlight_.begin(), pingsInFlight_.end(), pong->nanos);
    // With 100, 200 and 300 in flight, a pong for 200 removes 100 and 200; a later one for 100 no
    // longer matches and stops here, without restarting the silence clock.
    if (sent == pingsInFlight_.end()) return;
    pingsInFlight_.erase(pingsInFlight_.begin(), sent + 1);  // answers come in order
    sinceLastPong_.restart();
    // In double: the difference of two 64-bit times may not fit in 64 bits.
    latencyMs_ = (static_cast<double>(monotonicNanos()) - static_cast<double>(pong->nanos)) / 1'000'000.0;
    latencyPeak_ = std::max(latencyPeak_, latencyMs_);
    emit latencyChanged();
  } else if (const auto* bye = std::get_if<Bye>(&message.value)) {
    fail(QStringLiteral("对端结束了这次会话：") + peerText(bye->reason));
  }
}

// Sets the state before cancelling, so a cancelled event that follows finds the session already
// failed and cannot replace the reason. In idle there is no session to fail.
void ViewerSession::fail(const QString& reason) {
  if (state_.kind == State::Kind::idle) return;
  remoteLog(RemoteLogLevel::error, "session failed: " + reason.toStdString());
  stopTimers();
  setState({State::Kind::failed, reason});
  // A failed session lets go of the host at once; the connection object stays until the next
  // connect or disconnect, and its late events change nothing.
  closeConnection();
}

void ViewerSession::closeConnection() {
  if (connection_) connection_->cancel();
}

void ViewerSession::startTimers() {
  stopTimers();
  pingsInFlight_.clear();
  sinceLastPong_.start();
  pingTimer_.start(timing_.pingIntervalMs);
  tickClock_.start();
  tickDueMs_ = tickClock_.elapsed() + timing_.tickIntervalMs;
  tickTimer_.start(timing_.tickIntervalMs);
  statsTimer_.start(timing_.statsIntervalMs);
}

void ViewerSession::stopTimers() {
  pingTimer_.stop();
  statsTimer_.stop();
  tickTimer_.stop();
  connectDeadline_.stop();
}

void ViewerSession::ping() {
  if (state_.kind != State::Kind::connected || !connection_) return;
  // Checked only when the ping timer fires, so with the defaults the silence is noticed after 10
  // to about 11 seconds.
  if (sinceLastPong_.elapsed() > timing_.pongTimeoutMs) {
    fail(QStringLiteral("对端 %1 秒没有回应，连接可能已经中断").arg(sinceLastPong_.elapsed() / 1000));
    return;
  }
  const std::int64_t now = monotonicNanos();
  if (pingsInFlight_.size() >= kMaxPingsInFlight) pingsInFlight_.pop_front();
  pingsInFlight_.push_back(now);
  connection_->send(Message{Ping{now}});
}

void ViewerSession::tick() {
  const qint64 now = tickClock_.elapsed();
  // Due at 100 and run at 340 gives 240 ms late; the next tick is then due at 440, so one stall is
  // not counted twice. An early tick gives a negative value, which the maximum ignores.
  stallWorst_ = std::max(stallWorst_, static_cast<double>(now - tickDueMs_));
  tickDueMs_ = now + timing_.tickIntervalMs;
}

void ViewerSession::statistics() {
  if (framesPerSecond_ != framesThisSecond_) {
    framesPerSecond_ = framesThisSecond_;
    emit framesPerSecondChanged();
  }
  // The totals are not divided by the elapsed time, so they are per-second rates only while
  // statsIntervalMs is 1'000: 250'000 bytes then give 2.0 Mbps.
  const QString line =
      QStringLiteral("video: %1 fps, ").arg(framesThisSecond_) +
      QString::asprintf("%.1f Mbps | latency %.0f ms now, %.0f ms worst | main thread %.0f ms late at worst",
                        static_cast<double>(bytesThisSecond_) * 8.0 / 1'000'000.0, latencyMs_, latencyPeak_,
                        stallWorst_);
  remoteLog(RemoteLogLevel::info, line.toStdString());
  emit statisticsLogged(line);
  framesThisSecond_ = 0;
  bytesThisSecond_ = 0;
  latencyPeak_ = 0;
  stallWorst_ = 0;
  inputHealth_.report();
}

// Hides QObject::disconnect, which needs its qualified name in this class. The callbacks are
// cleared before the bye and the cancel, so the user's own choice is not reported as a failure.
// Idle comes last, when the other values are already cleared.
void ViewerSession::disconnect() {
  stopTimers();
  if (connection_) {
    connection_->onStateChange = nullptr;
    connection_->onMessage = nullptr;
    connection_->send(Message{Bye{"viewer closed"}});
    connection_->cancel();
    connection_.reset();
  }
  resetRenderer();
  if (remoteScreen_) {
    remoteScreen_.reset();
    emit remoteScreenChanged();
  }
  if (latencyMs_ != 0) {
    latencyMs_ = 0;
    emit latencyChanged();
  }
  if (framesPerSecond_ != 0) {
    framesPerSecond_ = 0;
    emit framesPerSecondChanged();
  }
  setState({State::Kind::idle, {}});
}

}  // namespace veltrune::rd
