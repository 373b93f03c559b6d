// The network model against the HTTPS test API, loopback listeners as access nodes and members,
// and the in-memory profile control.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>

#include "App/Network/FakeProfileControl.h"
#include "App/Network/FakeServiceManager.h"
#include "App/Network/NetworkModel.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "App/Network/TunnelLogLevelWatch.h"
#include "Platform/Http/HttpClient.h"
#include "tests/Network/QtTestSupport.h"
#include "tests/Support/HeldPort.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune::network {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::processEventsFor;
using veltrune::testing::processPostedInTurn;
using veltrune::testing::heldPort;
using veltrune::testing::processEventsUntil;
namespace control = platform::control;

const std::string kDeviceId = "7A1B2C3D-0000-4000-8000-00000000CAFE";

class NetworkModelTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    veltrune::testing::ensureQtApplication();
    server = new testapi::TestApiProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    http::HttpOptions httpOptions;
    httpOptions.caFile = server->caFile();
    api::APIClientOptions options;
    options.http = http::makeCurlHttpClient(httpOptions);
    options.deviceIdentifier = [] { return kDeviceId; };
    options.retryDelay = 10ms;
    options.diagnostics = [](const std::string&) {};
    api = std::make_unique<api::APIClient>(std::vector<std::string>{server->primaryUrl(), server->fallbackUrl()},
                                           std::move(options));
    server->clearFaults();
    server->clearRequests();
    login();
    timings.tick = 50ms;
    timings.disconnectDeadline = 400ms;
    timings.pollInterval = 20ms;
    timings.nodeSwitchDeadline = 400ms;
    timings.autoConnectDelays = {60ms, 60ms, 60ms, 60ms, 60ms, 60ms, 60ms};
    timings.probeTimeout = 1.0;
    // Ports of the member probes: listeners of this test, never the product's fixed ports.
    timings.remoteDesktopPort = listen("127.0.0.1");
    timings.fileSharePort = heldPort();
    timings.siteProbePort = listen("127.0.0.1");
  }
  void TearDown() override {
    model.reset();
    api.reset();
  }

  void login() { api->setAuthToken(Token{1, 1001, server->issueToken(), 0}); }

  // A management service on a closed loopback port: every request fails at once. Auto-connect
  // tests use it because a try must have ended before the next (or isBusy makes it a no-op),
  // whatever the load on the machine.
  void useUnreachableService() {
    api::APIClientOptions options;
    options.http = http::makeCurlHttpClient({});
    options.retryDelay = 1ms;
    options.diagnostics = [](const std::string&) {};
    api = std::make_unique<api::APIClient>(std::vector<std::string>{"https://127.0.0.1:" + std::to_string(heldPort())},
                                           std::move(options));
    api->setAuthToken(Token{1, 1001, "token", 0});
  }

  NetworkServices services() {
    NetworkServices s;
    s.api = api.get();
    s.profiles = &profiles;
    s.prober = &prober;
    s.log = [this](StoreLevel level, const std::string& text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, text);
    };
    s.appendTunnelRecord = [this](StoreLevel level, const std::string& text, double t) {
      records.push_back({level, text, t});
    };
    s.deviceName = [] { return std::string("test-host"); };
    s.deviceUUID = [] { return kDeviceId; };
    s.platformDisplayName = [](const std::string& p) { return p; };
    s.tunnelLogLevel = [this] { return level; };
    s.monotonicClock = [this] {
      ++clockReads;
      return std::chrono::steady_clock::now() + skew;
    };
    if (fakePauses) {
      s.autoConnectPause = [this](std::chrono::milliseconds delay, std::function<void()> elapsed) {
        pauses.push_back({delay, std::move(elapsed)});
      };
    }
    return s;
  }

  // Runs the event loop until `ticks` more ticks of a connected model have come: each reads the
  // monotonic clock (other reads only make the wait shorter, never the check weaker than a tick).
  ::testing::AssertionResult waitTicks(int ticks) {
    const int from = clockReads;
    if (processEventsUntil([&] { return clockReads >= from + ticks; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the model did not tick";
  }

  // Ends the oldest pause of the automatic connect that the test's clock holds.
  void endPause() {
    ASSERT_FALSE(pauses.empty());
    auto elapsed = std::move(pauses.front().elapsed);
    pauses.pop_front();
    elapsed();
  }
  NetworkModel& makeModel() {
    model = std::make_unique<NetworkModel>(services(), timings);
    model->setTunnelLogsWanted(true);  // the logs page is shown (tests that need it closed say so)
    return *model;
  }

  quint16 listen(const char* address, quint16 port = 0) {
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QString::fromLatin1(address)), port)) return 0;
    auto* raw = server.get();
    QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
      while (auto* socket = raw->nextPendingConnection()) socket->deleteLater();
    });
    const auto bound = raw->serverPort();
    listeners.push_back(std::move(server));
    return bound;
  }
  static nlohmann::json node(int id, const std::string& ip, int port, const std::string& name) {
    return {{"id", id},     {"created_at", 1}, {"updated_at", 1}, {"deleted_at", nullptr}, {"protocol", "tcp"},
            {"ip", ip},     {"port", port},    {"cipher", "key-" + name}, {"edge_id", 0}, {"name", name}};
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.second == text; });
  }
  bool loggedMatching(const std::regex& pattern) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return std::regex_match(line.second, pattern); });
  }
  int countLogged(const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.second == text; }));
  }
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& request : server->requests()) n += request["path"] == path;
    return n;
  }

  static testapi::TestApiProcess* server;
  std::unique_ptr<api::APIClient> api;
  FakeProfileControl profiles;
  TcpProber prober;
  NetworkTimings timings;
  std::unique_ptr<NetworkModel> model;
  std::vector<std::unique_ptr<QTcpServer>> listeners;
  std::mutex mutex;
  std::vector<std::pair<StoreLevel, std::string>> lines;
  struct Record {
    StoreLevel level;
    std::string message;
    double t;
  };
  std::vector<Record> records;
  LogLevel level = LogLevel::info;
  std::chrono::steady_clock::duration skew{};
  int clockReads = 0;
  // With fakePauses set before makeModel(), the automatic connect's pauses wait in `pauses` until
  // the test ends them (endPause()): its schedule is judged on the test's clock.
  bool fakePauses = false;
  struct Pause {
    std::chrono::milliseconds delay;
    std::function<void()> elapsed;
  };
  std::deque<Pause> pauses;
};

