#include "App/RemoteDesktop/HostViewers.h"

#include <QHostAddress>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "App/RemoteDesktop/HostListener.h"
#include "App/RemoteDesktop/PeerText.h"
#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

void logInfo(const std::string& text) { remoteLog(RemoteLogLevel::info, text); }
void logError(const std::string& text) { remoteLog(RemoteLogLevel::error, text); }

const std::string kStopReason = "对方关闭了远程桌面";
const std::string kWrongPin = "PIN 不正确";
const std::string kTooManyWrongPins = "PIN 连续输错多次，请稍后再试。";

}  // namespace

HostViewers::HostViewers(const HostSettings& settings, const HostDependencies& dependencies, HostControl& control,
                         HostEvents& events, HostStream& stream)
    : settings_(settings),
      deps_(dependencies),
      control_(control),
      events_(events),
      stream_(stream),
      lockout_(deps_.clock),
      refusals_(deps_.refusalNotes) {}

// ---- listening and stopping ----

void HostViewers::start() {
  events_.statusChanged({HostStatus::Kind::starting, 0, {}});
  auto* listener = new HostListener([this](qintptr fd) { accept(fd); }, control_.context());
  QHostAddress address = QHostAddress::Any;
  if (settings_.bindAddress && !settings_.bindAddress->empty()) {
    address = QHostAddress(QString::fromStdString(*settings_.bindAddress));
    if (address.isNull()) {
      const std::string text = "invalid address " + *settings_.bindAddress;
      logError("failed to listen: " + text);
      events_.statusChanged({HostStatus::Kind::failed, 0, text});
      delete listener;
      return;
    }
  }
  std::string description;
  if (const int posixError = listener->listen(address, settings_.port, description); posixError != 0) {
    logError("failed to listen: " + description);
    events_.statusChanged({HostStatus::Kind::failed, 0, listenerErrorText(posixError, description)});
    delete listener;
    return;
  }
  listener_ = listener;
  // One timer for every connection that waits for its PIN, due at the oldest one's deadline: a
  // timer per connection would make each accept cost more the more strangers come and go.
  helloDeadlines_ = new QTimer(control_.context());
  helloDeadlines_->setSingleShot(true);
  QObject::connect(helloDeadlines_, &QTimer::timeout, control_.context(), [this] { helloDeadlinePassed(); });
  const std::uint16_t port = settings_.port != 0 ? settings_.port : listener->port();
  logInfo("listening on port " + std::to_string(port));
  events_.statusChanged({HostStatus::Kind::listening, port, {}});
}

void HostViewers::stop(std::function<void()> completion) {
  if (completion) {
    if (stopCompletion_) {
      stopCompletion_ = [first = std::move(stopCompletion_), second = std::move(completion)] {
        first();
        second();
      };
    } else {
      stopCompletion_ = std::move(completion);
    }
  }
  if (!stopping_) hadListener_ = listener_ != nullptr;
  stopping_ = true;
  delete listener_;
  listener_ = nullptr;
  std::vector<HostClientPtr> taken;
  std::vector<std::string> watching;  // the names of those the owner heard connect
  {
    std::lock_guard guard(lock_);
    taken.swap(clients_);
    for (const HostClientPtr& c : taken) {
      if (c->announced) watching.push_back(c->name);
      c->authenticated = false;
      c->announced = false;
      c->closing = true;
      closing_.push_back(c);
    }
  }
  // The goodbye is the last frame each viewer gets; its connection closes once the viewer has
  // read it (or after the deadline), and the stop finishes when the last of them has closed.
  const Bytes bye = Message{Bye{kStopReason}}.encode();
  for (const HostClientPtr& c : taken) c->connection->closeGracefully(deps_.closeDeadline, bye);
  // Every viewer the owner heard connect hears go, here or on removal, once.
  for (const std::string& name : watching) disconnected(name);
  publishClients();
  // What was counted of the refusals and the strangers' lines goes to the log now; a later
  // listening period starts afresh.
  logRefusalCounts(refusals_.takeAll());
  if (refusalWindows_ != nullptr) refusalWindows_->stop();
  logStrangerCount(strangerLines_.takeAll());
  if (strangerWindow_ != nullptr) strangerWindow_->stop();
  stream_.stopIfIdle();
  finishStopIfClosed();
}

