// The members of a large organisation on the home page: the real network model and home page
// on Qt's offscreen platform, the peers reply from an HTTP client of its own (answered on a
// worker thread, as the real one does) and a prober that answers the member probes in batches of
// 64 every few milliseconds, the way results of many open attempts land together.
//
// Per refresh (the refresh button's road: peers request, new cards, then every probe result) it
// measures the main thread's CPU time, and the longest stall of the main thread: the largest gap
// between two ticks of a 4 ms timer beyond its interval (building cards, painting, applying
// results, anything else the main thread did in between), and the longest CPU burst: the main
// thread's own CPU time between two ticks, which the scheduler of a loaded machine cannot inflate
// (a stall on a busy machine is mostly time the thread waited for a core).
//
//   members_bench [--members N[,N...]] [--rounds R] [--batch B] [--batch-interval MS]
// Prints for each N:
//   members N: GUI CPU per refresh X ms, longest stall Y ms, longest CPU burst Z ms
// X is the median over R refreshes (the first, which builds the visible cards, is one of them),
// Y the largest over all of them. Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says
// otherwise.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "App/Core/ApiClient.h"
#include "App/Network/FakeProfileControl.h"
#include "App/Network/NetworkModel.h"
#include "App/Network/TcpProbe.h"
#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Home/MembersSection.h"
#include "App/Screens/Models/Ports.h"
#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"
#include "App/Shell/ModelAdapters.h"
#include "Platform/Http/FakeHttpClient.h"

namespace {

using namespace veltrune;
using namespace veltrune::screens;
using namespace std::chrono_literals;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Devices first (about one in nine of them offline), then one site for every tenth member.
nlohmann::json peers(int members) {
  const auto now = std::int64_t(std::time(nullptr));
  static const char* const platforms[] = {"linux", "windows", "macos", "android"};
  nlohmann::json devices = nlohmann::json::array(), edges = nlohmann::json::array();
  for (int i = 0; i < members; ++i) {
    const std::string n = std::to_string(i);
    const std::string ip = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    if (i % 10 == 9) {
      edges.push_back({{"id", i}, {"name", "办公室 " + n}, {"cidrs", "192.168." + std::to_string(i % 250) + ".0/24"},
                       {"internal_ip", ip}, {"last_active", i % 3 == 0 ? 0 : now}, {"type", 1}, {"cluster_id", 7}});
    } else {
      devices.push_back({{"did", "did-" + n}, {"hostname", "工作站-" + n}, {"ip", ip},
                         {"platform", platforms[i % 4]}, {"active_at", i % 9 == 4 ? now - 3600 : now}});
    }
  }
  return {{"code", 10000}, {"message", "ok"}, {"data", {{"devices", devices}, {"edges", edges}}}};
}

// Answers probes in batches, all of one batch in one pass of the event loop. Remote desktop is
// on for every third member, the file share for every second, two sites in three answer.
class BatchProber : public network::TcpProber {
 public:
  BatchProber(int batch, int intervalMs) : batch_(batch) {
    timer_.setInterval(intervalMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &BatchProber::answer);
  }
  void probe(const QString& host, int port, double, QObject* context, std::function<void(network::ProbeResult)> done,
             network::ProbeCancel) override {
    waiting_.push_back({host, port, context, std::move(done)});
    ++asked_;
    if (!timer_.isActive()) timer_.start();
  }
  int asked() const { return asked_; }
  int answered() const { return answered_; }

 private:
  struct Waiting {
    QString host;
    int port;
    QPointer<QObject> context;
    std::function<void(network::ProbeResult)> done;
  };
  void answer() {
    for (int i = 0; i < batch_ && !waiting_.empty(); ++i) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      const int last = w.host.section(QLatin1Char('.'), 3).toInt() + 250 * w.host.section(QLatin1Char('.'), 2, 2).toInt();
      network::ProbeResult r;
      if (w.port == network::kRemoteDesktopPort) r.connected = last % 3 == 0;
      else if (w.port == network::kFileSharePort) r.connected = last % 2 == 0;
      else r.connected = last % 3 != 0;
      r.latencyMs = r.connected ? 3 + last % 40 : 0;
      ++answered_;
      if (w.context && w.done) w.done(r);
    }
    if (waiting_.empty()) timer_.stop();
  }

  int batch_;
  QTimer timer_;
  std::deque<Waiting> waiting_;
  int asked_ = 0;
  int answered_ = 0;
};

class App : public AppModelPort {
 public:
  bool hasLogin() const override { return true; }
  QString displayName() const override { return QStringLiteral("林"); }
  QString userEmail() const override { return {}; }
  AppPage page() const override { return AppPage::home; }
  void setPage(AppPage) override {}
  void login(const LoginData&) override {}
  void logout() override {}
};

class Installer : public InstallerPort {
 public:
  State state() const override { return State::activated; }
  QString failureMessage() const override { return {}; }
  void activate() override {}
  void openExtensionSettings() override {}
};

class Account : public AccountApi {
 public:
  void login(const std::string&, const std::string&, const std::string&, int,
             std::function<void(api::ApiResult<LoginData>)>) override {}
  void registerAccount(const std::string&, const std::string&, const std::string&, const std::string&, int,
                       std::function<void(api::ApiResult<api::Done>)>) override {}
  void fetchNotes(std::function<void(std::vector<std::string>)> completion) override { completion({}); }
};

class Desktop : public DesktopActions {
 public:
  void openUrl(const QString&, OpenDone done) override {
    if (done) done(false);
  }
  void openFolder(const QString&, OpenDone done) override {
    if (done) done(false);
  }
  void copyText(const QString&) override {}
  void showMainWindow() override {}
  void quit() override {}
};