testapi::TestApiProcess* NetworkModelTest::server = nullptr;

const char* const kNodesPath = "/api/v2/tunnel/fernlace/network/";
const char* const kPeersPath = "/api/v1/tunnel/fernlace/user/peers";
const char* const kAcquirePath = "/api/v1/tunnel/fernlace/network/acquire";

TEST_F(NetworkModelTest, StatusTransitionsResetTheRunButNotTheLogCursor) {
  auto& m = makeModel();
  processPostedInTurn();
  EXPECT_EQ(m.status(), TunnelStatus::invalid);  // no profile saved: not configured
  profiles.setStatus(TunnelStatus::connecting);
  EXPECT_FALSE(m.connectedAt());
  profiles.setStatus(TunnelStatus::connected);
  ASSERT_TRUE(m.connectedAt());
  const auto firstConnectedAt = *m.connectedAt();
  profiles.setStatus(TunnelStatus::reasserting);
  profiles.setStatus(TunnelStatus::connected);
  EXPECT_EQ(*m.connectedAt(), firstConnectedAt);  // reasserting keeps the online time
  EXPECT_EQ(countLogged("隧道状态变为 已连接"), 2);

  profiles.messageHandler = [](const QByteArray& message, std::optional<ProfileError>&) -> std::optional<QByteArray> {
    if (message == "stats") return QByteArray(R"({"upload":10,"download":20})");
    if (message == "logs:0") return QByteArray(R"([{"s":4,"t":1.5,"l":1,"m":"a"}])");
    return std::nullopt;
  };
  profiles.savedProfile = control::TunnelProfile{};
  profiles.savedProfile->providerConfiguration = {{"internalIP", "10.77.0.9"}};
  ASSERT_TRUE(processEventsUntil([&] { return m.uploadBytes() == 10 && m.lastTunnelLogSeq() == 4 && m.pushedLogLevel(); }));
  EXPECT_EQ(m.overlayAddress(), QString("10.77.0.9"));  // recovered from the profile

  profiles.setStatus(TunnelStatus::disconnected);
  EXPECT_FALSE(m.connectedAt());
  EXPECT_EQ(m.onlineDurationText(), "--:--:--");
  EXPECT_EQ(m.uploadBytes(), 0u);
  EXPECT_EQ(m.downloadBytes(), 0u);
  EXPECT_FALSE(m.overlayAddress());
  EXPECT_FALSE(m.pushedLogLevel());
  EXPECT_EQ(m.lastTunnelLogSeq(), 4u);  // the daemon lives on: its records are not read again
  const auto before = lines.size();
  profiles.setStatus(TunnelStatus::disconnected);  // a repeated status changes and logs nothing
  EXPECT_EQ(lines.size(), before);
}

TEST_F(NetworkModelTest, OnlineTimeRunsOnTheMonotonicClock) {
  auto& m = makeModel();
  profiles.setStatus(TunnelStatus::connected);
  m.tick();
  EXPECT_EQ(m.onlineDurationText(), "00:00:00");
  skew = std::chrono::hours(100) + std::chrono::seconds(61);
  m.tick();
  EXPECT_EQ(m.onlineDurationText(), "100:01:01");
}

TEST_F(NetworkModelTest, DisconnectCheckReportsATunnelThatStaysUp) {
  profiles.savedProfile = control::TunnelProfile{};
  auto& m = makeModel();
  profiles.setStatus(TunnelStatus::connected);
  profiles.stopDisconnects = false;
  m.disconnect();
  EXPECT_TRUE(m.isBusy());
  EXPECT_EQ(m.statusText(), "断开中");
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); }));
  EXPECT_EQ(m.networkErrorMessage(), QString("断开组网没有生效，隧道仍是已连接状态。"));
  EXPECT_TRUE(logged("断开组网没有生效，隧道仍是已连接状态。"));

  profiles.stopDisconnects = true;
  m.disconnect();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); }));
  EXPECT_EQ(m.status(), TunnelStatus::disconnected);
}

