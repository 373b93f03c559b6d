#include "App/Network/DaemonProfileControl.h"

#include <QFile>
#include <QTimer>

namespace veltrune::network {

namespace control = platform::control;

QString processInstance(int pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (stat.open(QIODevice::ReadOnly)) {
    // The command name in parentheses may hold spaces; fields resume after the last ')'.
    const QByteArray text = stat.read(4096);
    const auto close = text.lastIndexOf(')');
    if (close >= 0) {
      const auto fields = text.mid(close + 2).split(' ');
      // After the name: state is field 3, start time field 22, so index 22 - 3 = 19.
      if (fields.size() > 19) return QStringLiteral("%1:%2").arg(pid).arg(QString::fromLatin1(fields[19]));
    }
  }
  return QString::number(pid);
}

namespace {

ProfileError fromControl(const control::ControlError& error) {
  // The daemon words its errors for engineers; the user gets a fixed sentence per kind, and the
  // daemon's text travels on to the log.
  struct Kind {
    const char* code;
    const char* sentence;
  };
  static const Kind kinds[] = {
      {control::kErrorMalformed, "与隧道服务的通信出错。"},
      {control::kErrorTooLarge, "发给隧道服务的请求过大。"},
      {control::kErrorForbidden, "没有使用隧道服务的权限，请确认当前用户在 veltrune 组里。"},
      {control::kErrorUnknownMethod, "隧道服务的版本与本程序不匹配。"},
      {control::kErrorInvalidParams, "隧道服务拒绝了这份隧道配置。"},
      {control::kErrorNoProfile, "还没有保存隧道配置。"},
      {control::kErrorFailed, "隧道服务没能完成操作，详情见日志。"},
      {control::kErrorUnavailable, "隧道服务暂时不可用，请稍后再试。"},
  };
  for (int i = 0; i < static_cast<int>(std::size(kinds)); ++i)
    if (error.code == kinds[i].code) return {"packetmoor", i + 1, kinds[i].sentence, error.message};
  return {"packetmoor", -1, "隧道服务返回了未知的错误。", error.code + ": " + error.message};
}

ProfileError notTrusted() {
  return {"packetmoor", 8, "隧道服务 packetmoor 没有运行或无法连接。", "the tunnel daemon is not connected"};
}

}  // namespace

struct DaemonProfileControl::Link {
  explicit Link(const DaemonProfileControlOptions& options) : client(options.socketPath, options.callTimeout) {}

  // Lock order: connectMutex before mutex. Neither is held while a call waits for its reply.
  std::mutex connectMutex;  // the client's connect()/close() and shuttingDown
  bool shuttingDown = false;
  std::mutex mutex;  // owner, generation, trusted, instance
  DaemonProfileControl* owner = nullptr;
  quint64 generation = 0;
  bool trusted = false;
  QString instance;
  control::ControlClient client;