struct Round {
  double cpuMs = 0;
  double stallMs = 0;
  double burstMs = 0;
  int cardsMade = 0;
};

// Runs the event loop until `done` holds (or 60 s pass), then 100 ms more so that pending paints
// land. The loop sleeps between events (a timer of its own wakes it at least every 20 ms), so
// waiting costs the main thread next to nothing.
void runUntil(const std::function<bool()>& done) {
  QTimer wake;
  wake.start(20);
  QElapsedTimer limit;
  limit.start();
  while (!done() && limit.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

std::vector<Round> run(int members, int rounds, int batch, int batchIntervalMs) {
  const std::string body = peers(members).dump();
  auto http = std::make_unique<http::FakeHttpClient>(http::FakeHttpClient::Delivery::worker);
  http->setResponder([body](const http::Request& request) -> http::Result {
    if (request.url.find("/user/peers") == std::string::npos) return http::Response{404, {}, "{}"};
    return http::Response{200, {{"content-type", "application/json"}}, body};
  });
  api::APIClientOptions options;
  options.http = std::move(http);
  options.diagnostics = [](const std::string&) {};
  api::APIClient client({"https://127.0.0.1:9"}, std::move(options));
  client.setAuthToken(Token{1, 1001, "bench-token", 0});

  network::FakeProfileControl profiles;
  BatchProber prober(batch, batchIntervalMs);
  network::NetworkServices services;
  services.api = &client;
  services.profiles = &profiles;
  services.prober = &prober;
  services.log = [](network::StoreLevel, const std::string&) {};
  services.appendTunnelRecord = [](network::StoreLevel, const std::string&, double) {};
  services.deviceName = [] { return std::string("bench"); };
  services.deviceUUID = [] { return std::string("did-0"); };
  services.platformDisplayName = [](const std::string& p) { return p; };
  network::NetworkModel model(std::move(services));
  NetworkModelAdapter network(model);
  App app;
  Installer installer;
  Account account;
  Desktop desktop;
  ScreenContext ctx;
  ctx.app = &app;
  ctx.network = &network;
  ctx.installer = &installer;
  ctx.api = &account;
  ctx.desktop = &desktop;

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(20, 20, 20, 20);
  auto* home = new HomeView(ctx, &window);
  layout->addWidget(home);
  window.resize(980, 700);
  window.show();
  runUntil([] { return true; });

  QTimer ticker;
  const int tickMs = 4;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(tickMs);
  QElapsedTimer gap;
  double stall = 0, burst = 0, lastCpu = 0;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const double cpu = threadCpuMs();
    if (gap.isValid()) {
      stall = std::max(stall, double(gap.nsecsElapsed()) / 1e6 - tickMs);
      burst = std::max(burst, cpu - lastCpu);
    }
    lastCpu = cpu;
    gap.start();
  });

  std::vector<Round> out;
  for (int r = 0; r < rounds; ++r) {
    const int expected = prober.asked();
    stall = 0;
    burst = 0;
    gap.invalidate();
    ticker.start();
    const int madeBefore = home->members()->grid()->cardsMade();
    const double before = threadCpuMs();
    model.refreshMembers();
    // Done once the reply was applied and every probe it started has been answered.
    runUntil([&] {
      return !model.isMembersLoading() && prober.asked() > expected && prober.answered() == prober.asked();
    });
    const double cpu = threadCpuMs() - before;
    ticker.stop();
    out.push_back({cpu, stall, burst, home->members()->grid()->cardsMade() - madeBefore});
  }
  if (model.members().size() != std::size_t(members)) {
    std::fprintf(stderr, "members_bench: the model holds %zu members, not %d\n", model.members().size(), members);
  }
  return out;
}

// The offscreen platform's note about size hints, once per window, says nothing about the figures.
QtMessageHandler previousHandler = nullptr;
void quietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QLatin1String("propagateSizeHints"))) return;
  if (previousHandler) previousHandler(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{50, 500};
  int rounds = 5, batch = 64, batchInterval = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--members")) {
      sizes.clear();
      for (const auto& part : QString::fromLocal8Bit(argv[i + 1]).split(QLatin1Char(',')))
        sizes.push_back(std::max(1, part.toInt()));
    } else if (!std::strcmp(argv[i], "--rounds")) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--batch")) {
      batch = std::max(1, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--batch-interval")) {
      batchInterval = std::max(0, std::atoi(argv[i + 1]));
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  previousHandler = qInstallMessageHandler(quietOffscreenNotes);
  QApplication app(argc, argv);
  style::applyApplicationFont();
  motion::setEnabled(false);
  for (int n : sizes) {
    auto rs = run(n, rounds, batch, batchInterval);
    std::vector<double> cpu;
    double stall = 0, burst = 0;
    for (const auto& r : rs) {
      cpu.push_back(r.cpuMs);
      stall = std::max(stall, r.stallMs);
      burst = std::max(burst, r.burstMs);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("members %d: GUI CPU per refresh %.1f ms, longest stall %.1f ms, longest CPU burst %.1f ms\n", n,
                cpu[cpu.size() / 2], stall, burst);
    std::printf("  longest CPU burst by refresh:");
    for (const auto& r : rs) std::printf(" %.1f", r.burstMs);
    std::printf(" ms\n");
    std::printf("  (%d refreshes: CPU %.1f to %.1f ms; cards made %d by the first, %d by the last; "
                "probes in batches of %d every %d ms)\n",
                rounds, cpu.front(), cpu.back(), rs.front().cardsMade, rs.back().cardsMade, batch, batchInterval);
    std::fflush(stdout);
  }
  return 0;
}
