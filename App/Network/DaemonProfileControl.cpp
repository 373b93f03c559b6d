#include "App/Network/DaemonProfileControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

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

ProfileError fromControl(const std::string& code, const std::string& message) {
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
    if (code == kinds[i].code) return {"packetmoor", i + 1, kinds[i].sentence, message};
  return {"packetmoor", -1, "隧道服务返回了未知的错误。", code + ": " + message};
}

ProfileError notTrusted() {
  return {"packetmoor", 8, "隧道服务 packetmoor 没有运行或无法连接。", "the tunnel daemon is not connected"};
}

// A call made while no trusted connection stands.
constexpr const char* kNotConnected = "not-connected";

ProfileError errorOf(const std::string& code, const std::string& message) {
  if (code == kNotConnected) return notTrusted();
  return fromControl(code, message);
}

}  // namespace


DaemonProfileControl::DaemonProfileControl(DaemonProfileControlOptions options, QObject* parent)
    : ProfileControl(parent), options_(std::move(options)) {
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &DaemonProfileControl::onDeadline);
  reconnect_.setSingleShot(true);
  connect(&reconnect_, &QTimer::timeout, this, &DaemonProfileControl::connectNow);
  connectNow();
}

DaemonProfileControl::~DaemonProfileControl() {
  *alive_ = false;
  readNotifier_.reset();
  writeNotifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void DaemonProfileControl::scheduleReconnect() {
  if (!reconnect_.isActive()) reconnect_.start(options_.reconnectDelay);
}

void DaemonProfileControl::connectNow() {
  if (fd_ >= 0) return;
  auto failed = [this](QString problem) {
    lastProblem_ = std::move(problem);
    scheduleReconnect();
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options_.socketPath.size() >= sizeof address.sun_path) return failed(QStringLiteral("socket path too long"));
  std::memcpy(address.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  // A Unix socket connects at once or not at all (a full backlog says EAGAIN: tried again later).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    return failed(QStringLiteral("cannot reach %1: %2")
                      .arg(QString::fromStdString(options_.socketPath), QString::fromLocal8Bit(std::strerror(saved))));
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    ::close(fd);
    return failed(QStringLiteral("cannot read the control socket's peer"));
  }
  if (peer.uid != options_.trustedUid) {
    ::close(fd);
    return failed(QStringLiteral("refused the control socket's peer: uid %1 is not the daemon's").arg(peer.uid));
  }
  fd_ = fd;
  trusted_ = true;
  const quint64 generation = ++generation_;
  in_.clear();
  out_.clear();
  readNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(readNotifier_.get(), &QSocketNotifier::activated, this, &DaemonProfileControl::onReadable);
  writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &DaemonProfileControl::flushWrites);

  // Named before any status of this connection is applied, so a status never pairs with the
  // previous daemon's identity.
  lastProblem_.clear();
  if (const auto instance = processInstance(peer.pid); instance != instance_) {
    instance_ = instance;
    emit instanceChanged(instance_);
  }
  call(control::kMethodSubscribe, nlohmann::json::object(), [this, generation](const nlohmann::json* result, const CallError*) {
    if (generation != generation_) return;
    const auto status = result ? control::statusFromResult(*result) : std::nullopt;
    if (!status) return drop({control::kErrorMalformed, "the subscription was not answered with a status"});
    onSubscribed(generation, *status);
  });
}

void DaemonProfileControl::onSubscribed(quint64 generation, TunnelStatus status) {
  call(control::kMethodStatus, nlohmann::json::object(),
       [this, generation, status](const nlohmann::json* result, const CallError*) {
         if (generation != generation_ || !trusted_) return;
         // The daemon follows its answer with the same state as an event, so once an event of
         // this connection has been applied the answer can only be older.
         if (streamGeneration_ != generation) applyStatus(status);
         // A daemon that could not say keeps what the last one said (its device name rarely
         // changes).
         if (result) {
           if (auto daemon = control::daemonStatusFromResult(*result))
             facts_ = DaemonFacts{QString::fromStdString(daemon->interfaceName), daemon->programReplaced};
         }
         emit daemonAnswered();
       });
}

