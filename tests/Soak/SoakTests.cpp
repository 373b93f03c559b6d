// Soak: the program (SoakMember, on its own Xvfb, signed in from its login cache) and packetmoor
// carry a TCP stream to the other member while, cycle after cycle, the management service's
// primary address fails (its listener closed, or its connections reset) and the relay is killed
// and started again. The tunnel must come back after every restart with the stream intact, the
// program must reach the fallback address, the program's and the daemon's memory and descriptors
// must stay flat after a warm-up cycle, and nothing the run wrote may hold a secret of the run
// where others can read it (logs and output: nowhere).
//
// VELTRUNE_SOAK_CYCLES (default 3) sets the number of measured cycles; a manual run may raise it.
// Testbed: tests/E2E/NetworkTestbed.h (member B is 10.66.0.3).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <random>
#include <set>

#include "App/Core/ApiClient.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Keychain/FileKeychain.h"
#include "Records/JsonDecode.h"
#include "tests/E2E/NetworkTestbed.h"
#include "tests/HostMedia/Xvfb.h"

namespace veltrune::e2e {
namespace {

using namespace std::chrono_literals;
using platform::control::ControlClient;
using platform::control::TunnelStatus;
using Clock = std::chrono::steady_clock;
using veltrune::testing::mustHappenWithin;
using veltrune::testing::waitUntil;

constexpr const char* kMemberB = "10.66.0.3";
constexpr std::uint16_t kStreamPort = 5201;  // inside member B's namespace only

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

// What the soak watches of a process: resident memory and open descriptors, from /proc.
struct Figures {
  long rssKiB = -1;
  long fds = -1;
};

Figures figuresOf(pid_t pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  std::error_code error;
  f.fds = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++f.fds;
  if (error) f.fds = -1;
  return f;
}

// What each open descriptor of `pid` points at ("socket:[123]" names the kind, not the socket).
std::multiset<std::string> descriptorKinds(pid_t pid) {
  std::multiset<std::string> kinds;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    auto target = std::filesystem::read_symlink(it->path(), error).string();
    if (error) continue;
    if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
    kinds.insert(target);
  }
  return kinds;
}

std::string grownKinds(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::vector<std::string> grown;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(grown));
  std::string text;
  for (const auto& kind : grown) text += (text.empty() ? "" : ", ") + kind;
  return text.empty() ? "nothing new" : text;
}

std::string describe(const Figures& f) { return fmt::format("RSS {:.1f} MiB, {} fds", f.rssKiB / 1024.0, f.fds); }

// The stream's bytes: a pattern that a lost, doubled or reordered segment breaks.
inline std::uint8_t streamByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % 251); }

// A TCP stream from A's namespace (the calling thread's) to member B, paced, in one connection
// that must live through every relay restart; B's side checks every byte.
class Stream {
 public:
  Stream(const std::string& namespaceB, std::uint64_t bytesPerSecond) : rate_(bytesPerSecond) {
    auto ready = listening_.get_future();
    sink_ = std::thread([this, namespaceB] { receive(namespaceB); });
    if (!ready.get()) throw std::runtime_error("member B cannot listen for the stream");
    source_ = std::thread([this] { send(); });
  }
  ~Stream() { stop(); }

  void stop() {
    stopping_ = true;
    if (source_.joinable()) source_.join();
    if (sink_.joinable()) sink_.join();
  }

  std::uint64_t received() const { return received_; }
  std::uint64_t sent() const { return sent_; }
  int connections() const { return connections_; }
  bool corrupt() const { return corrupt_; }
  const std::string& error() const { return error_; }  // read after stop()