void HostViewers::finishStopIfClosed() {
  if (!stopping_) return;
  {
    std::lock_guard guard(lock_);
    if (!closing_.empty()) return;
  }
  stopping_ = false;
  std::function<void()> completion = std::move(stopCompletion_);
  stopCompletion_ = nullptr;
  // A listener that was open reports stopped as it goes; a failed start reports it after the
  // completion.
  if (hadListener_) events_.statusChanged({HostStatus::Kind::stopped, 0, {}});
  if (completion) events_.stopFinished(std::move(completion));
  if (!hadListener_) events_.statusChanged({HostStatus::Kind::stopped, 0, {}});
}

void HostViewers::shutDown() {
  delete listener_;
  listener_ = nullptr;
  delete helloDeadlines_;
  helloDeadlines_ = nullptr;
  logRefusalCounts(refusals_.takeAll());
  delete refusalWindows_;
  refusalWindows_ = nullptr;
  logStrangerCount(strangerLines_.takeAll());
  delete strangerWindow_;
  strangerWindow_ = nullptr;
  std::vector<HostClientPtr> all;
  {
    std::lock_guard guard(lock_);
    all.swap(clients_);
    all.insert(all.end(), closing_.begin(), closing_.end());
    closing_.clear();
  }
  for (const HostClientPtr& c : all) {
    c->connection->onMessage = nullptr;
    c->connection->onStateChange = nullptr;
    c->connection->onLog = nullptr;
    c->connection->cancel();  // on its own thread: the socket is closed before this returns
  }
  stopping_ = false;
  stopCompletion_ = nullptr;
}

// ---- connections ----

// Strangers who never send a hello must not keep a good viewer out: each source has a share of
// the places and makes room past it only among its own, the total is larger than many sources'
// shares, and another source's place is never taken before its peer has had time to say hello
// (choosePlace).
HostViewers::Admission HostViewers::placeFor(const HostClient& newcomer) const {
  std::vector<WaitingPlace> waiting;
  std::vector<const HostClientPtr*> holders;
  for (const HostClientPtr& c : clients_) {
    if (c->authenticated) continue;
    waiting.push_back({c->placeOwner, c->acceptedAt, c->closing});
    holders.push_back(&c);
  }
  const PlaceChoice choice = choosePlace(waiting, newcomer.placeOwner, deps_.clock(), deps_.waiting);
  return {choice.drop, choice.take ? *holders[*choice.take] : nullptr};
}

void HostViewers::logFor(const HostClientPtr& client, RemoteLogLevel level, const std::string& line) {
  bool authenticated = false;
  if (client) {
    std::lock_guard guard(lock_);
    authenticated = client->authenticated;
  }
  if (authenticated) {
    remoteLog(level, line);
  } else {
    logStranger(level, line);
  }
}

void HostViewers::logStranger(RemoteLogLevel level, const std::string& line) {
  // Each line costs the program a redaction, its writes and a task on the main thread, and the
  // logs page keeps only the newest entries: a stranger's connections, by the thousand a second,
  // must cost it a bounded few.
  const LogLineWindow::Verdict verdict = strangerLines_.line(deps_.clock());
  logStrangerCount(verdict.leftOut);
  if (verdict.write) {
    remoteLog(level, line);
  } else if (strangerWindow_ == nullptr || !strangerWindow_->isActive()) {
    armStrangerWindow();
  }
}