void DaemonProfileControl::call(std::string_view method, nlohmann::json params, Answer answer) {
  // Refused calls are answered from the loop too, never from inside this call.
  auto later = [this, &answer](CallError error) {
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        this, [alive, answer = std::move(answer), error] {
          if (alive.lock()) answer(nullptr, &error);
        },
        Qt::QueuedConnection);
  };
  if (!trusted_) return later({kNotConnected, "not connected"});
  const auto id = nextId_++;
  auto frame = control::encodeFrame(control::makeRequest(id, method, std::move(params)));
  if (!frame) return later({control::kErrorTooLarge, "the request exceeds the message size limit"});
  pending_[id] = Pending{std::move(answer), std::chrono::steady_clock::now() + options_.callTimeout};
  out_.append(frame->data(), static_cast<qsizetype>(frame->size()));
  armDeadline();
  // Written at once; what the socket does not take now goes when it is writable. The replies
  // are read by the loop, so nothing here waits. A write that fails ends the connection, and
  // with it this call: its answer must not run inside this call, so that is left to the loop.
  QMetaObject::invokeMethod(this, &DaemonProfileControl::flushWrites, Qt::QueuedConnection);
}

void DaemonProfileControl::flushWrites() {
  if (fd_ < 0) return;
  while (!out_.isEmpty()) {
    const auto n = ::send(fd_, out_.constData(), static_cast<std::size_t>(out_.size()), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return drop({control::kErrorUnavailable, "the connection is gone"});
    out_.remove(0, static_cast<qsizetype>(n));
  }
  if (writeNotifier_) writeNotifier_->setEnabled(!out_.isEmpty());
}

void DaemonProfileControl::onReadable() {
  if (fd_ < 0) return;
  const auto generation = generation_;
  char buffer[16384];
  for (;;) {
    const auto n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return drop({control::kErrorUnavailable, "the daemon closed the connection"});
    in_.append(buffer, n);
    // Whole messages are handled as they complete; a handler may end the connection.
    while (generation == generation_ && fd_ >= 0 && in_.size() >= qsizetype(control::kHeaderSize)) {
      std::array<std::uint8_t, control::kHeaderSize> header{};
      std::memcpy(header.data(), in_.constData(), header.size());
      const auto length = control::decodeLength(header);
      if (!length) return drop({control::kErrorTooLarge, "the daemon sent an oversized message"});
      const auto whole = qsizetype(control::kHeaderSize + *length);
      if (in_.size() < whole) break;
      const std::string body(in_.constData() + control::kHeaderSize, *length);
      in_.remove(0, whole);
      onMessage(body);
    }
    if (generation != generation_ || fd_ < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buffer) break;  // drained; the next bytes wake the loop
  }
}

void DaemonProfileControl::onMessage(std::string_view body) {
  auto message = control::parseServerMessage(body);
  // Whatever sent it cannot be trusted to frame the rest of the stream either.
  if (!message) return drop({control::kErrorMalformed, "the daemon sent a malformed message"});
  if (auto* event = std::get_if<control::StatusEvent>(&*message)) {
    streamGeneration_ = generation_;
    applyStatus(event->status);
    return;
  }
  auto& reply = std::get<control::Reply>(*message);
  if (!reply.id) {
    // A reply to no request: the daemon refused the connection or the stream; it closes next.
    if (!reply.ok) failAll({reply.errorCode, reply.errorMessage});
    return;
  }
  auto it = pending_.find(*reply.id);
  if (it == pending_.end()) return;  // timed out already
  auto answer = std::move(it->second.answer);
  pending_.erase(it);
  armDeadline();
  if (reply.ok) {
    answer(&reply.result, nullptr);
  } else {
    const CallError error{reply.errorCode, reply.errorMessage};
    answer(nullptr, &error);
  }
}

void DaemonProfileControl::failAll(const CallError& reason) {
  auto pending = std::exchange(pending_, {});
  deadline_.stop();
  for (auto& [id, call] : pending) call.answer(nullptr, &reason);
}

void DaemonProfileControl::drop(const CallError& reason) {
  if (fd_ < 0) return;
  readNotifier_.reset();
  writeNotifier_.reset();
  ::close(fd_);
  fd_ = -1;
  const bool wasTrusted = std::exchange(trusted_, false);
  ++generation_;  // nothing of the old connection counts any more
  in_.clear();
  out_.clear();
  failAll(reason);
  if (wasTrusted) applyStatus(TunnelStatus::disconnected);
  scheduleReconnect();
}

void DaemonProfileControl::armDeadline() {
  if (pending_.empty()) {
    deadline_.stop();
    return;
  }
  auto earliest = pending_.begin()->second.deadline;
  for (const auto& [id, call] : pending_) earliest = std::min(earliest, call.deadline);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now());
  deadline_.start(std::max(wait, std::chrono::milliseconds(0)));
}