 private:
  void receive(const std::string& ns) {
    const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool inB = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    const int server = inB ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kStreamPort);
    ::inet_pton(AF_INET, kMemberB, &address.sin_addr);
    const int one = 1;
    if (server >= 0) ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = server >= 0 && ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(server, 4) == 0;
    listening_.set_value(ok);
    if (!ok) {
      if (server >= 0) ::close(server);
      return;
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    int connection = -1;
    std::uint64_t offset = 0;
    while (!stopping_) {
      pollfd p{connection >= 0 ? connection : server, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (connection < 0) {
        connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ++connections_, offset = 0;
        continue;
      }
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ::close(connection);
        connection = -1;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[static_cast<std::size_t>(i)] != streamByte(offset + static_cast<std::uint64_t>(i))) corrupt_ = true;
      offset += static_cast<std::uint64_t>(n);
      received_ += static_cast<std::uint64_t>(n);
    }
    if (connection >= 0) ::close(connection);
    ::close(server);
  }

  void send() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kStreamPort);
    ::inet_pton(AF_INET, kMemberB, &address.sin_addr);
    const timeval wait{0, 200'000};  // so a stalled send notices the end of the run
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error_ = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return;
    }
    std::vector<std::uint8_t> chunk(16 * 1024);
    const auto start = Clock::now();
    std::uint64_t offset = 0;
    while (!stopping_) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(offset) / static_cast<double>(rate_)));
      if (Clock::now() < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), 50ms));
        continue;
      }
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = streamByte(offset + i);
      std::size_t done = 0;
      while (done < chunk.size() && !stopping_) {
        const ssize_t n = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          sent_ += static_cast<std::uint64_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          continue;
        } else {
          error_ = std::string("send: ") + std::strerror(errno);
          ::close(fd);
          return;
        }
      }
      offset += done;
    }
    ::close(fd);
  }

  const std::uint64_t rate_;
  std::atomic<bool> stopping_{false}, corrupt_{false};
  std::atomic<std::uint64_t> received_{0}, sent_{0};
  std::atomic<int> connections_{0};
  std::string error_;
  std::promise<bool> listening_;
  std::thread sink_, source_;
};

// The program's own folders (home, settings, data, runtime) and its output, for one run.
struct MemberHome {
  MemberHome() {
    char pattern[] = "/tmp/soak-member-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "run"}) {
      std::filesystem::create_directories(root / sub);
      std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
    }
  }
  ~MemberHome() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  std::filesystem::path config() const { return root / "config"; }
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path output() const { return root / "member.log"; }
};

// One secret of the run: what it is (the only thing ever printed) and its text. A number (the
// PIN) counts only where no digit stands beside it, so a port or a byte count that happens to
// contain its six digits is no finding.
struct Secret {
  std::string kind;
  std::string text;
  bool number = false;
};

bool holds(const std::string& text, const Secret& secret) {
  if (secret.text.empty()) return false;
  const auto digit = [&](std::size_t at) { return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); };
  for (auto at = text.find(secret.text); at != std::string::npos; at = text.find(secret.text, at + 1))
    if (!secret.number || ((at == 0 || !digit(at - 1)) && !digit(at + secret.text.size()))) return true;
  return false;
}

// Where a secret of the run was found, by file, with whether others may read the file.
struct Finding {
  std::string file;
  std::string kind;
  bool privateFile;
};