void HostViewers::logStrangerCount(std::uint64_t leftOut) {
  if (leftOut == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(strangerLines_.limits().window).count();
  remoteLog(RemoteLogLevel::warning, "left out " + std::to_string(leftOut) + " more lines about connections without the PIN in " +
                                         std::to_string(seconds) + " s");
}

void HostViewers::armStrangerWindow() {
  const auto next = strangerLines_.nextEnd();
  if (!next) return;
  if (strangerWindow_ == nullptr) {
    strangerWindow_ = new QTimer(control_.context());
    strangerWindow_->setSingleShot(true);
    QObject::connect(strangerWindow_, &QTimer::timeout, control_.context(), [this] {
      logStrangerCount(strangerLines_.ended(deps_.clock()));
      armStrangerWindow();
    });
  }
  // By the host's clock, as the refusals' windows: a test that steps its own clock sees the count
  // with the next stranger's line after the step.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - deps_.clock());
  strangerWindow_->start(std::max(left, std::chrono::milliseconds(1)));
}

void HostViewers::accept(qintptr descriptor) {
  auto client = std::make_shared<HostClient>(new TavrelleConnection(descriptor), deps_.clock());
  HostClientPtr evicted;
  bool dropped = false;
  {
    std::lock_guard guard(lock_);
    const Admission admission = placeFor(*client);
    dropped = admission.drop;
    evicted = admission.evict;
  }
  // Dropped without a word: letting go of a connection that never started closes its socket.
  if (dropped) {
    logStranger(RemoteLogLevel::error, "too many unauthenticated connections, dropping " + client->peer);
    return;
  }
  if (evicted) {
    logStranger(RemoteLogLevel::error, "too many unauthenticated connections, closing " + evicted->peer + " for " + client->peer);
    evicted->connection->cancel();
    removeClient(evicted);
  }
  std::weak_ptr<HostClient> weak = client;
  client->connection->onMessage = [this, weak](const Message& message) {
    if (auto c = weak.lock()) handle(c, message);
  };
  client->connection->onStateChange = [this, weak](const TavrelleConnection::StateChange& change) {
    if (change.state != TavrelleConnection::State::failed && change.state != TavrelleConnection::State::cancelled) return;
    if (auto c = weak.lock()) removeClient(c);
  };
  client->connection->onLog = [this, weak](RemoteLogLevel level, const std::string& line) { logFor(weak.lock(), level, line); };
  // On the steady clock, not deps_.clock(): the deadline is kept by a timer, which waits in real
  // time. deps_.clock() judges the wrong-PIN rules and the waiting places' ages (choosePlace), and
  // tests step it by hand; in the program both are the steady clock.
  client->helloDeadline = std::chrono::steady_clock::now() + deps_.authenticationTimeout;
  {
    std::lock_guard guard(lock_);
    clients_.push_back(client);
  }
  client->connection->start();
  if (!helloDeadlines_->isActive()) armHelloDeadline();
}

void HostViewers::armHelloDeadline() {
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard guard(lock_);
    for (const HostClientPtr& c : clients_) {
      if (c->authenticated || c->closing) continue;
      next = c->helloDeadline;  // in order of arrival, so the earliest
      break;
    }
  }
  if (!next) {
    helloDeadlines_->stop();
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
  helloDeadlines_->start(std::max(left, std::chrono::milliseconds(0)));
}

void HostViewers::helloDeadlinePassed() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<HostClientPtr> late;
  {
    // Those waiting are in order of arrival, so the late ones come first among them. All are
    // taken out in one pass: a flood of strangers can leave hundreds due at once.
    std::lock_guard guard(lock_);
    bool due = true;
    std::erase_if(clients_, [&](const HostClientPtr& c) {
      if (!due || c->authenticated || c->closing) return false;
      due = c->helloDeadline <= now;
      if (due) late.push_back(c);
      return due;
    });
  }
  // Closed without a word. As strangers they change nothing the owner is shown (removeClient).
  for (const HostClientPtr& c : late) c->connection->cancel();
  if (!late.empty()) stream_.stopIfIdle();
  armHelloDeadline();
}

void HostViewers::handle(const HostClientPtr& client, const Message& message) {
  bool authenticated;
  {
    std::lock_guard guard(lock_);
    if (client->closing) return;
    authenticated = client->authenticated;
  }
  if (const auto* h = std::get_if<Hello>(&message.value)) {
    // A second hello would run the PIN check and the stream start again for a viewer that is
    // already in; it is ignored.
    if (!authenticated) hello(client, *h);
  } else if (const auto* input = std::get_if<Input>(&message.value)) {
    if (authenticated) stream_.inject(input->event);
  } else if (const auto* ping = std::get_if<Ping>(&message.value)) {
    // Before the PIN a peer gets a few answers, not one per ping: a stranger that pings and never
    // reads must not make the host hold its answers.
    bool answer = authenticated;
    if (!authenticated) {
      std::lock_guard guard(lock_);
      answer = client->pongsBeforePin < kMaxPongsBeforePin;
      client->pongsBeforePin += answer ? 1 : 0;
    }
    if (answer) send(client, Message{Pong{ping->nanos}});
  } else if (const auto* bye = std::get_if<Bye>(&message.value)) {
    std::string name;
    {
      std::lock_guard guard(lock_);
      name = client->name;
    }
    // The reason is the peer's text: cut and cleaned before it reaches a line.
    const std::string line = "client " + name + " said bye: " + cleanPeerText(bye->reason);
    if (authenticated) {
      logInfo(line);
    } else {
      logStranger(RemoteLogLevel::info, line);
    }
    client->connection->cancel();
  }
}