void DaemonProfileControl::onDeadline() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Answer> late;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      late.push_back(std::move(it->second.answer));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  armDeadline();
  const CallError error{control::kErrorUnavailable, "no reply from the daemon in time"};
  for (auto& answer : late) answer(nullptr, &error);
}

void DaemonProfileControl::applyStatus(TunnelStatus status) {
  if (status == status_) return;
  status_ = status;
  emit statusChanged(status);
}

void DaemonProfileControl::load(Loaded done) {
  call(control::kMethodLoadProfile, nlohmann::json::object(),
       [done = std::move(done)](const nlohmann::json* result, const CallError* error) {
         if (error) return done(std::nullopt, errorOf(error->code, error->message));
         auto decoded = control::profileFromResult(*result);
         if (auto* text = std::get_if<std::string>(&decoded)) return done(std::nullopt, fromControl(control::kErrorMalformed, *text));
         done(std::move(std::get<std::optional<control::TunnelProfile>>(decoded)), std::nullopt);
       });
}

void DaemonProfileControl::save(const control::TunnelProfile& profile, Done done) {
  call(control::kMethodSaveProfile, {{"profile", control::toJson(profile)}},
       [done = std::move(done)](const nlohmann::json*, const CallError* error) {
         if (error) return done(errorOf(error->code, error->message));
         done(std::nullopt);
       });
}

namespace {
// start and stop answer with the status; an answer without one is malformed.
std::optional<ProfileError> statusAnswer(const nlohmann::json* result, const std::string* code, const std::string* message) {
  if (code) return errorOf(*code, *message);
  if (!control::statusFromResult(*result)) return fromControl(control::kErrorMalformed, "the reply carries no status");
  return std::nullopt;
}
}  // namespace

void DaemonProfileControl::start(Done done) {
  call(control::kMethodStart, nlohmann::json::object(), [done = std::move(done)](const nlohmann::json* result, const CallError* error) {
    done(statusAnswer(result, error ? &error->code : nullptr, error ? &error->message : nullptr));
  });
}

void DaemonProfileControl::stop(Done done) {
  call(control::kMethodStop, {{"reason", 0}}, [done = std::move(done)](const nlohmann::json* result, const CallError* error) {
    done(statusAnswer(result, error ? &error->code : nullptr, error ? &error->message : nullptr));
  });
}

void DaemonProfileControl::sendProviderMessage(const QByteArray& message, Replied done) {
  // A reply counts only when the connection it came over is the one named: a reconnect in
  // between (same or another daemon) fails it.
  const auto instance = instance_;
  const std::vector<std::uint8_t> bytes(message.begin(), message.end());
  call(control::kMethodMessage, {{"data", control::base64Encode(bytes)}},
       [done = std::move(done), instance](const nlohmann::json* result, const CallError* error) {
         if (error) return done(std::nullopt, errorOf(error->code, error->message), instance);
         auto data = control::messageDataFromResult(*result);
         if (!data) return done(std::nullopt, fromControl(control::kErrorMalformed, "the reply's data is not base64"), instance);
         std::optional<QByteArray> reply;
         if (*data) reply = QByteArray(reinterpret_cast<const char*>((*data)->data()), static_cast<qsizetype>((*data)->size()));
         done(reply, std::nullopt, instance);
       });
}

}  // namespace veltrune::network
