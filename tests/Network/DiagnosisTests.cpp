// The network diagnosis against the HTTPS test API, loopback listeners as targets and nodes, and
// a loopback HTTP server as the public-address service.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "App/Network/NetworkDiagnosis.h"
#include "tests/Network/QtTestSupport.h"
#include "tests/Support/HeldPort.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune::network {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::processEventsFor;
using veltrune::testing::heldPort;
using veltrune::testing::processEventsUntil;

// Answers every request with `body`, or never answers when `hang` is set.
class AddressService {
 public:
  AddressService() {
    server_.listen(QHostAddress("127.0.0.1"), 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          buffer_ += socket->readAll();
          if (!buffer_.contains("\r\n\r\n") || hang) return;
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/json"; }
  QByteArray body = R"({"ip":"203.0.113.7","city":"","org":"AS64500 Example"})";
  bool hang = false;

 private:
  QTcpServer server_;
  QByteArray buffer_;
};

class DiagnosisTest : public ::testing::Test {
 protected:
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
    options.retryDelay = 10ms;
    options.diagnostics = [](const std::string&) {};
    api = std::make_unique<api::APIClient>(std::vector<std::string>{server->primaryUrl()}, std::move(options));
    api->setAuthToken(Token{1, 1001, server->issueToken(), 0});
    open = listen();
    config.internetTargets = {{"百度", "127.0.0.1", open}, {"腾讯", "127.0.0.1", heldPort()}, {"Quorlane", "", 443}};
    config.publicAddressURL = service.url();
    config.publicAddressTimeout = 1500ms;
    config.probeTimeout = 1.0;
    config.localSubnets = [] {
      return std::vector<InterfaceSubnet>{{"eth0", *IPv4Subnet::fromCidr("192.168.50.0/24")}};
    };
  }
  quint16 listen() {
    auto s = std::make_unique<QTcpServer>();
    s->listen(QHostAddress("127.0.0.1"), 0);
    auto* raw = s.get();
    QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
      while (auto* socket = raw->nextPendingConnection()) socket->deleteLater();
    });
    listeners.push_back(std::move(s));
    return raw->serverPort();
  }
  static nlohmann::json node(int id, int port, const std::string& name) {
    return {{"id", id}, {"created_at", 1}, {"updated_at", 1}, {"deleted_at", nullptr}, {"protocol", "tcp"},
            {"ip", "127.0.0.1"}, {"port", port}, {"cipher", "k"}, {"edge_id", 0}, {"name", name}};
  }

  static testapi::TestApiProcess* server;
  std::unique_ptr<api::APIClient> api;
  TcpProber prober;
  AddressService service;
  DiagnosisConfig config;
  quint16 open = 0;
  std::vector<std::unique_ptr<QTcpServer>> listeners;
};

testapi::TestApiProcess* DiagnosisTest::server = nullptr;

TEST_F(DiagnosisTest, ThreeStepsWithTheirTexts) {
  server->patchState({{"nodes", {node(1, open, "A"), node(2, heldPort(), "B")}},
                      {"edges", {{{"id", 1}, {"name", "Office"}, {"cidrs", "192.168.50.0/24,10.9.0.0/16"},
                                  {"internal_ip", "10.77.0.2"}, {"last_active", 0}}}}});
  NetworkDiagnosis diagnosis(*api, prober, config);
  diagnosis.run();
  diagnosis.run();  // one run only
  ASSERT_EQ(diagnosis.steps().size(), 3u);
  const auto firstId = diagnosis.steps()[0].id;
  ASSERT_TRUE(processEventsUntil([&] { return !diagnosis.isRunning(); }));
  EXPECT_EQ(diagnosis.steps()[0].id, firstId);
  const auto& steps = diagnosis.steps();
  EXPECT_EQ(steps[0].status, DiagnosisStatus::failed);
  EXPECT_TRUE(steps[0].detail.startsWith("1/3 个站点可达：\n百度：")) << steps[0].detail.toStdString();
  EXPECT_TRUE(steps[0].detail.endsWith("2 个站点不可达：\n腾讯：不可达\nQuorlane：不可达"));
  EXPECT_EQ(steps[1].status, DiagnosisStatus::failed);
  EXPECT_TRUE(steps[1].detail.startsWith("公网 IP：203.0.113.7 · AS64500 Example · 最大延迟 ")) << steps[1].detail.toStdString();
  EXPECT_TRUE(steps[1].detail.contains(" ms\n1/2 个节点可达：\nA："));
  EXPECT_TRUE(steps[1].detail.endsWith("1 个节点不可达：\nB：不可达"));
  EXPECT_EQ(steps[2].status, DiagnosisStatus::failed);
  EXPECT_TRUE(steps[2].detail.startsWith("站点名称：Office\n站点网段：192.168.50.0/24\n本地网段：192.168.50.0/24\n\n"));
  EXPECT_TRUE(diagnosis.reportText().startsWith("【互联网检测】\n1/3 个站点可达："));
  EXPECT_TRUE(diagnosis.reportText().contains("\n\n【节点连通性检测】\n公网 IP："));

  diagnosis.setStep(3, DiagnosisStatus::passed, "x");
  diagnosis.setStep(-1, DiagnosisStatus::passed, "x");
  EXPECT_EQ(diagnosis.steps()[2].status, DiagnosisStatus::failed);
}