TEST_F(NetworkModelTest, ConnectRoadPicksTheFastestNodeWithTiesToTheLowerId) {
  const auto a = listen("127.0.0.1");
  const auto b = listen("127.0.0.1");
  server->patchState({{"nodes",
                       {node(9, "127.0.0.1", a, "nine"), node(4, "127.0.0.1", b, "four"), node(2, "", 80, "no-address"),
                        node(7, "127.0.0.1", heldPort(), "refusing")}},
                      {"nodeType", 2},
                      {"direct", {{"192.168.60.0/24", node(30, "127.0.0.30", 5000, "gw")}}}});
  auto& m = makeModel();
  m.connect();
  EXPECT_TRUE(m.isBusy());
  EXPECT_EQ(m.statusText(), "连接中");
  ASSERT_TRUE(processEventsUntil([&] { return m.status() == TunnelStatus::connected && !m.isBusy(); }));
  // Loopback answers within the same millisecond, so the tie goes to the lower id.
  ASSERT_TRUE(m.selectedNode());
  EXPECT_EQ(m.selectedNode()->id, 4);
  EXPECT_EQ(m.nodeName(), QString("four"));
  EXPECT_EQ(m.nodeTypeText(), "付费");
  EXPECT_EQ(m.currentNodeType(), 2);
  ASSERT_TRUE(profiles.savedProfile);
  const auto& configuration = profiles.savedProfile->providerConfiguration;
  EXPECT_EQ(configuration.size(), 14u);
  EXPECT_EQ(configuration["serverIP"], "127.0.0.1");
  EXPECT_EQ(configuration["serverPort"], b);
  EXPECT_EQ(configuration["identity"], api->authToken()->token);
  EXPECT_EQ(configuration["cipher"], "key-four");
  EXPECT_EQ(configuration["nodeName"], "four");
  EXPECT_EQ(configuration["did"], kDeviceId);
  EXPECT_EQ(configuration["clusterID"], 7);
  EXPECT_EQ(configuration["gw"], "10.77.0.1");
  EXPECT_EQ(configuration["internalMask"], 24);
  EXPECT_EQ(configuration["routes"], R"(["10.77.0.0/24"])");
  EXPECT_NE(configuration["teamDNS"].get<std::string>().find("corp.veltrune.test"), std::string::npos);
  EXPECT_NE(configuration["direct"].get<std::string>().find("192.168.60.0/24"), std::string::npos);
  EXPECT_FALSE(configuration["uniqId"].get<std::string>().empty());
  EXPECT_EQ(m.overlayAddress(), QString::fromStdString(configuration["internalIP"].get<std::string>()));
  EXPECT_EQ(profiles.savedProfile->serverAddress, "127.0.0.1");
  // A loaded machine may measure a few milliseconds even on loopback.
  EXPECT_TRUE(loggedMatching(std::regex("节点 four 延迟最低（[0-9]+ms），选它")));
  EXPECT_EQ(m.statusText(), "已连接");
  EXPECT_FALSE(m.networkErrorMessage());
}

TEST_F(NetworkModelTest, ConnectRoadFailureTexts) {
  struct Case {
    std::function<void(NetworkModelTest&)> arrange;
    std::string text;  // the sentence, or its start where the API client's description follows
  };
  const std::vector<Case> cases = {
      {[](NetworkModelTest& t) { t.server->addFault({{"path", kNodesPath}, {"json", {{"code", 500123}, {"message", "炸了"}, {"data", nullptr}}}}); },
       "获取节点列表失败："},
      // What the HTTP layer says stays in the log; the user reads a fixed sentence.
      {[](NetworkModelTest& t) { t.server->addFault({{"path", kNodesPath}, {"action", "reset"}}); },
       "获取节点列表失败：无法连接管理服务，请检查网络后重试。"},
      {[](NetworkModelTest& t) { t.server->patchState({{"nodes", {node(1, "", 1, "empty")}}}); },
       "没有可用的接入节点，请联系管理员。"},
      {[](NetworkModelTest& t) {
         t.server->patchState({{"nodes", {node(1, "127.0.0.1", 1, "n1")}}});
         t.server->addFault({{"path", kAcquirePath}, {"json", {{"code", 300003}, {"message", "地址已分配完"}, {"data", nullptr}}}});
       },
       "申请组网地址失败："},
      {[](NetworkModelTest& t) {
         t.server->patchState({{"nodes", {node(1, "127.0.0.1", 1, "n1")}}});
         t.profiles.startErrors = {ProfileError{"packetmoor", 7, "隧道服务没能完成操作，详情见日志。", "boom"}};
       },
       "连接失败：隧道服务没能完成操作，详情见日志。"},
  };
  for (const auto& c : cases) {
    server->clearFaults();
    profiles.startErrors.clear();
    lines.clear();
    c.arrange(*this);
    auto& m = makeModel();
    m.connect();
    ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); })) << c.text;
    const auto shown = m.networkErrorMessage().value_or("").toStdString();
    EXPECT_TRUE(shown.starts_with(c.text)) << shown;
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.second.starts_with(shown); }))
        << shown;
  }
  // Every probe failed above for "n1" (port 1 refuses): the first node was used all the same.
  EXPECT_TRUE(logged("连接失败：隧道服务没能完成操作，详情见日志。（boom）"));
  EXPECT_EQ(countLogged("所有节点延迟探测失败，回退到节点 n1"), 1);

  // Busy or logged out: nothing happens and nothing is logged.
  auto& m = makeModel();
  api->setAuthToken(std::nullopt);
  lines.clear();
  m.connect();
  EXPECT_FALSE(m.isBusy());
  EXPECT_TRUE(lines.empty());
}

TEST_F(NetworkModelTest, TheRoadsAddressIsWithdrawnWhenItsTunnelDoesNotCome) {
  // The address is published when the network is acquired, before the start; a start that fails
  // leaves the status where it was, so only the road can take the address back.
  server->patchState({{"nodes", {node(1, "127.0.0.1", listen("127.0.0.1"), "n1")}}});
  profiles.startErrors = {ProfileError{"packetmoor", 3, "隧道服务拒绝了这份隧道配置。", "bad routes"}};
  auto& m = makeModel();
  std::vector<std::optional<QString>> published;
  QObject::connect(&m, &NetworkModel::overlayAddressChanged, [&] { published.push_back(m.overlayAddress()); });
  m.connect();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); }));
  EXPECT_EQ(m.status(), TunnelStatus::invalid);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_TRUE(published[0].has_value());
  EXPECT_FALSE(m.overlayAddress());

  // Stopped by a disconnect while the start was on its way: the late start is undone and no
  // tunnel comes.
  published.clear();
  profiles.startErrors.clear();
  profiles.holdStart = true;
  profiles.startConnects = false;
  m.connect();
  ASSERT_TRUE(processEventsUntil([&] { return static_cast<bool>(profiles.heldStart); }));
  EXPECT_TRUE(m.overlayAddress());
  m.disconnect();
  profiles.heldStart();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy() && !m.overlayAddress(); }));
}