  // Runs `fn` on the owner's thread, if the owner still exists.
  template <class F>
  void post(F fn) {
    std::lock_guard lock(mutex);
    if (owner) QMetaObject::invokeMethod(owner, std::move(fn), Qt::QueuedConnection);
  }
  // The generation of a trusted connection, or none.
  std::optional<quint64> trustedGeneration() {
    std::lock_guard lock(mutex);
    if (!trusted) return std::nullopt;
    return generation;
  }
};

DaemonProfileControl::DaemonProfileControl(DaemonProfileControlOptions options, QObject* parent)
    : ProfileControl(parent), options_(std::move(options)), link_(std::make_shared<Link>(options_)) {
  link_->owner = this;
  std::weak_ptr<Link> weak = link_;
  link_->client.setEventHandler([weak](const control::StatusEvent& event) {
    auto link = weak.lock();
    if (!link) return;
    auto generation = link->trustedGeneration();
    if (!generation) return;
    link->post([link = link.get(), generation = *generation, status = event.status] {
      DaemonProfileControl* owner = nullptr;
      {
        std::lock_guard lock(link->mutex);
        if (link->generation == generation) owner = link->owner;
      }
      if (owner) owner->onEvent(generation, status);
    });
  });
  link_->client.setDisconnectHandler([weak](const control::ControlError&) {
    auto link = weak.lock();
    if (!link) return;
    quint64 generation = 0;
    {
      std::lock_guard lock(link->mutex);
      if (!link->trusted) return;  // a refused peer or a deliberate close
      link->trusted = false;
      generation = link->generation;
    }
    link->post([link = link.get(), generation] {
      DaemonProfileControl* owner = nullptr;
      {
        std::lock_guard lock(link->mutex);
        owner = link->owner;
      }
      if (owner) owner->onLost(generation);
    });
  });

  controlWorker_ = new QObject;
  controlWorker_->moveToThread(&controlThread_);
  connect(&controlThread_, &QThread::finished, controlWorker_, &QObject::deleteLater);
  messageWorker_ = new QObject;
  messageWorker_->moveToThread(&messageThread_);
  connect(&messageThread_, &QThread::finished, messageWorker_, &QObject::deleteLater);
  controlThread_.start();
  messageThread_.start();
  connectNow();
}

DaemonProfileControl::~DaemonProfileControl() {
  {
    std::lock_guard lock(link_->mutex);
    link_->owner = nullptr;
  }
  {
    // Fails any call in flight, so the workers finish at once.
    std::lock_guard lock(link_->connectMutex);
    link_->shuttingDown = true;
    link_->client.close();
  }
  controlThread_.quit();
  messageThread_.quit();
  controlThread_.wait();
  messageThread_.wait();
}

void DaemonProfileControl::connectNow() {
  reconnectPending_ = false;
  auto link = link_;
  const auto trustedUid = options_.trustedUid;
  QMetaObject::invokeMethod(controlWorker_, [link, trustedUid] {
    quint64 generation = 0;
    QString instance;
    {
      std::lock_guard connectLock(link->connectMutex);
      if (link->shuttingDown) return;
      link->client.close();  // joins the reader of a lost connection
      std::unique_lock lock(link->mutex);
      if (auto problem = link->client.connect()) {
        lock.unlock();
        link->post([link = link.get(), text = QString::fromStdString(*problem)] {
          if (link->owner) link->owner->onConnectFailed(text);
        });
        return;
      }
      const auto peer = link->client.peerCredentials();
      if (!peer || peer->uid != trustedUid) {
        lock.unlock();
        link->client.close();
        const QString text = peer ? QStringLiteral("refused the control socket's peer: uid %1 is not the daemon's").arg(peer->uid)
                                  : QStringLiteral("cannot read the control socket's peer");
        link->post([link = link.get(), text] {
          if (link->owner) link->owner->onConnectFailed(text);
        });
        return;
      }
      generation = ++link->generation;
      link->trusted = true;
      instance = link->instance = processInstance(peer->pid);
    }
    // Named before any status of this connection can arrive, so a status never pairs with the
    // previous daemon's identity.
    link->post([link = link.get(), instance] {
      DaemonProfileControl* owner = nullptr;
      {
        std::lock_guard lock(link->mutex);
        owner = link->owner;
      }
      if (owner) owner->onTrusted(instance);
    });
    auto subscribed = link->client.subscribe();
    if (!subscribed.ok()) return;  // the disconnect handler reports the loss
    const TunnelStatus status = *subscribed.value;
    std::optional<DaemonFacts> facts;
    if (auto daemon = link->client.daemonStatus(); daemon.ok()) {
      facts = DaemonFacts{QString::fromStdString(daemon.value->interfaceName), daemon.value->programReplaced};
    }
    link->post([link = link.get(), generation, instance, status, facts] {
      DaemonProfileControl* owner = nullptr;
      {
        std::lock_guard lock(link->mutex);
        owner = link->owner;
      }
      if (owner) owner->onConnected(generation, instance, status, facts);
    });
  });
}

void DaemonProfileControl::onTrusted(QString instance) {
  lastProblem_.clear();
  if (instance != instance_) {
    instance_ = instance;
    emit instanceChanged(instance_);
  }
}

void DaemonProfileControl::onConnected(quint64 generation, QString, TunnelStatus status,
                                       std::optional<DaemonFacts> facts) {
  {
    std::lock_guard lock(link_->mutex);
    if (generation != link_->generation) return;
  }
  // The daemon follows its answer with the same state as an event, so once an event of this
  // connection has been applied the answer can only be older.
  if (streamGeneration_ != generation) applyStatus(status);
  // A daemon that could not say keeps what the last one said (its device name rarely changes).
  if (facts) facts_ = *facts;
  emit daemonAnswered();
}

void DaemonProfileControl::onConnectFailed(QString problem) {
  lastProblem_ = problem;
  if (!reconnectPending_) {
    reconnectPending_ = true;
    QTimer::singleShot(options_.reconnectDelay, this, &DaemonProfileControl::connectNow);
  }
}

void DaemonProfileControl::onLost(quint64 generation) {
  {
    std::lock_guard lock(link_->mutex);
    if (generation != link_->generation) return;
  }
  applyStatus(TunnelStatus::disconnected);
  if (!reconnectPending_) {
    reconnectPending_ = true;
    QTimer::singleShot(options_.reconnectDelay, this, &DaemonProfileControl::connectNow);
  }
}

void DaemonProfileControl::onEvent(quint64 generation, TunnelStatus status) {
  streamGeneration_ = generation;
  applyStatus(status);
}

void DaemonProfileControl::applyStatus(TunnelStatus status) {
  if (status == status_) return;
  status_ = status;
  emit statusChanged(status);
}

void DaemonProfileControl::load(Loaded done) {
  auto link = link_;
  QMetaObject::invokeMethod(controlWorker_, [link, done = std::move(done)] {
    std::optional<control::TunnelProfile> profile;
    std::optional<ProfileError> error;
    if (!link->trustedGeneration()) {
      error = notTrusted();
    } else {
      auto result = link->client.loadProfile();
      if (result.ok()) profile = *result.value;
      else error = fromControl(*result.error);
    }
    link->post([done, profile, error] { done(profile, error); });
  });
}

void DaemonProfileControl::save(const control::TunnelProfile& profile, Done done) {
  auto link = link_;
  QMetaObject::invokeMethod(controlWorker_, [link, profile, done = std::move(done)] {
    std::optional<ProfileError> error;
    if (!link->trustedGeneration()) error = notTrusted();
    else if (auto failure = link->client.saveProfile(profile)) error = fromControl(*failure);
    link->post([done, error] { done(error); });
  });
}

void DaemonProfileControl::start(Done done) {
  auto link = link_;
  QMetaObject::invokeMethod(controlWorker_, [link, done = std::move(done)] {
    std::optional<ProfileError> error;
    if (!link->trustedGeneration()) {
      error = notTrusted();
    } else if (auto result = link->client.start(); !result.ok()) {
      error = fromControl(*result.error);
    }
    link->post([done, error] { done(error); });
  });
}

void DaemonProfileControl::stop(Done done) {
  auto link = link_;
  QMetaObject::invokeMethod(controlWorker_, [link, done = std::move(done)] {
    std::optional<ProfileError> error;
    if (!link->trustedGeneration()) {
      error = notTrusted();
    } else if (auto result = link->client.stop(); !result.ok()) {
      error = fromControl(*result.error);
    }
    link->post([done, error] { done(error); });
  });
}

void DaemonProfileControl::sendProviderMessage(const QByteArray& message, Replied done) {
  auto link = link_;
  QMetaObject::invokeMethod(messageWorker_, [link, message, done = std::move(done)] {
    std::optional<QByteArray> reply;
    std::optional<ProfileError> error;
    QString instance;
    // A reply counts only when the connection it came over is the one named: a reconnect in
    // between (same or another daemon) drops it.
    std::optional<quint64> before;
    {
      std::lock_guard lock(link->mutex);
      if (link->trusted) before = link->generation;
      instance = link->instance;
    }
    if (!before) {
      error = notTrusted();
    } else {
      auto result = link->client.sendProviderMessage(std::vector<std::uint8_t>(message.begin(), message.end()));
      if (link->trustedGeneration() != before) {
        error = notTrusted();
      } else if (!result.ok()) {
        error = fromControl(*result.error);
      } else if (*result.value) {
        const auto& bytes = **result.value;
        reply = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
      }
    }
    link->post([done, reply, error, instance] { done(reply, error, instance); });
  });
}

}  // namespace veltrune::network