TEST_F(DiagnosisTest, WithoutLoginBothApiStepsAreSkipped) {
  api->setAuthToken(std::nullopt);
  NetworkDiagnosis diagnosis(*api, prober, config);
  diagnosis.run();
  ASSERT_TRUE(processEventsUntil([&] { return !diagnosis.isRunning(); }));
  EXPECT_EQ(diagnosis.steps()[0].status, DiagnosisStatus::failed);
  EXPECT_EQ(diagnosis.steps()[1].status, DiagnosisStatus::skipped);
  EXPECT_EQ(diagnosis.steps()[1].detail, "没有可用节点，无法检测。");
  EXPECT_EQ(diagnosis.steps()[2].status, DiagnosisStatus::skipped);
  EXPECT_EQ(diagnosis.steps()[2].detail, "未获取到站点网段，无法检测。");
}

TEST_F(DiagnosisTest, ThePublicAddressFetchIsCappedInTimeAndSize) {
  server->patchState({{"nodes", {node(1, open, "A")}}, {"edges", nlohmann::json::array()}});
  struct Case {
    QByteArray body;
    bool hang;
  } cases[] = {{QByteArray(70 * 1024, ' ') + R"({"ip":"203.0.113.7"})", false}, {{}, true}};
  for (const auto& c : cases) {
    service.body = c.body;
    service.hang = c.hang;
    NetworkDiagnosis diagnosis(*api, prober, config);
    QElapsedTimer clock;
    clock.start();
    diagnosis.run();
    ASSERT_TRUE(processEventsUntil([&] { return !diagnosis.isRunning(); }));
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_EQ(diagnosis.steps()[1].status, DiagnosisStatus::passed);
    EXPECT_TRUE(diagnosis.steps()[1].detail.startsWith("最大延迟 ")) << diagnosis.steps()[1].detail.toStdString();
    EXPECT_EQ(diagnosis.steps()[2].status, DiagnosisStatus::skipped);
  }
}

// The hosts are configuration; the "Quorlane" row is the maker's web site, not the API.
TEST(DiagnosisConfigTest, TargetsComeFromTheConfiguredHosts) {
  struct Case {
    std::string name;
    api::DiagnosisHosts hosts;
    api::WebAddresses web;
    std::vector<std::pair<std::string, int>> targets;  // host, port of 百度, 腾讯, Quorlane
    std::string publicAddressURL;
  };
  api::DiagnosisHosts local;
  local.baidu = "127.0.0.1:4431";
  local.tencent = "[::1]:4432";
  local.operatorHost = "localhost";
  local.publicAddress = "127.0.0.1:4433";
  const std::vector<Case> cases = {
      {"defaults", {}, {"https://www.veltrune.test/about", "https://console.test", ""},
       {{"www.baidu.com", 443}, {"www.qq.com", 443}, {"www.veltrune.test", 443}}, "https://ipinfo.io/json"},
      {"the web site's port", {}, {"http://127.0.0.1:8080/", "", ""},
       {{"www.baidu.com", 443}, {"www.qq.com", 443}, {"127.0.0.1", 8080}}, "https://ipinfo.io/json"},
      {"no web site: the row has no host", {}, {}, {{"www.baidu.com", 443}, {"www.qq.com", 443}, {"", 443}},
       "https://ipinfo.io/json"},
      {"configured", local, {"https://www.veltrune.test/", "", ""},
       {{"127.0.0.1", 4431}, {"::1", 4432}, {"localhost", 443}}, "https://127.0.0.1:4433/json"},
  };
  for (const auto& c : cases) {
    const auto config = DiagnosisConfig::defaults(c.hosts, c.web);
    ASSERT_EQ(config.internetTargets.size(), 3u) << c.name;
    const char* labels[] = {"百度", "腾讯", "Quorlane"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(config.internetTargets[i].label, QString::fromUtf8(labels[i])) << c.name;
      EXPECT_EQ(config.internetTargets[i].host.toStdString(), c.targets[i].first) << c.name << " " << i;
      EXPECT_EQ(config.internetTargets[i].port, c.targets[i].second) << c.name << " " << i;
    }
    EXPECT_EQ(config.publicAddressURL, c.publicAddressURL) << c.name;
  }
}

// As the local run configures it: every target on loopback, the public address from the test API.
TEST_F(DiagnosisTest, LoopbackHostsFromTheConfigurationReachNothingElse) {
  server->patchState({{"nodes", {node(1, open, "A")}}, {"edges", nlohmann::json::array()}});
  const std::string primary = server->primaryUrl().substr(std::string("https://").size());
  api::DiagnosisHosts hosts;
  hosts.baidu = primary;
  hosts.tencent = "127.0.0.1:" + std::to_string(open);
  hosts.operatorHost = primary;
  hosts.publicAddress = primary;
  hosts.caFile = server->caFile();
  auto loopback = DiagnosisConfig::defaults(hosts, {});
  loopback.probeTimeout = 1.0;
  NetworkDiagnosis diagnosis(*api, prober, loopback);
  diagnosis.run();
  ASSERT_TRUE(processEventsUntil([&] { return !diagnosis.isRunning(); }));
  EXPECT_EQ(diagnosis.steps()[0].status, DiagnosisStatus::passed) << diagnosis.steps()[0].detail.toStdString();
  EXPECT_TRUE(diagnosis.steps()[1].detail.startsWith("公网 IP：127.0.0.1 · 本机 · Quorlane 演示服务 · 最大延迟 "))
      << diagnosis.steps()[1].detail.toStdString();
}

}  // namespace
}  // namespace veltrune::network