TEST_F(NetworkModelTest, ADisconnectDuringTheRoadStopsItAndALateStartIsUndone) {
  server->patchState({{"nodes", {node(1, "127.0.0.1", listen("127.0.0.1"), "n1")}}});
  auto& m = makeModel();
  m.connect();
  m.disconnect();  // before the node list came back
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); }));
  // The node list reply arrives and is dropped. (A quiet period after the service has it: its
  // answer on loopback comes within it unless the machine is held up, and cannot fail the test.)
  ASSERT_TRUE(processEventsUntil([&] { return requestsTo(kNodesPath) > 0; }));
  processEventsFor(500ms);
  EXPECT_EQ(std::count(profiles.calls.begin(), profiles.calls.end(), "start"), 0);
  EXPECT_FALSE(m.networkErrorMessage());

  // The start already went out when the user disconnects: once it completes, it is stopped.
  profiles.holdStart = true;
  m.connect();
  ASSERT_TRUE(processEventsUntil([&] { return static_cast<bool>(profiles.heldStart); }));
  m.disconnect();
  profiles.heldStart();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy() && profiles.status() == TunnelStatus::disconnected; }));
  processPostedInTurn();
  // The last call that moves the tunnel is the stop (a profile load may follow it).
  const auto last = std::find_if(profiles.calls.rbegin(), profiles.calls.rend(),
                                 [](const std::string& call) { return call == "start" || call == "stop"; });
  ASSERT_NE(last, profiles.calls.rend());
  EXPECT_EQ(*last, "stop");
  EXPECT_EQ(profiles.status(), TunnelStatus::disconnected);
}

TEST_F(NetworkModelTest, ALogoutDuringTheRoadEndsIt) {
  server->patchState({{"nodes", {node(1, "127.0.0.1", listen("127.0.0.1"), "n1")}}});
  auto& m = makeModel();
  m.connect();
  // What logout does, in its order.
  m.cancelAutoConnect();
  m.disconnect();
  m.resetAccountState();
  api->setAuthToken(std::nullopt);
  ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); }));
  // A quiet period for a late reply (as above).
  processEventsFor(500ms);
  EXPECT_EQ(std::count(profiles.calls.begin(), profiles.calls.end(), "start"), 0);
  EXPECT_FALSE(m.nodeName());
  EXPECT_EQ(m.nodeTypeText(), "--");
  EXPECT_EQ(m.accountGeneration(), 1);
}

TEST_F(NetworkModelTest, MembersInOrderWithTheirProbes) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  server->patchState(
      {{"devices",
        {{{"did", "did-off"}, {"hostname", "off"}, {"ip", "127.0.0.1"}, {"platform", "linux"}, {"active_at", now - 600}},
         {{"did", kDeviceId}, {"hostname", "me"}, {"ip", "127.0.0.5"}, {"platform", "linux"}, {"active_at", now - 1000}},
         {{"did", "did-on"}, {"hostname", "on"}, {"ip", "127.0.0.1"}, {"platform", "windows"}, {"active_at", now - 5}}}},
       {"edges",
        {{{"id", 1}, {"name", "up"}, {"cidrs", "192.168.50.0/24"}, {"internal_ip", "127.0.0.1"}, {"last_active", now}},
         {{"id", 2}, {"name", "down"}, {"cidrs", "192.168.51.0/24"}, {"internal_ip", "127.0.0.9"}, {"last_active", 0}},
         {{"id", 3}, {"name", "none"}, {"cidrs", "192.168.52.0/24"}, {"internal_ip", ""}, {"last_active", now}}}}});
  auto& m = makeModel();
  m.refreshMembers();
  m.refreshMembers();  // ignored while loading
  EXPECT_TRUE(m.isMembersLoading());
  ASSERT_TRUE(processEventsUntil([&] { return !m.isMembersLoading(); }));
  std::vector<std::string> ids;
  for (const auto& card : m.members()) ids.push_back(card.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"device-" + kDeviceId, "device-did-on", "site-1", "site-3", "device-did-off", "site-2"}));
  auto card = [&](const std::string& id) {
    return *std::find_if(m.members().begin(), m.members().end(), [&](const MemberCard& c) { return c.id == id; });
  };
  ASSERT_TRUE(processEventsUntil([&] { return card("site-1").probeStatus == MemberCard::ProbeStatus::connected &&
                                     card("site-2").probeStatus == MemberCard::ProbeStatus::failed &&
                                     card("device-did-on").isRemoteDesktopAvailable; }));
  EXPECT_EQ(card("site-3").probeStatus, MemberCard::ProbeStatus::idle);  // no address: not probed
  EXPECT_FALSE(card("device-did-on").isFileShareAvailable);
  EXPECT_FALSE(card("device-did-off").isRemoteDesktopAvailable);  // offline devices are not probed
  EXPECT_EQ(requestsTo(kPeersPath), 1);

  // A reply that arrives after a logout changes nothing.
  const int asked = requestsTo(kPeersPath);
  m.refreshMembers();
  m.resetAccountState();
  // A quiet period after the service has the request (as above).
  ASSERT_TRUE(processEventsUntil([&] { return requestsTo(kPeersPath) > asked; }));
  processEventsFor(500ms);
  EXPECT_TRUE(m.members().empty());
  EXPECT_FALSE(m.isMembersLoading());

  // A failed refresh keeps the cards shown before it.
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isMembersLoading(); }));
  const auto shown = m.members().size();
  server->addFault({{"path", kPeersPath}, {"json", {{"code", 500001}, {"message", "坏了"}, {"data", nullptr}}}});
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isMembersLoading(); }));
  EXPECT_EQ(m.membersErrorMessage(), QString("获取组网成员失败：坏了"));
  EXPECT_EQ(m.members().size(), shown);
}

