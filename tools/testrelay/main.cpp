// testrelay: the relay side of the tunnel protocol on one machine.
//
//   testrelay [--listen ADDRESS] [--port PORT] [--key-file PATH] [--echo] [--log-packets]
//             [--time-scale X] [--no-heartbeats] [--wrong-key] [--split] [--coalesce]
//             [--route CIDR=ADDRESS]... [--damage-tcp N]
//
// The key text comes from --key-file or the environment variable VELTRUNE_RELAY_KEY, never from
// the command line (any user can read a process's arguments). Logs go to standard error and never
// contain the key; --log-packets adds one line per packet (sender, destination, outcome).
// --time-scale multiplies the heartbeat and dead-peer timing, to match a daemon whose session
// timing is scaled the same way (otherwise it takes the relay's silence for a dead peer). Runs
// until SIGINT or SIGTERM. --route sends packets for a subnet to the client at ADDRESS (a site
// behind that member); --damage-tcp N damages TCP data on the way (TestRelay.h, damageEvery).

#include <arpa/inet.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Shared/BrokenPipe.h"
#include "Shared/TunnelLog.h"
#include "tools/testrelay/TestRelay.h"

namespace {

class StderrSink final : public veltrune::TunnelLog::SystemLogSink {
 public:
  void write(const veltrune::TunnelLog::SystemLogEntry& entry) override {
    std::fprintf(stderr, "testrelay: %.*s\n", static_cast<int>(entry.text.size()), entry.text.data());
  }
};

void usage() {
  std::fprintf(stderr,
               "usage: testrelay [--listen ADDRESS] [--port PORT] [--key-file PATH] [--echo] [--log-packets]\n"
               "                 [--time-scale X] [--no-heartbeats] [--wrong-key] [--split] [--coalesce]\n"
               "                 [--route CIDR=ADDRESS]... [--damage-tcp N]\n"
               "The key text is read from --key-file or from VELTRUNE_RELAY_KEY.\n");
}

// "10.203.0.0/24=10.66.0.3": a subnet and the virtual address of the client behind which it lies.
bool parseRoute(const std::string& text, veltrune::testrelay::RelayOptions::Route& route) {
  const auto slash = text.find('/'), equals = text.find('=');
  if (slash == std::string::npos || equals == std::string::npos || equals < slash) return false;
  in_addr network{}, via{};
  const std::string prefix = text.substr(slash + 1, equals - slash - 1);
  if (::inet_pton(AF_INET, text.substr(0, slash).c_str(), &network) != 1 ||
      ::inet_pton(AF_INET, text.substr(equals + 1).c_str(), &via) != 1 || prefix.empty() || prefix.size() > 2 ||
      prefix.find_first_not_of("0123456789") != std::string::npos || std::stoi(prefix) > 32)
    return false;
  route.network = ntohl(network.s_addr);
  route.prefix = std::stoi(prefix);
  route.via = text.substr(equals + 1);
  return true;
}

bool readKeyFile(const std::string& path, std::string& key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "testrelay: cannot read the key file: %s\n", std::strerror(errno));
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr, "testrelay: warning: the key file can be read by other users\n");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  key = buffer.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return in.good() || in.eof();
}

}  // namespace

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();
  veltrune::testrelay::RelayOptions options;
  options.port = 7000;
  std::string keyFile;
  bool noHeartbeats = false, wrongKey = false, split = false, coalesce = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--listen" && value(text)) {
      options.address = text;
    } else if (arg == "--port" && value(text)) {
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        usage();
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--key-file" && value(text)) {
      keyFile = text;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--time-scale" && value(text)) {
      char* end = nullptr;
      const double scale = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(scale >= 0.001 && scale <= 1000)) {
        usage();
        return 2;
      }
      options.multiplexer = options.multiplexer.scaled(scale);
    } else if (arg == "--log-packets") {
      options.logPackets = true;
    } else if (arg == "--no-heartbeats") {
      noHeartbeats = true;
    } else if (arg == "--wrong-key") {
      wrongKey = true;
    } else if (arg == "--split") {
      split = true;
    } else if (arg == "--coalesce") {
      coalesce = true;
    } else if (arg == "--route" && value(text)) {
      veltrune::testrelay::RelayOptions::Route route;
      if (!parseRoute(text, route)) {
        usage();
        return 2;
      }
      options.routes.push_back(route);
    } else if (arg == "--damage-tcp" && value(text)) {
      char* end = nullptr;
      const long every = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || every < 1 || every > 1000000) {
        usage();
        return 2;
      }
      options.damageEvery = static_cast<std::size_t>(every);
    } else {
      usage();
      return 2;
    }
  }
  if (!keyFile.empty()) {
    if (!readKeyFile(keyFile, options.keyText)) return 1;
  } else if (const char* env = std::getenv("VELTRUNE_RELAY_KEY")) {
    options.keyText = env;
  }
  if (options.keyText.empty()) {
    std::fprintf(stderr, "testrelay: no key text (use --key-file or VELTRUNE_RELAY_KEY)\n");
    return 2;
  }

  veltrune::TunnelLog::setSystemLogSink(std::make_shared<StderrSink>());

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the relay thread starts

  veltrune::testrelay::TestRelay relay(options);
  if (const std::error_code ec = relay.start()) {
    std::fprintf(stderr, "testrelay: cannot listen: %s\n", ec.message().c_str());
    return 1;
  }
  relay.setHeartbeatsStopped(noHeartbeats);
  relay.setWrongKey(wrongKey);
  relay.setSplitFrames(split);
  relay.setCoalesceFrames(coalesce);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "testrelay: stopping\n");
  relay.stop();
  return 0;
}
