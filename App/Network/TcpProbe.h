#pragma once
// Timed TCP connection attempts: the one primitive behind every reachability and latency figure
// of the program (node choice, member cards, diagnosis, site detail), and the site host scan.
//
// Threads: a TcpProber lives on the thread that made it (the main thread) and answers there.
// The program makes one, so kMaxInFlight is one cap for all of its probes: a site scan (24 hosts
// times 5 ports) fits at once; later attempts wait in order and their latency is timed from their
// own start, not from the moment they were asked for.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace veltrune::network {

struct ProbeResult {
  bool connected = false;
  std::int64_t latencyMs = 0;  // whole milliseconds, 0 when not connected
  bool operator==(const ProbeResult&) const = default;
};

struct SiteHost {
  std::string ip;
  std::int64_t latencyMs = 0;
  bool operator==(const SiteHost&) const = default;
};

inline constexpr double kProbeTimeout = 3.0;
inline constexpr double kScanProbeTimeout = 1.0;
inline constexpr int kScanPorts[] = {80, 443, 22, 3389, 8080};

// Set to true to drop the attempts of a probe that have not started yet.
using ProbeCancel = std::shared_ptr<bool>;

class TcpProber : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxInFlight = 120;

  explicit TcpProber(QObject* parent = nullptr);
  ~TcpProber() override;

  // One attempt to `host` (IPv4/IPv6 literal or name) on `port`; `done` runs once on this
  // thread unless `context` is gone by then. An empty host or a port outside 0..65535 answers
  // {false, 0} without a connection. A cancelled probe that has not started answers {false, 0}.
  // Virtual so that tests can answer probes in an order of their choosing.
  virtual void probe(const QString& host, int port, double timeoutSeconds, QObject* context,
                     std::function<void(ProbeResult)> done, ProbeCancel cancel = nullptr);

  // Hosts of the first CIDR of `subnetText` (hostCandidates) that accept any of kScanPorts,
  // in ascending address order, each with the latency of its first port to answer.
  // `ports` replaces kScanPorts (tests).
  void scanHosts(const QString& subnetText, QObject* context, std::function<void(std::vector<SiteHost>)> done,
                 std::vector<int> ports = {std::begin(kScanPorts), std::end(kScanPorts)});

  int inFlight() const { return inFlight_; }
  int highWater() const { return highWater_; }  // most attempts open at once (tests)

 private:
  struct Attempt {
    QString host;
    quint16 port;
    int timeoutMs;
    QPointer<QObject> context;
    std::function<void(ProbeResult)> done;
    ProbeCancel cancel;
  };
  void pump();
  void begin(Attempt attempt);
  void finish(const Attempt& attempt, ProbeResult result);

  std::deque<Attempt> waiting_;
  int inFlight_ = 0;
  int highWater_ = 0;
};

}  // namespace veltrune::network