// A large organisation: the reply is made into cards a slice at a time, yet the list comes out
// in the order of the whole reply (this device, online devices, online sites, offline ones) and
// is published once, with the sites' checks already started; every probe result lands on its
// own card.
TEST_F(NetworkModelTest, ALargeMemberListIsPublishedOnceInOrder) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  nlohmann::json devices = nlohmann::json::array(), edges = nlohmann::json::array();
  for (int i = 0; i < 600; ++i) {
    const bool me = i == 450;
    devices.push_back({{"did", me ? kDeviceId : "did-" + std::to_string(i)}, {"hostname", "h" + std::to_string(i)},
                       {"ip", "127.0.0.1"}, {"platform", "linux"}, {"active_at", i % 2 ? now - 3600 : now}});
  }
  for (int i = 0; i < 30; ++i)
    edges.push_back({{"id", i}, {"name", "s" + std::to_string(i)}, {"cidrs", "192.168.50.0/24"},
                     {"internal_ip", "127.0.0.1"}, {"last_active", i % 2 ? 0 : now}});
  server->patchState({{"devices", devices}, {"edges", edges}});
  auto& m = makeModel();
  int published = 0;
  bool checkingWhenPublished = false;
  QObject::connect(&m, &NetworkModel::membersChanged, [&] {
    ++published;
    checkingWhenPublished = !m.members().empty() && std::any_of(m.members().begin(), m.members().end(), [](const MemberCard& c) {
      return c.probeStatus == MemberCard::ProbeStatus::checking;
    });
  });
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isMembersLoading(); }));
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(checkingWhenPublished);

  std::vector<std::string> expected{"device-" + kDeviceId};
  for (int i = 0; i < 600; i += 2)
    if (i != 450) expected.push_back("device-did-" + std::to_string(i));
  for (int i = 0; i < 30; i += 2) expected.push_back("site-" + std::to_string(i));
  for (int i = 1; i < 600; i += 2) expected.push_back("device-did-" + std::to_string(i));
  for (int i = 1; i < 30; i += 2) expected.push_back("site-" + std::to_string(i));
  std::vector<std::string> ids;
  for (const auto& card : m.members()) ids.push_back(card.id);
  EXPECT_EQ(ids, expected);
  // Every site's check ends on its own card (the test's site port listens: connected).
  ASSERT_TRUE(processEventsUntil([&] {
    return std::none_of(m.members().begin(), m.members().end(),
                        [](const MemberCard& c) { return c.probeStatus == MemberCard::ProbeStatus::checking; });
  }));
  for (const auto& card : m.members()) {
    if (!card.isDevice) {
      EXPECT_EQ(card.probeStatus, MemberCard::ProbeStatus::connected) << card.id;
    }
  }
}

// Holds every probe until the test answers it, so answers can come in any order.
class HeldProber : public TcpProber {
 public:
  struct Held {
    QString host;
    int port;
    QPointer<QObject> context;
    std::function<void(ProbeResult)> done;
  };
  void probe(const QString& host, int port, double, QObject* context, std::function<void(ProbeResult)> done,
             ProbeCancel) override {
    held.push_back({host, port, context, std::move(done)});
  }
  void answer(std::size_t index, ProbeResult result) {
    if (held.at(index).context) held.at(index).done(result);
  }
  std::vector<Held> held;
};

TEST_F(NetworkModelTest, AProbeOfAnEarlierRefreshDoesNotOverwriteANewerAnswer) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  server->patchState(
      {{"devices", {{{"did", "did-on"}, {"hostname", "on"}, {"ip", "127.0.0.7"}, {"platform", "linux"}, {"active_at", now}}}},
       {"edges", {{{"id", 1}, {"name", "office"}, {"cidrs", "192.168.50.0/24"}, {"internal_ip", "127.0.0.8"}, {"last_active", now}}}}});
  HeldProber held;
  NetworkServices s = services();
  s.prober = &held;
  model = std::make_unique<NetworkModel>(s, timings);
  auto& m = *model;
  auto card = [&](const std::string& id) {
    return *std::find_if(m.members().begin(), m.members().end(), [&](const MemberCard& c) { return c.id == id; });
  };
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return held.held.size() == 3; }));  // two device ports, one site
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return held.held.size() == 6; }));

  // Refresh 2 answers first; refresh 1's time-outs arrive later for the same ids.
  for (std::size_t i = 3; i < 6; ++i) held.answer(i, {true, 5});
  EXPECT_EQ(card("site-1").probeStatus, MemberCard::ProbeStatus::connected);
  for (std::size_t i = 0; i < 3; ++i) held.answer(i, {false, 0});
  EXPECT_EQ(card("site-1").probeStatus, MemberCard::ProbeStatus::connected);
  EXPECT_EQ(card("site-1").probeLatencyMs, 5);
  EXPECT_TRUE(card("device-did-on").isRemoteDesktopAvailable);
  EXPECT_TRUE(card("device-did-on").isFileShareAvailable);

  // After a logout the list is gone; the last probes find nothing to change.
  m.resetAccountState();
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return held.held.size() == 9; }));
  m.resetAccountState();
  for (std::size_t i = 6; i < 9; ++i) held.answer(i, {true, 1});
  EXPECT_TRUE(m.members().empty());
}

