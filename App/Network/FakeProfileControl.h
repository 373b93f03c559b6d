#pragma once
// ProfileControl in memory, for tests: a saved profile, a status the test drives, scripted
// failures per step, a provider-message handler, and a record of what was asked. Completions
// run from the event loop, as the daemon's do.

#include <QTimer>

#include <deque>

#include "App/Network/NetworkRules.h"
#include "App/Network/ProfileControl.h"

namespace veltrune::network {

class FakeProfileControl : public ProfileControl {
  Q_OBJECT
 public:
  using ProfileControl::ProfileControl;

  void load(Loaded done) override {
    calls.push_back("load");
    auto error = take(loadErrors);
    auto profile = savedProfile;
    later([done, profile, error] { done(error ? std::nullopt : profile, error); });
  }
  void save(const platform::control::TunnelProfile& profile, Done done) override {
    calls.push_back("save");
    auto error = take(saveErrors);
    if (!error) savedProfile = profile;
    later([done, error] { done(error); });
  }
  void start(Done done) override {
    calls.push_back("start");
    if (holdStart) {
      heldStart = [this, done] {
        done(std::nullopt);
        if (startConnects) later([this] { connectNow(); });
      };
      return;
    }
    auto error = take(startErrors);
    later([done, error] { done(error); });
    if (!error && startConnects) later([this] { connectNow(); });
  }
  void stop(Done done) override {
    calls.push_back("stop");
    later([done] { done(std::nullopt); });
    if (stopDisconnects)
      later([this] {
        if (isDown(status_)) return;
        setStatus(TunnelStatus::disconnecting);
        setStatus(TunnelStatus::disconnected);
      });
  }
  void sendProviderMessage(const QByteArray& message, Replied done) override {
    messages.push_back(message);
    std::optional<QByteArray> reply;
    std::optional<ProfileError> error;
    if (messageHandler) reply = messageHandler(message, error);
    auto instance = instance_;
    if (holdReplies) {
      heldReplies.push_back([done, reply, error, instance](const std::optional<QString>& answeredBy) {
        done(reply, error, answeredBy.value_or(instance));
      });
      return;
    }
    later([done, reply, error, instance] { done(reply, error, instance); });
  }
  TunnelStatus status() const override { return status_; }
  QString instance() const override { return instance_; }

  void setStatus(TunnelStatus status) {
    if (status == status_) return;
    status_ = status;
    emit statusChanged(status);
  }
  void setInstance(const QString& instance) {
    instance_ = instance;
    emit instanceChanged(instance);
  }
  DaemonFacts daemonFacts() const override { return facts_; }
  // A daemon answers on a new connection, saying `facts` of itself.
  void answer(DaemonFacts facts) {
    facts_ = std::move(facts);
    emit daemonAnswered();
  }
  // `answeredBy`: the daemon instance the held replies claim to come from (a reconnect between
  // sending and answering); none: the one they were sent to.
  void releaseReplies(const std::optional<QString>& answeredBy = std::nullopt) {
    auto held = std::move(heldReplies);
    heldReplies.clear();
    for (auto& reply : held) reply(answeredBy);
  }

  std::optional<platform::control::TunnelProfile> savedProfile;
  std::deque<std::optional<ProfileError>> loadErrors, saveErrors, startErrors;
  bool startConnects = true;   // a good start goes connecting, then connected
  bool stopDisconnects = true;  // a stop goes disconnecting, then disconnected
  std::function<std::optional<QByteArray>(const QByteArray&, std::optional<ProfileError>&)> messageHandler;
  bool holdReplies = false;
  bool holdStart = false;  // the next start waits for heldStart()
  std::function<void()> heldStart;
  std::vector<std::function<void(const std::optional<QString>&)>> heldReplies;
  std::vector<std::string> calls;
  std::vector<QByteArray> messages;

 private:
  static std::optional<ProfileError> take(std::deque<std::optional<ProfileError>>& queue) {
    if (queue.empty()) return std::nullopt;
    auto error = queue.front();
    queue.pop_front();
    return error;
  }
  template <class F>
  void later(F fn) {
    QTimer::singleShot(0, this, std::move(fn));
  }
  void connectNow() {
    setStatus(TunnelStatus::connecting);
    setStatus(TunnelStatus::connected);
  }

  TunnelStatus status_ = TunnelStatus::disconnected;
  QString instance_ = QStringLiteral("fake:1");
  DaemonFacts facts_;
};

}  // namespace veltrune::network
