// packetmoor: hosts the packet tunnel provider on a TUN device and answers the program over the
// control socket. Runs as root (or with CAP_NET_ADMIN) under systemd; SIGTERM or SIGINT take
// the tunnel down, close the socket and exit 0; SIGHUP reads the shared settings file again.

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "Platform/Http/HttpClient.h"
#include "Platform/Tunnel/ControlServer.h"
#include "Platform/Tunnel/LinuxTunnelHost.h"
#include "Shared/TunnelLog.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelExtension/Daemon/ControlHandlers.h"
#include "TunnelExtension/Daemon/LogLevelWatch.h"
#include "TunnelExtension/Daemon/ProfileStore.h"
#include "TunnelExtension/Daemon/SleepWatcher.h"
#include "TunnelExtension/Daemon/TunnelController.h"
#include "TunnelExtension/PacketTunnelProvider.h"

namespace veltrune::daemon {
namespace {

std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Options {
  std::string socketPath = platform::control::kDefaultSocketPath;
  std::string stateDirectory = "/var/lib/packetmoor";
  std::string interfaceName = "vtun0";
  std::string group = "veltrune";
  // The one user let in besides root, instead of the group: the local run's desktop user, who
  // started the daemon through sudo (scripts/run.sh). The socket is then that user's, mode 0600.
  std::optional<uid_t> allowedUser;
  std::uint32_t fwmark = 0x7674;
  std::uint32_t routeTable = 0x7674;
  bool logToStderr = false;
  double sessionTimeScale = 1.0;  // below 1: shorter back-off and heartbeats (tests)
  // Lease renewal: the management service's fallback base address and an extra CA (PEM) to
  // trust. Without an address the lease is not renewed.
  // The shared settings file with the log level (TunnelLogLevel=), followed while running.
  std::string sharedSettings = std::string(TunnelLog::kDefaultSharedSettingsPath);
  std::string renewURL = envOr("VELTRUNE_RENEW_URL");
  std::string caFile = envOr("VELTRUNE_API_CA_FILE");
  double renewSeconds = 120;
};

void usage(std::ostream& out) {
  out << "usage: packetmoor [--socket PATH] [--state-dir DIR] [--tun NAME] [--group NAME | --allow-user UID]\n"
      "                  [--fwmark N] [--route-table N] [--log-stderr] [--session-time-scale X]\n"
      "                  [--renew-url URL] [--ca-file PEM] [--renew-seconds N]\n"
      "                  [--shared-settings PATH]\n";
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool groupGiven = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&](std::uint32_t& target) {
      auto text = value();
      if (!text) return false;
      char* end = nullptr;
      const auto parsed = std::strtoul(text->c_str(), &end, 0);
      if (text->empty() || *end != '\0' || parsed == 0 || parsed > 0xffffffffUL) return false;
      target = static_cast<std::uint32_t>(parsed);
      return true;
    };
    std::optional<std::string> text;
    if (arg == "--socket" && (text = value())) options.socketPath = *text;
    else if (arg == "--state-dir" && (text = value())) options.stateDirectory = *text;
    else if (arg == "--tun" && (text = value())) options.interfaceName = *text;
    else if (arg == "--group" && (text = value())) {
      options.group = *text;
      groupGiven = true;
    }
    else if (arg == "--allow-user") {
      // A user id in decimal: what `id -u` prints, with no name to look up on the I/O thread.
      text = value();
      if (!text || text->empty() || text->size() > 10 || text->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      const auto parsed = std::stoull(*text);
      if (parsed >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
      options.allowedUser = static_cast<uid_t>(parsed);
    }
    else if (arg == "--fwmark") { if (!number(options.fwmark)) return std::nullopt; }
    else if (arg == "--route-table") { if (!number(options.routeTable)) return std::nullopt; }
    else if (arg == "--log-stderr") options.logToStderr = true;
    else if (arg == "--renew-url" && (text = value())) options.renewURL = *text;
    else if (arg == "--ca-file" && (text = value())) options.caFile = *text;
    else if (arg == "--shared-settings" && (text = value())) options.sharedSettings = *text;
    else if (arg == "--renew-seconds" && (text = value())) {
      char* end = nullptr;
      options.renewSeconds = std::strtod(text->c_str(), &end);
      if (text->empty() || *end != '\0' || !(options.renewSeconds >= 0.05 && options.renewSeconds <= 86400)) return std::nullopt;
    }
    else if (arg == "--session-time-scale" && (text = value())) {
      char* end = nullptr;
      options.sessionTimeScale = std::strtod(text->c_str(), &end);
      if (text->empty() || *end != '\0' || !(options.sessionTimeScale >= 0.001 && options.sessionTimeScale <= 1000)) return std::nullopt;
    }
    else return std::nullopt;
  }
  if (!platform::validInterfaceName(options.interfaceName)) return std::nullopt;
  // One or the other: a socket given to a user is that user's alone.
  if (groupGiven && options.allowedUser) return std::nullopt;
  return options;
}

class StderrSink : public TunnelLog::SystemLogSink {
 public:
  void write(const TunnelLog::SystemLogEntry& entry) override {
    std::fprintf(stderr, "packetmoor %s %.*s\n", std::string(logLevelName(entry.level)).c_str(),
                 static_cast<int>(entry.text.size()), entry.text.data());
  }
};

bool userExists(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::optional<gid_t> groupId(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

class ProviderAdapter : public TunnelProviderPort {
 public:
  explicit ProviderAdapter(PacketTunnelProvider& provider) : provider_(provider) {}
  void startTunnel(std::uint64_t run, const nlohmann::json& configuration,
                   std::function<void(std::optional<ProviderFailure>)> completion) override {
    provider_.startTunnel(
        configuration,
        [completion = std::move(completion)](std::optional<ProviderError> error) {
          if (!error) return completion(std::nullopt);
          completion(ProviderFailure{error->domain, error->code, error->localizedDescription});
        },
        run);
  }
  void stopTunnel(int reason, std::function<void()> completion) override { provider_.stopTunnel(reason, std::move(completion)); }

 private:
  PacketTunnelProvider& provider_;
};

class DeviceAdapter : public TunnelDevicePort {
 public:
  explicit DeviceAdapter(platform::LinuxTunnelHost& host) : host_(host) {}
  std::optional<std::string> open() override { return host_.open(); }
  void close() override { host_.close(); }

 private:
  platform::LinuxTunnelHost& host_;
};

int run(const Options& options) {
  ::umask(077);
  if (options.allowedUser && !userExists(*options.allowedUser)) {
    std::cerr << "packetmoor: --allow-user " << *options.allowedUser << ": no such user\n";
    return 2;
  }
  TunnelLog::setSharedSettingsPath(options.sharedSettings);
  if (options.logToStderr) TunnelLog::setSystemLogSink(std::make_shared<StderrSink>());

  // Signals are taken by sigwait() on the main thread only; every thread started below inherits
  // the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // One I/O thread: the daemon holds a handful of sockets, and a single reactor thread spares each
  // packet the hand-offs between threads that add latency. The TUN device is read on it too, so
  // an outgoing packet is read, sealed and written to its tunnel socket in one wake-up.
  asio::io_context io{1};
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  threads.emplace_back([&io] { io.run(); });
  auto finishThreads = [&] {
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    // What the shutdown queued still runs, here: a stopped session posts the closing of its
    // connection, which would otherwise be dropped with its streams still holding it. Only
    // handlers that are ready run; nothing waits for the network.
    io.restart();
    io.poll();
  };

  platform::LinuxTunnelHostOptions hostOptions;
  hostOptions.interfaceName = options.interfaceName;
  hostOptions.fwmark = options.fwmark;
  hostOptions.routeTable = options.routeTable;
  hostOptions.warn = [](const std::string& line) { TunnelLog::error(TunnelLog::Category::daemon, line); };
  // The tunnel log has no warning level: like the missing group below, a condition of the machine
  // is an info line that says it is a warning, not an error shown red.
  hostOptions.notice = [](const std::string& line) { TunnelLog::info(TunnelLog::Category::daemon, "warning: " + line); };
  platform::LinuxTunnelHost host(hostOptions, io);

  ProviderOptions providerOptions;
  providerOptions.socketMark = static_cast<int>(options.fwmark);
  providerOptions.sessionTimeScale = options.sessionTimeScale;
  if (!options.renewURL.empty()) {
    // The renewal's HTTPS sockets carry the mark too, so they never enter the tunnel.
    providerOptions.httpClient =
        http::makeCurlHttpClient({.caFile = options.caFile, .socketMark = static_cast<int>(options.fwmark)});
    providerOptions.renewBaseURL = options.renewURL;
    providerOptions.renewInterval =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.renewSeconds * 1000));
  } else {
    TunnelLog::info(TunnelLog::Category::daemon, "no renewal address configured: the network lease is not renewed");
  }
  // The daemon's one traffic counter and rate limiter: made here, handed down to every client,
  // session and renewal, and kept until the process ends.
  PacketTunnelProvider provider(host, io, TrafficCounter::shared(), RateLimiter::shared(), providerOptions);
  ProviderAdapter providerPort(provider);
  DeviceAdapter devicePort(host);
  ProfileStore store(options.stateDirectory);
  TunnelController controller(providerPort, devicePort, [&store] { return store.load(); });
  provider.setCancelHandler([&controller](std::uint64_t run, std::optional<platform::TunnelCancelError> error) {
    controller.providerCancelled(run, std::move(error));
  });
  provider.setReassertHandler([&controller](std::uint64_t run, bool reasserting) {
    controller.providerReasserting(run, reasserting);
  });

  platform::control::ControlServerOptions serverOptions;
  serverOptions.socketPath = options.socketPath;
  if (options.allowedUser) {
    serverOptions.allowedUser = options.allowedUser;
    serverOptions.socketMode = 0600;
  } else {
    serverOptions.allowedGroup = groupId(options.group);
  }
  if (!serverOptions.allowedGroup && !serverOptions.allowedUser) {
    // Not a fault of this start: the daemon works for root, and the fix is outside it.
    TunnelLog::info(TunnelLog::Category::daemon,
                    "warning: group " + options.group + " does not exist, so only root may use the control socket; "
                    "create it (systemd-sysusers, or groupadd --system " + options.group +
                    "), add the desktop users to it and restart packetmoor");
  }
  platform::control::ControlServer server(io, serverOptions);
  installControlHandlers(
      server, controller, store,
      [&provider](auto message, auto completion) { provider.handleAppMessage(std::move(message), std::move(completion)); },
      DaemonFacts{options.interfaceName, [] { return programFileReplaced(); }});
  if (auto error = server.start()) {
    TunnelLog::error(TunnelLog::Category::daemon, "cannot serve the control socket: " + *error);
    std::cerr << "packetmoor: " << *error << "\n";
    controller.shutdown();
    finishThreads();
    return 1;
  }

  SleepWatcher sleep([&provider](bool sleeping) {
    if (sleeping) provider.sleep([] {});
    else provider.wake();
  });

  // The log level follows the shared settings file from now on, read again when it changes.
  LogLevelWatch levelWatch(io);

  TunnelLog::info(TunnelLog::Category::daemon, "packetmoor ready on " + options.socketPath);
  int received = 0;
  while (sigwait(&signals, &received) != 0 || received == SIGHUP) {
    if (received == SIGHUP) {
      applyConfiguredLevel();
      received = 0;
    }
  }
  TunnelLog::info(TunnelLog::Category::daemon, "packetmoor stopping (signal " + std::to_string(received) + ")");

  server.stop();
  controller.shutdown();
  host.close();
  finishThreads();
  return 0;
}

}  // namespace
}  // namespace veltrune::daemon

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    veltrune::daemon::usage(std::cout);
    return 0;
  }
  auto options = veltrune::daemon::parse(argc, argv);
  if (!options) {
    veltrune::daemon::usage(std::cerr);
    return 2;
  }
  return veltrune::daemon::run(*options);
}