TEST_F(NetworkModelTest, ALoginWhileTheTunnelIsUpFetchesTheMembers) {
  // The program started signed out while the daemon held a connected tunnel.
  api->setAuthToken(std::nullopt);
  profiles.savedProfile = control::TunnelProfile{};
  auto& m = makeModel();
  profiles.setStatus(TunnelStatus::connected);
  ASSERT_TRUE(processEventsUntil([&] { return !m.isMembersLoading() && m.membersErrorMessage(); }));
  EXPECT_EQ(m.membersErrorMessage(), QString("获取组网成员失败：尚未登录，请先登录。"));
  login();
  m.loginCompleted();
  ASSERT_TRUE(processEventsUntil([&] { return !m.isMembersLoading() && !m.members().empty(); }))
      << m.isMembersLoading() << " " << m.membersErrorMessage().value_or("").toStdString();
  EXPECT_FALSE(m.membersErrorMessage());

  // With the tunnel down, a login fetches nothing now (connecting will), but the stale text goes.
  m.resetAccountState();
  profiles.setStatus(TunnelStatus::disconnected);
  api->setAuthToken(std::nullopt);
  m.refreshMembers();
  ASSERT_TRUE(processEventsUntil([&] { return m.membersErrorMessage().has_value(); }));
  const auto fetched = requestsTo(kPeersPath);
  login();
  m.loginCompleted();
  processPostedInTurn();
  EXPECT_FALSE(m.membersErrorMessage());
  EXPECT_EQ(requestsTo(kPeersPath), fetched);
}

TEST_F(NetworkModelTest, CancelledAutoConnectsLeaveNoTimersBehind) {
  useUnreachableService();
  auto& m = makeModel();
  for (int i = 0; i < 1000; ++i) {
    m.autoConnect();
    m.cancelAutoConnect();
  }
  processPostedInTurn();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(m.findChildren<QTimer*>().size(), 0);
  EXPECT_FALSE(m.isAutoConnecting());
}

TEST_F(NetworkModelTest, LogCursorSurvivesDisconnectsAndRestartsWithTheDaemon) {
  // The daemon's ring: records 1..5 of one process, then a restarted process from 1.
  std::vector<std::pair<std::uint64_t, std::string>> ring;
  for (std::uint64_t s = 1; s <= 5; ++s) ring.emplace_back(s, "first-" + std::to_string(s));
  profiles.messageHandler = [&](const QByteArray& message, std::optional<ProfileError>&) -> std::optional<QByteArray> {
    if (!message.startsWith("logs:")) return std::nullopt;
    const auto after = message.mid(5).toULongLong();
    nlohmann::json reply = nlohmann::json::array();
    for (const auto& [s, m] : ring)
      if (s > after) reply.push_back({{"s", s}, {"t", 100.0 + static_cast<double>(s)}, {"l", 1}, {"m", m}});
    return QByteArray::fromStdString(reply.dump());
  };
  profiles.savedProfile = control::TunnelProfile{};
  auto& m = makeModel();
  profiles.setStatus(TunnelStatus::connected);
  ASSERT_TRUE(processEventsUntil([&] { return records.size() == 5; }));
  EXPECT_EQ(records.front().message, "隧道：first-1");
  EXPECT_EQ(records.front().level, StoreLevel::info);
  EXPECT_EQ(records.front().t, 101.0);

  // Down and up again on the same daemon: nothing is read twice, new records follow.
  profiles.setStatus(TunnelStatus::disconnected);
  ring.emplace_back(6, "first-6");
  profiles.setStatus(TunnelStatus::connected);
  ASSERT_TRUE(processEventsUntil([&] { return records.size() == 6; }));
  ASSERT_TRUE(waitTicks(4));  // each would have asked for more
  EXPECT_EQ(records.size(), 6u);

  // The daemon restarts underneath: its new process numbers from 1 again.
  profiles.setStatus(TunnelStatus::disconnected);
  ring = {{1, "second-1"}, {2, "second-2"}};
  profiles.setInstance("fake:2");
  profiles.setStatus(TunnelStatus::connected);
  ASSERT_TRUE(processEventsUntil([&] { return records.size() == 8; }));
  EXPECT_EQ(records.back().message, "隧道：second-2");
  EXPECT_EQ(m.lastTunnelLogSeq(), 2u);
  ASSERT_TRUE(waitTicks(4));
  EXPECT_EQ(records.size(), 8u);

  // A "logs:2" sent for this process but answered by a third one (a restart in between) would
  // skip that process's first records: it is dropped, and the new process is read from 1.
  ring = {{1, "third-1"}, {2, "third-2"}, {3, "third-3"}};  // the held reply will carry third-3
  profiles.holdReplies = true;
  ASSERT_TRUE(processEventsUntil([&] { return !profiles.heldReplies.empty(); }));
  profiles.setInstance("fake:3");
  profiles.holdReplies = false;
  profiles.releaseReplies(QString("fake:3"));
  ASSERT_TRUE(processEventsUntil([&] { return records.size() == 11; }));
  EXPECT_EQ(records[8].message, "隧道：third-1");
  ASSERT_TRUE(waitTicks(4));
  EXPECT_EQ(records.size(), 11u);
}

TEST_F(NetworkModelTest, AtMostOneLogsRequestInFlight) {
  profiles.savedProfile = control::TunnelProfile{};
  profiles.holdReplies = true;
  auto& m = makeModel();
  profiles.setStatus(TunnelStatus::connected);
  ASSERT_TRUE(waitTicks(8));
  auto logsSent = [&] {
    return std::count_if(profiles.messages.begin(), profiles.messages.end(), [](const QByteArray& b) { return b.startsWith("logs:"); });
  };
  EXPECT_EQ(logsSent(), 1);
  // A daemon that is slow to answer is not asked again meanwhile.
  EXPECT_EQ(std::count(profiles.messages.begin(), profiles.messages.end(), QByteArray("stats")), 1);
  // The level goes out once per run: "level:INFO", and again after a change of the setting.
  EXPECT_EQ(std::count(profiles.messages.begin(), profiles.messages.end(), QByteArray("level:INFO")), 1);
  level = LogLevel::debug;
  ASSERT_TRUE(waitTicks(3));
  EXPECT_EQ(std::count(profiles.messages.begin(), profiles.messages.end(), QByteArray("level:DEBUG")), 1);
  profiles.releaseReplies();
  profiles.holdReplies = false;
  ASSERT_TRUE(processEventsUntil([&] { return logsSent() >= 2; }));
  ASSERT_TRUE(processEventsUntil([&] { return std::count(profiles.messages.begin(), profiles.messages.end(), QByteArray("stats")) >= 2; }));
  (void)m;
}