std::vector<Finding> findSecrets(const std::vector<std::filesystem::path>& roots, const std::vector<Secret>& secrets) {
  std::vector<Finding> found;
  for (const auto& root : roots) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file()) continue;
      const auto text = readFile(it->path());
      struct stat info {};
      const bool privateFile = ::stat(it->path().c_str(), &info) == 0 && (info.st_mode & 077) == 0;
      for (const auto& secret : secrets)
        if (holds(text, secret))
          found.push_back({it->path().string(), secret.kind, privateFile});
    }
  }
  return found;
}

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    auto missing = NetworkTestbed::missingPrerequisite();
    if (missing.empty() && std::system("command -v Xvfb >/dev/null 2>&1") != 0) missing = "Xvfb is missing";
    if (!missing.empty()) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "soak test cannot run in CI: " << missing;
      GTEST_SKIP() << "soak test skipped: " << missing;
    }
    // The X server starts in the machine's own network namespace: its abstract socket lives in the
    // namespace it starts in, so one started inside A would not see (and would take over the
    // socket file of) a display that another test's Xvfb already holds.
    xvfb = std::make_unique<test::Xvfb>("1024x768x24");
    ASSERT_FALSE(xvfb->name().empty()) << "Xvfb did not start";
    bed = std::make_unique<NetworkTestbed>();  // this thread now lives in A's namespace
    // Daemon A renews its lease with the fallback address, often, so renewal runs all along.
    bed->daemonAOptions = {"--renew-url", bed->api->fallbackUrl(), "--ca-file", bed->api->caFile(), "--renew-seconds", "3"};
    bed->restartDaemonA();
  }

  void TearDown() override {
    if (member > 0) finish(member, SIGKILL);
    if (HasFailure() && bed) std::cerr << bed->logs() << "---- member\n" << readFile(home.output()) << "\n";
    xvfb.reset();
    bed.reset();
  }

  // Signs in once as the test (the seed account) and leaves the login where the program restores
  // it at start; sets a fixed remote-desktop PIN, so the host runs with a known secret.
  void prepareMember() {
    // A password of this run only (the seed one is also the demo organisation's id).
    std::mt19937 random(std::random_device{}());
    password = fmt::format("soak-{:08x}{:08x}", random(), random());
    auto accounts = bed->api->admin("GET", "/state").at("accounts");
    for (auto& account : accounts)
      if (account.at("email") == bed->api->email()) account["password"] = password;
    bed->api->patchState({{"accounts", accounts}});

    http::HttpOptions httpOptions;
    httpOptions.caFile = bed->api->caFile();
    api::APIClientOptions options;
    options.http = http::makeCurlHttpClient(httpOptions);
    options.deviceIdentifier = [] { return std::string("soak-setup"); };
    options.diagnostics = [](const std::string&) {};
    api::APIClient client({bed->api->primaryUrl()}, std::move(options));
    std::optional<api::ApiResult<LoginData>> reply;
    client.login(bed->api->email(), password, "", 3, [&](api::ApiResult<LoginData> result) { reply = std::move(result); });
    ASSERT_TRUE(veltrune::testing::processEventsUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->ok());
    login = reply->value();
    keychain::FileKeychain keys(home.data() / "veltrune" / "keychain");
    ASSERT_TRUE(keys.write(*codec::encodeText(login), keychain::kLoginCacheAccount));
    pin = fmt::format("{:06}", std::uniform_int_distribution<int>(0, 999999)(random));
    ASSERT_TRUE(keys.write(pin, keychain::kRemoteDesktopPinAccount));
    writeFile(home.config() / "veltrune" / "veltrune.ini", "[General]\nRemoteDesktopEnabled=true\nRemoteDesktopPinFixed=true\n",
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const nlohmann::json config = {{"apiURLs", {bed->api->primaryUrl(), bed->api->fallbackUrl()}},
                                   {"caFile", bed->api->caFile()},
                                   {"appKey", bed->api->appKey()}};
    writeFile(home.config() / "veltrune" / "api.json", config.dump(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Starts the program in A's namespace with an environment of its own only.
  void startMember() {
    const auto r = home.root.string();
    member = spawn(bed->nsA,
                   {"env", "-i", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + r + "/home", "XDG_CONFIG_HOME=" + r + "/config",
                    "XDG_DATA_HOME=" + r + "/data", "XDG_CACHE_HOME=" + r + "/cache", "XDG_RUNTIME_DIR=" + r + "/run",
                    "DISPLAY=" + xvfb->name(), "QT_QPA_PLATFORM=xcb", "VELTRUNE_KEYCHAIN=file",
                    // No session bus: with a display and none named, libdbus would start one through X11
                    // that reads the machine's service folders and outlives the test.
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/veltrune-tests-have-no-session-bus",
                    "VELTRUNE_API_CONFIG=" + r + "/config/veltrune/api.json", "VELTRUNE_CONTROL_SOCKET=" + bed->dir + "/a.sock",
                    "VELTRUNE_SOAK_REFRESH_MS=1500", SOAK_MEMBER_PATH},
                   home.output().string());
  }

  // Every Authorization value that reached the test API, then a clear log.
  void collectTokens() {
    for (const auto& request : bed->api->requests())
      for (const auto& header : request["headers"])
        if (header.size() == 2 && QString::fromStdString(header[0].get<std::string>()).compare(QLatin1String("authorization"), Qt::CaseInsensitive) == 0) tokens.insert(header[1].get<std::string>());
  }

  // Requests for `path` that the fallback listener answered since the last clear.
  int fallbackRequests(const char* path) {
    int count = 0;
    for (const auto& request : bed->api->requests())
      if (request["listener"] == "fallback" && request["path"] == path) ++count;
    return count;
  }

  // One cycle: the primary address fails (closed on even cycles, resetting connections on odd
  // ones), the relay dies and comes back; the stream must move again and the program must have
  // reached the fallback. Returns the seconds the stream took to move again after the restart.
  double cycle(int index, Stream& stream) {
    collectTokens();
    bed->api->clearRequests();
    const bool closeListener = index % 2 == 0;
    if (closeListener) bed->api->setListenerUp("primary", false);
    else bed->api->addFault({{"path", "*"}, {"listener", "primary"}, {"action", "reset"}});
    std::this_thread::sleep_for(2s);

    bed->stopRelay(SIGKILL);
    std::this_thread::sleep_for(2s);
    bed->startRelay();
    const auto restarted = Clock::now();
    const auto mark = stream.received();
    const bool moved = waitUntil([&] { return stream.received() > mark + 256 * 1024; }, 2 * mustHappenWithin());
    const double recovery = secondsSince(restarted);
    EXPECT_TRUE(moved) << "cycle " << index << ": the stream did not move again after the relay restart";
    EXPECT_TRUE(waitUntil([] { return NetworkTestbed::ping(kMemberB); }))
        << "cycle " << index << ": no ping to member B after the relay restart";
    EXPECT_TRUE(waitUntil([&] { return fallbackRequests("/api/v1/tunnel/fernlace/user/peers") > 0; }))
        << "cycle " << index << ": the program never reached the fallback address";
    EXPECT_TRUE(waitUntil([&] { return fallbackRequests("/api/v1/tunnel/fernlace/network/renew") > 0; }))
        << "cycle " << index << ": the daemon renewed no lease";

    if (closeListener) bed->api->setListenerUp("primary", true);
    else bed->api->clearFaults();
    std::this_thread::sleep_for(2s);  // back on the primary; the stream runs on
    return recovery;
  }

  std::unique_ptr<NetworkTestbed> bed;
  std::unique_ptr<test::Xvfb> xvfb;
  MemberHome home;
  LoginData login;
  std::string password, pin;
  std::set<std::string> tokens;
  pid_t member = -1;
};

TEST_F(Soak, TunnelRecoversMemoryAndDescriptorsStayFlatAndNoSecretLeaks) {
  const int cycles = envInt("VELTRUNE_SOAK_CYCLES", 3);
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(prepareMember());
  startMember();

  // Signed in from the cache, the program connects by itself through daemon A.
  ControlClient control(bed->dir + "/a.sock", mustHappenWithin());
  ASSERT_EQ(control.connect(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return control.status().value == TunnelStatus::connected; }, 2 * mustHappenWithin()))
      << "the program did not connect";
  ASSERT_TRUE(waitUntil([] { return NetworkTestbed::ping(kMemberB); })) << "no traffic to member B";
  const pid_t daemon = bed->daemonAPid();

  Stream stream(bed->nsB, 2 * 1024 * 1024);
  ASSERT_TRUE(waitUntil([&] { return stream.received() > 512 * 1024; })) << "the stream does not flow";

  // The warm-up cycle fills what the program and the daemon keep for the run (connections,
  // caches, pools); the baseline is taken after it, at the same point of the cycle as the end.
  std::vector<double> recoveries{cycle(0, stream)};
  const Figures programBefore = figuresOf(member), daemonBefore = figuresOf(daemon);
  const auto programKinds = descriptorKinds(member), daemonKinds = descriptorKinds(daemon);
  std::printf("soak: baseline after warm-up: veltrune %s; packetmoor %s\n", describe(programBefore).c_str(),
              describe(daemonBefore).c_str());
  std::fflush(stdout);
  for (int i = 1; i <= cycles && !HasFailure(); ++i) {
    recoveries.push_back(cycle(i, stream));
    const Figures p = figuresOf(member), d = figuresOf(daemon);
    std::printf("soak: cycle %d/%d: stream %.1f MiB, back %.1f s after the relay restart; veltrune %s; packetmoor %s\n", i,
                cycles, stream.received() / 1048576.0, recoveries.back(), describe(p).c_str(), describe(d).c_str());
    std::fflush(stdout);  // a long run shows its progress as it goes
  }
  const Figures programAfter = figuresOf(member), daemonAfter = figuresOf(daemon);
  std::printf("soak: descriptors opened since the baseline: veltrune %s; packetmoor %s\n",
              grownKinds(programKinds, descriptorKinds(member)).c_str(), grownKinds(daemonKinds, descriptorKinds(daemon)).c_str());
  stream.stop();
  collectTokens();
  std::printf("soak: %zu cycles in %.0f s; stream %.1f MiB sent, %.1f MiB checked; veltrune %s -> %s; packetmoor %s -> %s\n",
              recoveries.size(), secondsSince(started), stream.sent() / 1048576.0, stream.received() / 1048576.0,
              describe(programBefore).c_str(), describe(programAfter).c_str(), describe(daemonBefore).c_str(),
              describe(daemonAfter).c_str());
  std::fflush(stdout);

  EXPECT_FALSE(stream.corrupt()) << "the stream's bytes came out changed";
  EXPECT_EQ(stream.connections(), 1) << "the stream's connection did not live through the restarts";
  EXPECT_TRUE(stream.error().empty()) << stream.error();
  EXPECT_EQ(control.status().value, TunnelStatus::connected);

  // Flat: a slow leak of a few KiB a cycle fits the slack of a short run; a longer run
  // (VELTRUNE_SOAK_CYCLES) narrows what can hide in it.
  auto expectFlat = [](const char* who, const Figures& before, const Figures& after, long slackKiB, long slackFds) {
    ASSERT_GT(before.rssKiB, 0) << who;
    ASSERT_GT(after.rssKiB, 0) << who << " is gone";
    EXPECT_LE(after.rssKiB, before.rssKiB + std::max(slackKiB, before.rssKiB / 10))
        << who << " memory grew: " << describe(before) << " -> " << describe(after);
    EXPECT_LE(after.fds, before.fds + slackFds) << who << " descriptors grew: " << describe(before) << " -> " << describe(after);
  };
  expectFlat("veltrune", programBefore, programAfter, 8 * 1024, 4);
  expectFlat("packetmoor", daemonBefore, daemonAfter, 4 * 1024, 2);

  // The program quits as on SIGTERM from the session; then everything the run wrote is read.
  EXPECT_EQ(finish(member, SIGTERM), 0) << "the program did not quit cleanly";
  member = -1;
  tokens.insert(login.token.token);
  std::vector<Secret> secrets = {{"password", password},
                                 {"password digest", sha512Hex(password)},
                                 {"relay key", NetworkTestbed::kRelayKey},
                                 {"remote-desktop PIN", pin, true},
                                 {"app key", bed->api->appKey()}};
  for (const auto& token : tokens) secrets.push_back({"token", token});
  const auto found = findSecrets({bed->dir, home.root}, secrets);
  std::map<std::string, std::string> held;  // file -> kinds, for the figures
  for (const auto& f : found) {
    const auto name = std::filesystem::path(f.file).filename().string();
    const bool log = name.ends_with(".log");
    EXPECT_TRUE(f.privateFile && !log) << f.file << " holds the " << f.kind << (log ? " in a log" : " and others may read it");
    if (f.privateFile && !log) held[f.file] += (held[f.file].empty() ? "" : ", ") + f.kind;
  }
  for (const auto& [file, kinds] : held) std::printf("soak: %s (mode 0600) holds: %s\n", file.c_str(), kinds.c_str());
  EXPECT_GE(tokens.size(), 1u);
}

}  // namespace
}  // namespace veltrune::e2e