void HostViewers::hello(const HostClientPtr& client, const Hello& hello) {
  if (hello.version != TavrelleProtocol::version) {
    reject(client, "版本对不上（本机 " + std::to_string(TavrelleProtocol::version) + "，对方 " +
                       std::to_string(hello.version) + "），请两边都升到最新版。");
    return;
  }
  PinLockout::Verdict verdict;
  {
    std::lock_guard guard(lock_);
    verdict = lockout_.check(client->source);
  }
  if (verdict == PinLockout::Verdict::lockedOut) {
    reject(client, kTooManyWrongPins, "rejecting " + client->peer + ": too many wrong PINs");
    return;
  }
  if (verdict == PinLockout::Verdict::budgetSpent) {
    reject(client, kTooManyWrongPins, "rejecting " + client->peer + ": too many wrong PINs on this host");
    return;
  }
  if (!constantTimeEquals(hello.pin, settings_.pin)) {
    {
      std::lock_guard guard(lock_);
      lockout_.recordFailure(client->source);
    }
    reject(client, kWrongPin, "rejecting " + client->peer + ": wrong PIN");
    return;
  }
  {
    std::lock_guard guard(lock_);
    lockout_.clear(client->source);
  }
  // The name is the peer's text, shown in lines, notes and the page's list: cut and cleaned once.
  const std::string name = cleanPeerText(hello.clientName);
  if (hello.maxWidth != 0 || hello.maxHeight != 0) {
    logInfo(name + " asked for no more than " + std::to_string(hello.maxWidth) + "x" + std::to_string(hello.maxHeight) +
            "; this host does not scale per viewer, sending its own size");
  }
  {
    std::lock_guard guard(lock_);
    client->name = name;
    client->authenticated = true;
  }
  client->connection->setMaxFrameBytes(TavrelleProtocol::maxFrameBytes);
  // Only a viewer that is in gets video, so only its reading is watched.
  client->connection->setWriteStallTimeout(deps_.writeStallTimeout);
  logInfo("client " + name + " authenticated");
  // The owner hears of it once the stream lets it in (admit): a viewer the capture cannot serve
  // (a Wayland session, no display) is refused without having been announced.
  stream_.join(client);
}

void HostViewers::reject(const HostClientPtr& client, const std::string& reason, const std::string& logLine) {
  // Every report is a task on the owner's thread and, there, a desktop notification: a stranger
  // refused thousands of times a second must cost the owner a bounded few.
  RefusalNotes::Verdict verdict = refusals_.refused(client->source, reason, deps_.clock());
  logRefusalCounts(verdict.ended);
  if (verdict.report) {
    if (!logLine.empty()) logError(logLine);
    events_.viewerRejected(client->peer, reason);
  }
  if (refusalWindows_ == nullptr || !refusalWindows_->isActive()) armRefusalWindows();
  {
    std::lock_guard guard(lock_);
    client->closing = true;
  }
  // The answer leaves before the close: the viewer reads why, then the end of the stream.
  client->connection->closeGracefully(deps_.closeDeadline, Message{HelloAck{false, {}, reason}}.encode());
}

void HostViewers::logRefusalCounts(const std::vector<RefusalNotes::Count>& counts) {
  for (const RefusalNotes::Count& c : counts) {
    const std::string n = std::to_string(c.refusals);
    if (c.others) {
      remoteLog(RemoteLogLevel::warning, "一分钟内又拒绝了来自其他地址的 " + n + " 次连接（未逐条通知）");
    } else {
      remoteLog(RemoteLogLevel::warning,
                "一分钟内又拒绝了来自 " + c.source + " 的 " + n + " 次连接（未逐条通知）：" + c.reason);
    }
  }
}