// The logs page closed: each tick asks for the counters only. Opening it asks for the records at
// once, so they show without waiting for a tick.
TEST_F(NetworkModelTest, TunnelLogsArePulledOnlyWhileWanted) {
  profiles.savedProfile = control::TunnelProfile{};
  profiles.messageHandler = [](const QByteArray& message, std::optional<ProfileError>&) -> std::optional<QByteArray> {
    if (message == "stats") return QByteArray(R"({"upload":1,"download":2})");
    if (message.startsWith("logs:")) return QByteArray(R"([{"s":3,"t":1.5,"l":1,"m":"a"}])");
    return std::nullopt;
  };
  auto& m = makeModel();
  m.setTunnelLogsWanted(false);
  profiles.setStatus(TunnelStatus::connected);
  auto count = [&](const char* prefix) {
    return std::count_if(profiles.messages.begin(), profiles.messages.end(), [prefix](const QByteArray& b) { return b.startsWith(prefix); });
  };
  ASSERT_TRUE(processEventsUntil([&] { return count("stats") >= 2; }));  // ticks, each asking for the counters
  EXPECT_EQ(count("logs:"), 0);
  EXPECT_TRUE(records.empty());

  m.setTunnelLogsWanted(true);
  EXPECT_EQ(count("logs:"), 1);  // at once, not at the next tick
  ASSERT_TRUE(processEventsUntil([&] { return records.size() == 1; }));
  EXPECT_EQ(m.lastTunnelLogSeq(), 3u);

  m.setTunnelLogsWanted(false);
  const auto sent = count("logs:");
  const auto stats = count("stats");
  ASSERT_TRUE(processEventsUntil([&] { return count("stats") >= stats + 3; }));
  EXPECT_EQ(count("logs:"), sent);
}

// The level the tick hands to the daemon comes from the shared settings file, read when the file
// changes: while connected, the ticks never open it (seen by an inotify watch of its opens).
TEST_F(NetworkModelTest, TheLevelFileIsReadWhenItChangesNeverByTheTick) {
  QTemporaryDir dir;
  const std::filesystem::path file = dir.filePath(QStringLiteral("shared.conf")).toStdString();
  { std::ofstream(file) << "TunnelLogLevel=info\n"; }
  const auto previousPath = TunnelLog::sharedSettingsPath();
  TunnelLog::setSharedSettingsPath(file);
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  const auto openedSince = [opens] {
    int n = 0;
    alignas(inotify_event) char buffer[1024];
    for (ssize_t got; (got = ::read(opens, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event))) {
        n += (reinterpret_cast<const inotify_event*>(buffer + at)->mask & IN_OPEN) != 0;  // not IN_IGNORED
      }
    }
    return n;
  };
  // The program's own reader of the file, as it runs beside the model.
  TunnelLogLevelWatch watch;
  ASSERT_TRUE(watch.active());

  ASSERT_GE(::inotify_add_watch(opens, file.c_str(), IN_OPEN), 0);

  auto s = services();
  s.tunnelLogLevel = nullptr;  // the program's own
  profiles.savedProfile = control::TunnelProfile{};
  model = std::make_unique<NetworkModel>(s, timings);
  profiles.messageHandler = [](const QByteArray& message, std::optional<ProfileError>&) -> std::optional<QByteArray> {
    if (message == "stats") return QByteArray(R"({"upload":1,"download":2})");
    return QByteArray("[]");
  };
  profiles.setStatus(TunnelStatus::connected);
  const auto sent = [&](const char* message) {
    return std::count(profiles.messages.begin(), profiles.messages.end(), QByteArray(message));
  };
  ASSERT_TRUE(processEventsUntil([&] { return sent("level:INFO") == 1 && sent("stats") >= 3; }));
  const auto ticked = sent("stats");
  ASSERT_TRUE(processEventsUntil([&] { return sent("stats") >= ticked + 6; }));  // six more ticks
  EXPECT_EQ(openedSince(), 0);

  // Replaced the way editors save: the watch reads it once, the next tick hands it on.
  const std::filesystem::path fresh = dir.filePath(QStringLiteral("shared.conf.new")).toStdString();
  { std::ofstream(fresh) << "TunnelLogLevel=debug\n"; }
  std::filesystem::rename(fresh, file);
  ASSERT_GE(::inotify_add_watch(opens, file.c_str(), IN_OPEN), 0);  // the new file's opens
  EXPECT_TRUE(processEventsUntil([&] { return sent("level:DEBUG") == 1; }));
  (void)openedSince();  // the watch's read
  const auto reread = sent("stats");
  ASSERT_TRUE(processEventsUntil([&] { return sent("stats") >= reread + 6; }));
  EXPECT_EQ(openedSince(), 0);
  EXPECT_EQ(TunnelLog::minimumLevel(), LogLevel::debug);

  model.reset();
  ::close(opens);
  TunnelLog::setSharedSettingsPath(previousPath);
  TunnelLog::setMinimumLevel(LogLevel::info);
}

TEST_F(NetworkModelTest, NothingIsPolledWithoutAProfile) {
  auto& m = makeModel();
  profiles.setStatus(TunnelStatus::connected);
  processPostedInTurn();  // the model finds no profile
  for (int tick = 0; tick < 6; ++tick) m.tick();
  processPostedInTurn();
  EXPECT_TRUE(profiles.messages.empty());
}

