#include "App/Network/TcpProbe.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>

#include "App/Network/Subnet.h"

namespace veltrune::network {

TcpProber::TcpProber(QObject* parent) : QObject(parent) {}

TcpProber::~TcpProber() = default;

void TcpProber::probe(const QString& host, int port, double timeoutSeconds, QObject* context,
                      std::function<void(ProbeResult)> done, ProbeCancel cancel) {
  Attempt attempt{host, 0, 0, context, std::move(done), std::move(cancel)};
  const bool usable = !host.isEmpty() && port >= 0 && port <= 65535 && std::isfinite(timeoutSeconds);
  if (!usable) {
    // Answered from the event loop, like every other outcome, so callers see one order.
    QTimer::singleShot(0, this, [this, attempt = std::move(attempt)] { finish(attempt, {}); });
    return;
  }
  attempt.port = static_cast<quint16>(port);
  attempt.timeoutMs = static_cast<int>(std::clamp(timeoutSeconds * 1000.0, 0.0, 3600e3));
  waiting_.push_back(std::move(attempt));
  pump();
}

void TcpProber::pump() {
  while (inFlight_ < kMaxInFlight && !waiting_.empty()) {
    auto attempt = std::move(waiting_.front());
    waiting_.pop_front();
    if (attempt.cancel && *attempt.cancel) {
      QTimer::singleShot(0, this, [this, attempt = std::move(attempt)] { finish(attempt, {}); });
      continue;
    }
    begin(std::move(attempt));
  }
}

void TcpProber::begin(Attempt attempt) {
  ++inFlight_;
  highWater_ = std::max(highWater_, inFlight_);
  auto* socket = new QTcpSocket(this);
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  // A coarse timer may fire up to 5 % early; an attempt gets all of its time.
  deadline->setTimerType(Qt::PreciseTimer);
  auto clock = std::make_shared<QElapsedTimer>();
  auto shared = std::make_shared<Attempt>(std::move(attempt));
  // The socket's signals and the deadline all land here; the first decides, the socket is then
  // aborted and deleted, so no later signal can decide again.
  auto decide = [this, socket, clock, shared](bool connected) {
    if (socket->property("decided").toBool()) return;
    socket->setProperty("decided", true);
    const auto elapsed = clock->nsecsElapsed();
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    --inFlight_;
    finish(*shared, {connected, connected ? elapsed / 1000000 : 0});
    pump();
  };
  connect(socket, &QTcpSocket::connected, this, [decide] { decide(true); });
  connect(socket, &QTcpSocket::errorOccurred, this, [decide] { decide(false); });
  connect(deadline, &QTimer::timeout, this, [decide] { decide(false); });
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  clock->start();
  deadline->start(shared->timeoutMs);
  socket->connectToHost(shared->host, shared->port);
}

void TcpProber::finish(const Attempt& attempt, ProbeResult result) {
  if (attempt.context.isNull() || !attempt.done) return;
  attempt.done(result);
}

void TcpProber::scanHosts(const QString& subnetText, QObject* context, std::function<void(std::vector<SiteHost>)> done,
                          std::vector<int> ports) {
  const auto candidates = hostCandidates(subnetText.toStdString());
  QPointer<QObject> guard(context);
  if (candidates.empty()) {
    QTimer::singleShot(0, this, [guard, done] {
      if (guard) done({});
    });
    return;
  }
  struct Scan {
    std::size_t hostsLeft = 0;
    std::vector<SiteHost> found;
    std::function<void(std::vector<SiteHost>)> done;
    QPointer<QObject> guard;
  };
  auto scan = std::make_shared<Scan>();
  scan->hostsLeft = candidates.size();
  scan->done = std::move(done);
  scan->guard = guard;
  auto hostFinished = [scan] {
    if (--scan->hostsLeft > 0) return;
    std::sort(scan->found.begin(), scan->found.end(), [](const SiteHost& a, const SiteHost& b) {
      return parseIPv4(a.ip).value_or(0) < parseIPv4(b.ip).value_or(0);
    });
    if (scan->guard) scan->done(std::move(scan->found));
  };
  for (const auto& ip : candidates) {
    struct Host {
      std::size_t portsLeft = 0;
      bool found = false;
      ProbeCancel cancel = std::make_shared<bool>(false);
    };
    auto host = std::make_shared<Host>();
    host->portsLeft = ports.size();
    if (ports.empty()) {
      QTimer::singleShot(0, this, hostFinished);
      continue;
    }
    for (int port : ports) {
      // The prober itself is the context: a scan always runs to its end, so the host count
      // reaches zero, and only the final answer looks at the caller's context.
      probe(QString::fromStdString(ip), port, kScanProbeTimeout, this,
            [scan, host, ip, hostFinished](ProbeResult result) {
              if (result.connected && !host->found) {
                host->found = true;
                *host->cancel = true;  // ports not yet tried for this host are dropped
                scan->found.push_back({ip, result.latencyMs});
              }
              if (--host->portsLeft == 0) hostFinished();
            },
            host->cancel);
    }
  }
}

}  // namespace veltrune::network