void HostViewers::armRefusalWindows() {
  const auto next = refusals_.nextEnd();
  if (!next) {
    if (refusalWindows_ != nullptr) refusalWindows_->stop();
    return;
  }
  if (refusalWindows_ == nullptr) {
    refusalWindows_ = new QTimer(control_.context());
    refusalWindows_->setSingleShot(true);
    QObject::connect(refusalWindows_, &QTimer::timeout, control_.context(), [this] { refusalWindowsEnded(); });
  }
  // By the host's clock, which is the steady clock in the program; a test that steps its own clock
  // sees the counts with the next refusal after the step.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - deps_.clock());
  refusalWindows_->start(std::max(left, std::chrono::milliseconds(1)));
}

void HostViewers::refusalWindowsEnded() {
  logRefusalCounts(refusals_.ended(deps_.clock()));
  armRefusalWindows();
}

void HostViewers::removeClient(const HostClientPtr& client) {
  bool removed = false;
  bool wasClosing = false;
  bool wasAuthenticated = false;
  bool wasAnnounced = false;
  std::string name;
  {
    std::lock_guard guard(lock_);
    const auto before = clients_.size();
    std::erase(clients_, client);
    removed = clients_.size() != before;
    const auto closingBefore = closing_.size();
    std::erase(closing_, client);
    wasClosing = closing_.size() != closingBefore;
    wasAuthenticated = client->authenticated;
    wasAnnounced = client->announced;
    client->authenticated = false;
    client->announced = false;
    name = client->name;
  }
  if (removed) {
    // A stranger's going changes nothing the owner is shown, and what a viewer held is its own:
    // a stranger's leaving must not end the viewer's drag.
    if (wasAnnounced) {
      disconnected(name);
      publishClients();
    }
    if (wasAuthenticated) stream_.releaseInput();
    stream_.stopIfIdle();
  }
  if (wasClosing) finishStopIfClosed();
}

void HostViewers::disconnected(const std::string& name) {
  logInfo("client " + name + " disconnected");
  events_.viewerDisconnected(name);
}

void HostViewers::publishClients() {
  std::vector<ConnectedClient> list;
  {
    std::lock_guard guard(lock_);
    for (const HostClientPtr& c : clients_) {
      if (c->authenticated && c->announced) list.push_back({c->id, c->name, c->peer});
    }
  }
  events_.clientsChanged(list);
}

bool HostViewers::send(const HostClientPtr& client, const Message& message) {
  return client->send(message.encode(), deps_.maxQueuedBytes);
}

// ---- the stream's questions ----

std::vector<HostAudience::Watcher> HostViewers::watchers() {
  std::vector<Watcher> list;
  std::lock_guard guard(lock_);
  for (const HostClientPtr& c : clients_) {
    if (c->authenticated && c->streamReady && !c->closing) list.push_back({c, c->needsConfig});
  }
  return list;
}

void HostViewers::configSent(HostClient& client) {
  std::lock_guard guard(lock_);
  client.needsConfig = false;
}

bool HostViewers::anyAuthenticated() {
  std::lock_guard guard(lock_);
  return std::any_of(clients_.begin(), clients_.end(), [](const HostClientPtr& c) { return c->authenticated; });
}

bool HostViewers::admit(const HostClientPtr& client, const ScreenInfo& screen) {
  {
    std::lock_guard guard(lock_);
    if (client->closing || !client->authenticated) return false;
  }
  if (!send(client, Message{HelloAck{true, screen, "connected"}})) return false;
  std::string name;
  {
    std::lock_guard guard(lock_);
    client->needsConfig = true;
    client->streamReady = true;
    client->announced = true;
    name = client->name;
  }
  events_.viewerConnected(name);
  publishClients();
  return true;
}

void HostViewers::refuse(const HostClientPtr& client, const std::string& reason) {
  std::string name;
  bool wasAnnounced = false;
  {
    std::lock_guard guard(lock_);
    if (client->closing || !client->authenticated) return;
    name = client->name;
  }
  reject(client, reason);
  {
    std::lock_guard guard(lock_);
    client->authenticated = false;
    wasAnnounced = std::exchange(client->announced, false);
  }
  if (wasAnnounced) {
    disconnected(name);
    publishClients();
  }
}

}  // namespace veltrune::rd