// The automatic connect's schedule on the test's clock: each try ends (the service cannot be
// reached) before the pause after it does, as on the real one, whose pauses are seconds long.
TEST_F(NetworkModelTest, AutoConnectTriesSevenTimesOnItsSchedule) {
  useUnreachableService();
  fakePauses = true;
  auto& m = makeModel();
  m.autoConnect();
  EXPECT_TRUE(m.isAutoConnecting());
  EXPECT_EQ(m.statusText(), "连接中");
  EXPECT_FALSE(m.canToggleConnection());
  for (int tries = 1; tries <= 7; ++tries) {
    SCOPED_TRACE(tries);
    ASSERT_TRUE(processEventsUntil([&] { return countLogged("正在获取节点列表") == tries && !m.isBusy() && !pauses.empty(); }));
    EXPECT_TRUE(m.isAutoConnecting());
    endPause();
  }
  ASSERT_TRUE(processEventsUntil([&] { return !m.isAutoConnecting(); }));
  EXPECT_EQ(countLogged("正在获取节点列表"), 7);
  EXPECT_EQ(countLogged("开始自动连接组网"), 1);
  EXPECT_TRUE(m.didAutoConnect());
}

// The pauses between the tries follow the table, in order, and a try comes only once the pause
// before it is over; the task ends one pause after the seventh try.
TEST_F(NetworkModelTest, AutoConnectCallTimesFollowTheDelayTable) {
  useUnreachableService();
  fakePauses = true;
  timings.autoConnectDelays = NetworkTimings{}.autoConnectDelays;  // the shipped 5, 10, 20, 30, 60, 60, 60 s
  auto& m = makeModel();
  m.autoConnect();
  std::vector<std::chrono::milliseconds> paused;
  for (int tries = 1; tries <= 7; ++tries) {
    SCOPED_TRACE(tries);
    ASSERT_TRUE(processEventsUntil([&] { return !pauses.empty() && !m.isBusy(); }));
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_EQ(countLogged("正在获取节点列表"), tries) << "a try came before the pause before it was over";
    paused.push_back(pauses.front().delay);
    endPause();
  }
  ASSERT_TRUE(processEventsUntil([&] { return !m.isAutoConnecting(); }));
  EXPECT_EQ(paused, NetworkTimings{}.autoConnectDelays);
  EXPECT_EQ(countLogged("正在获取节点列表"), 7);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(NetworkModelTest, AutoConnectEndsWhenConnectedOrCancelled) {
  server->patchState({{"nodes", {node(1, "127.0.0.1", listen("127.0.0.1"), "n1")}}});
  fakePauses = true;
  auto& m = makeModel();
  m.autoConnect();
  ASSERT_TRUE(processEventsUntil([&] { return m.status() == TunnelStatus::connected && !m.isBusy() && !pauses.empty(); }));
  endPause();
  EXPECT_FALSE(m.isAutoConnecting());
  EXPECT_EQ(m.status(), TunnelStatus::connected);
  EXPECT_EQ(countLogged("正在获取节点列表"), 1);

  // Cancelled during the pause: no further try, even when the pause ends.
  profiles.setStatus(TunnelStatus::disconnected);
  server->addFault({{"path", kNodesPath}, {"json", {{"code", 500123}, {"message", "x"}}}});
  lines.clear();
  m.autoConnect();
  ASSERT_TRUE(processEventsUntil([&] { return countLogged("正在获取节点列表") == 1 && !m.isBusy() && !pauses.empty(); }));
  m.cancelAutoConnect();
  EXPECT_FALSE(m.isAutoConnecting());
  endPause();
  processPostedInTurn();
  EXPECT_EQ(countLogged("正在获取节点列表"), 1);
}

TEST_F(NetworkModelTest, AutoConnectWaitsForTheDaemonOnce) {
  auto* services = new FakeServiceManager;
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  SystemExtensionInstaller installer(services);
  server->addFault({{"path", kNodesPath}, {"json", {{"code", 500123}, {"message", "x"}}}});
  auto& m = makeModel();
  m.autoConnectWhenReady(installer);
  processPostedInTurn();  // the installer answers through the event loop
  EXPECT_FALSE(m.didAutoConnect());
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return m.didAutoConnect(); }));
  m.cancelAutoConnect();
  lines.clear();
  m.autoConnectWhenReady(installer);  // already asked for in this run: nothing
  processPostedInTurn();
  EXPECT_EQ(countLogged("开始自动连接组网"), 0);
}

TEST_F(NetworkModelTest, NodeTypeChangeReconnectsButNotAfterALogout) {
  server->patchState({{"nodes", {node(1, "127.0.0.1", listen("127.0.0.1"), "n1")}}, {"nodeType", 0}});
  timings.nodeTypeCheckInterval = 100ms;
  auto& m = makeModel();
  m.connect();
  ASSERT_TRUE(processEventsUntil([&] { return m.status() == TunnelStatus::connected && !m.isBusy(); }));
  EXPECT_EQ(m.nodeTypeText(), "免费");
  server->patchState({{"nodeType", 2}});
  ASSERT_TRUE(processEventsUntil([&] { return logged("节点类型已从免费变为付费，重新连接以切换节点"); }));
  ASSERT_TRUE(processEventsUntil([&] { return m.status() == TunnelStatus::connected && m.nodeTypeText() == "付费" && !m.isAutoConnecting(); }));

  // The same change, with a logout right after the switch began: no reconnect.
  server->patchState({{"nodeType", 1}});
  ASSERT_TRUE(processEventsUntil([&] { return logged("节点类型已从付费变为自建，重新连接以切换节点"); }));
  m.cancelAutoConnect();
  m.resetAccountState();
  api->setAuthToken(std::nullopt);
  lines.clear();
  // The switch decides once the tunnel is down or its deadline has passed, and its timer goes
  // then; a reconnect would start there.
  EXPECT_TRUE(processEventsUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return m.findChildren<QTimer*>().empty() || countLogged("开始自动连接组网") > 0;
  }));
  EXPECT_EQ(countLogged("开始自动连接组网"), 0);
  EXPECT_EQ(m.status(), TunnelStatus::disconnected);
}

}  // namespace
}  // namespace veltrune::network
