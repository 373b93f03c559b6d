// The whole system through its real screens. Two members, each the real program on an Xvfb of
// its own (Qt's xcb platform) and packetmoor, in two network namespaces; the test relay in a
// third; the HTTPS test API on the test's loopback, reached from each namespace through a
// forwarder. The test works the screens as a user would, with XTest clicks and keys (see
// MemberDriver.h): both sign in and connect, see each other online with remote desktop and file
// share offered, one downloads from the other's share over the overlay and opens its remote
// desktop with the PIN (seeing its screen and clicking on it), and a revoked token ends a
// session. Each step leaves a screenshot.
//
// The cases follow each other and share one setup; they run as one CTest test.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Tunnel/ControlClient.h"
#include "tests/E2E/OverlayNamespaces.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/SystemE2E/LoopbackForwarder.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using veltrune::testing::mustHappenWithin;
using veltrune::testing::waitUntil;

// mustHappenWithin() in whole seconds, for a command line.
std::string patienceSeconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(mustHappenWithin()).count());
}

constexpr const char* kScreen = "1280x800x24";

std::string randomText(std::size_t length) {
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[device() % (sizeof alphabet - 1)];
  return text;
}

// The test's end of a member's driver socket.
class DriverClient {
 public:
  bool connect(const std::string& path) {
    return waitUntil([&] {
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
  }
  ~DriverClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One command; its reply, or {"ok": false} when the member does not answer (mustHappenWithin()).
  json call(const json& request) {
    const std::string line = request.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {{"ok", false}, {"error", "driver gone"}};
    const auto deadline = std::chrono::steady_clock::now() + mustHappenWithin();
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(reply, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      char chunk[65536];
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {{"ok", false}, {"error", "no reply"}};
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {{"ok", false}, {"error", "driver gone"}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

struct Member {
  std::string name;      // "a" or "b"
  std::string ns;
  std::string email, password;
  std::unique_ptr<veltrune::test::Xvfb> xvfb;
  std::string home;      // its settings, data, runtime folder and share
  pid_t daemon = -1, program = -1;
  DriverClient driver;
  std::string overlayIp;

  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  // Also when the setup stops half-way: nothing of a member outlives the test.
  ~Member() {
    finish(program, SIGTERM);
    finish(daemon, SIGKILL);
  }

  std::string host() const { return "member-" + name; }
  std::string shareDir() const { return home + "/share"; }

  json find(const std::string& widget, const json& extra = json::object()) {
    json request = extra;
    request["cmd"] = "find";
    request["name"] = widget;
    return driver.call(request);
  }
  // The first shown widget called `widget`, or null.
  json first(const std::string& widget, const json& extra = json::object()) {
    const json reply = find(widget, extra);
    if (!reply.value("ok", false) || reply["widgets"].empty()) return nullptr;
    return reply["widgets"][0];
  }
  // A click (or a click into it and typing), tried again while the widget is not yet shown, not
  // yet on the screen or covered (the driver sends no input in those cases), up to
  // mustHappenWithin().
  ::testing::AssertionResult click(const std::string& widget, const json& extra = json::object()) {
    json request = extra;
    request["cmd"] = "click";
    request["name"] = widget;
    return act(request);
  }
  ::testing::AssertionResult type(const std::string& widget, const std::string& text) {
    return act({{"cmd", "type"}, {"name", widget}, {"text", text}});
  }
  ::testing::AssertionResult act(const json& request) {
    json reply;
    waitUntil([&] { return (reply = driver.call(request)).value("ok", false); });
    if (reply.value("ok", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "member " << name << ", " << request.value("cmd", "") << " "
                                         << request.value("name", "") << ": " << reply.value("error", "no reply");
  }
  // Waits (up to mustHappenWithin()) until the first shown `widget` satisfies `ok`.
  bool waitFor(const std::string& widget, const std::function<bool(const json&)>& ok, const json& extra = json::object()) {
    return waitUntil([&] {
      const json w = first(widget, extra);
      return !w.is_null() && ok(w);
    });
  }
  bool waitShown(const std::string& widget) {
    return waitFor(widget, [](const json&) { return true; });
  }
  bool waitText(const std::string& widget, const std::string& text) {
    return waitFor(widget, [&](const json& w) { return w.value("text", "") == text; });
  }
  void shot(const std::string& step) {
    fs::create_directories(SCREENSHOT_DIR);
    const std::string path = std::string(SCREENSHOT_DIR) + "/system-e2e-" + step + "-" + name + ".png";
    EXPECT_TRUE(driver.call({{"cmd", "shot"}, {"path", path}}).value("ok", false)) << "screenshot " << path;
  }
};

// Everything the cases share; built once, by the first case.
struct World {
  OverlayNamespaces net{"system-e2e"};
  std::unique_ptr<testapi::TestApiProcess> api;
  LoopbackForwarder forwarder;
  std::array<Member, 2> members;
  std::string pin;  // B's remote-desktop PIN, as its screen shows it

  World() {
    // Members reach the relay's other side through it (the node list names one address).
    for (const auto& [ns, via] : {std::pair{net.nsA, "10.202.1.1"}, std::pair{net.nsB, "10.202.2.1"}})
      if (sh("ip -n " + ns + " route add default via " + via) != 0) throw std::runtime_error("default route");
    testapi::TestApiOptions options;
    options.relay = "10.202.1.1:" + std::to_string(OverlayNamespaces::kRelayPort);
    ::setenv("VELTRUNE_RELAY_KEY", OverlayNamespaces::kRelayKey, 1);
    api = std::make_unique<testapi::TestApiProcess>(options);
    ::unsetenv("VELTRUNE_RELAY_KEY");

    members[0].name = "a", members[0].ns = net.nsA;
    members[1].name = "b", members[1].ns = net.nsB;
    json accounts = json::array();
    for (auto& m : members) {
      m.email = "member-" + m.name + "@veltrune.test";
      m.password = "pw" + randomText(12);
      accounts.push_back({{"email", m.email}, {"username", "member " + m.name}, {"password", m.password}});
    }
    api->patchState({{"accounts", accounts},
                     {"network", {{"subnet", "10.66.0.0"}, {"gateway", "10.66.0.1"}, {"mask", 16}, {"mtu", 1400},
                                  {"dns", json::array()}, {"routes", json::array()}, {"clusterId", 7},
                                  {"teamDns", nullptr}, {"leaseSeconds", 86400}}},
                     {"devices", json::array()},
                     {"edges", json::array()}});
    std::array<std::pair<int, int>, 2> ports;
    for (std::size_t i = 0; i < 2; ++i)
      ports[i] = {forwarder.forward(members[i].ns, api->primaryPort()), forwarder.forward(members[i].ns, api->fallbackPort())};
    forwarder.start();
    try {
      for (std::size_t i = 0; i < 2; ++i) start(members[i], ports[i]);
    } catch (const std::exception& error) {
      throw std::runtime_error(error.what() + std::string("\n") + logs());
    }
  }

  void start(Member& m, std::pair<int, int> apiPorts) {
    m.xvfb = std::make_unique<veltrune::test::Xvfb>(kScreen);
    if (m.xvfb->name().empty()) throw std::runtime_error("Xvfb did not start");
    m.daemon = net.startDaemon(m.ns, m.name);
    m.home = net.dir + "/member-" + m.name;
    for (const char* sub : {"", "/config/veltrune", "/data", "/runtime", "/share"}) fs::create_directories(m.home + sub);
    fs::permissions(m.home + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    {
      std::ofstream ini(m.home + "/config/veltrune/veltrune.ini");
      ini << "[General]\nFileShareDirectory=" << m.shareDir() << "\n";
      std::ofstream config(m.home + "/api.json");
      config << json{{"apiURLs", {"https://127.0.0.1:" + std::to_string(apiPorts.first),
                                  "https://127.0.0.1:" + std::to_string(apiPorts.second)}},
                     {"caFile", api->caFile()}}.dump();
    }
    const std::string driverSocket = m.home + "/driver.sock";
    // Its own host name (a UTS namespace), display, folders and daemon socket.
    m.program = spawn(m.ns,
                      // No session bus: with a display and none named, libdbus would start one through X11
                      // that reads the machine's service folders and outlives the test.
                      {"env", "-u", "WAYLAND_DISPLAY", "-u", "XDG_SESSION_TYPE",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/veltrune-tests-have-no-session-bus",
                       "DISPLAY=" + m.xvfb->name(), "QT_QPA_PLATFORM=xcb", "HOME=" + m.home,
                       "XDG_CONFIG_HOME=" + m.home + "/config", "XDG_DATA_HOME=" + m.home + "/data",
                       "XDG_CACHE_HOME=" + m.home + "/cache", "XDG_RUNTIME_DIR=" + m.home + "/runtime",
                       "VELTRUNE_KEYCHAIN=file", "VELTRUNE_API_CONFIG=" + m.home + "/api.json",
                       "VELTRUNE_CONTROL_SOCKET=" + net.dir + "/" + m.name + ".sock", "VELTRUNE_E2E_DRIVER=" + driverSocket,
                       "unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", m.host(), MEMBER_PATH},
                      net.dir + "/program-" + m.name + ".log");
    if (!m.driver.connect(driverSocket)) throw std::runtime_error("member " + m.name + " did not start");
  }

  std::string logs() const {
    return net.logs({"relay.log", "a.log", "b.log", "program-a.log", "program-b.log"});
  }
};

std::unique_ptr<World> world;
std::string setupError;
bool setupTried = false;

class SystemE2E : public ::testing::Test {
 protected:
  static std::string missingPrerequisite() {
    auto missing = OverlayNamespaces::missingPrerequisite();
    if (missing.empty() && sh("command -v Xvfb") != 0) missing = "Xvfb missing";
    return missing;
  }

  void SetUp() override {
    const auto missing = missingPrerequisite();
    if (!missing.empty()) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "end-to-end test cannot run in CI: " << missing;
      GTEST_SKIP() << "end-to-end test skipped: " << missing;
    }
    if (!setupTried) {
      setupTried = true;
      try {
        world = std::make_unique<World>();
      } catch (const std::exception& error) {
        setupError = error.what();
      }
    }
    ASSERT_TRUE(world) << "setup failed: " << setupError;
    a = &world->members[0];
    b = &world->members[1];
  }
  void TearDown() override {
    if (HasFailure() && world) {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      for (auto& m : world->members) m.shot("failed-" + name);
      std::cerr << world->logs();
      world->net.keepDir = true;
      std::cerr << "logs kept in " << world->net.dir << "\n";
    }
  }
  static void TearDownTestSuite() { world.reset(); }

  Member* a = nullptr;
  Member* b = nullptr;
};

bool signedIn = false, connected = false, offering = false;

TEST_F(SystemE2E, EachMemberSignsInOnTheLoginScreenAndConnects) {
  for (Member* m : {a, b}) {
    ASSERT_TRUE(m->waitShown("userName")) << "no login screen on " << m->name;
    m->shot("01-login");
    ASSERT_TRUE(m->type("userName", m->email));
    ASSERT_TRUE(m->type("password", m->password));
    ASSERT_TRUE(m->waitText("userName", m->email)) << "the typed e-mail did not arrive";
    ASSERT_TRUE(m->click("loginButton"));
  }
  for (Member* m : {a, b}) {
    ASSERT_TRUE(m->waitShown("connectButton")) << "member " << m->name << " did not reach the home screen; "
                                                    << m->first("loginError").dump();
    m->shot("02-home");
  }
  signedIn = true;
  for (Member* m : {a, b}) {
    // A fresh sign-in may already be connecting on its own; otherwise the user presses connect.
    const json button = m->first("connectButton");
    if (!button.is_null() && button.value("text", "") == "未连接") {
      ASSERT_TRUE(m->click("connectButton"));
    }
  }
  for (Member* m : {a, b}) {
    EXPECT_TRUE(m->waitText("connectButton", "已连接"))
        << "member " << m->name << ": " << m->first("connectButton").dump() << " " << m->first("networkError").dump();
    // The daemon is named by its socket, so the program does not ask systemd about the unit and
    // shows no sheet about it (there is no system bus here).
    EXPECT_TRUE(m->first("extensionSheet").is_null()) << "member " << m->name << " shows the extension sheet";
    platform::control::ControlClient daemon(world->net.dir + "/" + m->name + ".sock", mustHappenWithin());
    ASSERT_FALSE(daemon.connect());
    EXPECT_EQ(daemon.status().value, platform::control::TunnelStatus::connected);
    // Connected, the button offers the way back: it disconnects. After the automatic connect it
    // waits for that connect's pause (5 s from its start) to end.
    EXPECT_TRUE(m->waitFor("connectButton", [](const json& w) { return w.value("enabled", false); }))
        << "member " << m->name << ": " << m->first("connectButton").dump();
  }
  // Their overlay addresses, as the management service handed them out.
  const json devices = world->api->admin("GET", "/state").at("devices");
  for (Member* m : {a, b})
    for (const auto& d : devices)
      if (d.value("hostname", "") == m->host()) m->overlayIp = d.value("ip", "");
  ASSERT_FALSE(a->overlayIp.empty()) << devices.dump();
  ASSERT_FALSE(b->overlayIp.empty()) << devices.dump();
  for (Member* m : {a, b}) m->shot("03-connected");
  connected = !HasFailure();
}

TEST_F(SystemE2E, EachSeesTheOtherOnlineWithRemoteDesktopAndFileShareOffered) {
  ASSERT_TRUE(connected) << "an earlier step did not finish: " << "both members connected";
  for (Member* m : {a, b}) {
    // The file share and the remote-desktop host, switched on on their own pages.
    ASSERT_TRUE(m->click("sidebar", {{"item", "文件共享"}}));
    ASSERT_TRUE(m->waitShown("shareSwitch"));
    ASSERT_TRUE(m->click("shareSwitch"));
    EXPECT_TRUE(m->waitFor("shareSwitch", [](const json& w) { return w.value("checked", false); }));
    m->shot("04-file-share-on");
    ASSERT_TRUE(m->click("sidebar", {{"item", "远程桌面"}}));
    ASSERT_TRUE(m->waitShown("hostSwitch"));
    ASSERT_TRUE(m->click("hostSwitch"));
    EXPECT_TRUE(m->waitFor("hostSwitch", [](const json& w) { return w.value("checked", false); }));
    m->shot("05-remote-desktop-on");
  }
  const json pin = b->first("pinField");
  ASSERT_FALSE(pin.is_null());
  world->pin = pin.value("text", "");
  ASSERT_EQ(world->pin.size(), 6u) << "B's PIN field shows no PIN";

  for (auto [self, other] : {std::pair{a, b}, std::pair{b, a}}) {
    ASSERT_TRUE(self->click("sidebar", {{"item", "异地组网"}}));
    ASSERT_TRUE(self->waitShown("refreshButton"));
    const json card{{"within", "memberCard"}, {"containing", other->overlayIp}};
    const bool offered = waitUntil([&] {
      const json status = self->first("memberStatus", card);
      const json share = self->first("fileShareButton", card);
      const json remote = self->first("remoteDesktopButton", card);
      if (!status.is_null() && status.value("text", "") == "在线" && !share.is_null() && share.value("enabled", false) &&
          !remote.is_null() && remote.value("enabled", false))
        return true;
      self->click("refreshButton");  // the probes run when the list is fetched
      std::this_thread::sleep_for(1s);
      return false;
    });
    EXPECT_TRUE(offered) << self->name << " sees " << self->find("memberCard").dump();
    self->shot("06-members");
  }
  offering = !HasFailure();
}

TEST_F(SystemE2E, OneDownloadsAFileFromTheOthersShareOverTheOverlay) {
  ASSERT_TRUE(offering) << "an earlier step did not finish: " << "the share switched on";
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + (i * 7919) % 26);
  {
    std::ofstream out(b->shareDir() + "/report.txt", std::ios::binary);
    out << content;
  }
  const std::string got = world->net.dir + "/downloaded.txt";
  const int status = sh("ip netns exec " + a->ns + " curl -sf --max-time " + patienceSeconds() + " -o " + got + " http://" + b->overlayIp +
                        ":30000/report.txt");
  ASSERT_EQ(status, 0) << "curl from A to B's share failed";
  std::ifstream in(got, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content) << "the download differs from the file";
  // The share answers only connections that arrive on the overlay address: one to B's own
  // namespace address is closed without a byte (curl: empty reply 52, or reset 56 when the close
  // finds the request unread).
  const int refused = sh("ip netns exec " + b->ns + " curl -s --max-time " + patienceSeconds() + " -o /dev/null http://10.202.2.2:30000/report.txt");
  EXPECT_TRUE(refused == 52 || refused == 56) << "curl exit status " << refused;
}

TEST_F(SystemE2E, OneOpensTheOthersRemoteDesktopWithItsPinAndSeesItsScreen) {
  ASSERT_TRUE(offering && !world->pin.empty()) << "an earlier step did not finish: " << "B's remote-desktop host on";
  const json card{{"within", "memberCard"}, {"containing", b->overlayIp}};
  ASSERT_TRUE(a->click("remoteDesktopButton", card));
  ASSERT_TRUE(a->waitShown("pinSheet"));
  ASSERT_TRUE(a->type("pinField", world->pin));
  a->shot("07-pin-sheet");
  ASSERT_TRUE(a->click("pinConnect"));
  ASSERT_TRUE(a->waitShown("remoteScreen")) << "no viewer: " << a->first("failureReason").dump();

  // A colour drawn on B's display appears in A's viewer, then a second one: the picture is live.
  veltrune::test::XDrawing x(b->xvfb->name());
  ASSERT_TRUE(x.ok());
  const xcb_window_t paint = x.window(0, 0, 1280, 800, 0xff00ff, XCB_EVENT_MASK_BUTTON_PRESS);
  auto shows = [&](int r, int g, int bl) {
    return waitUntil([&] {
      const json reply = a->driver.call({{"cmd", "pixel"}, {"name", "remoteScreen"}});
      if (!reply.value("ok", false)) return false;
      const auto rgb = reply["rgb"];
      return std::abs(rgb[0].get<int>() - r) < 50 && std::abs(rgb[1].get<int>() - g) < 50 && std::abs(rgb[2].get<int>() - bl) < 50;
    });
  };
  EXPECT_TRUE(shows(0xff, 0x00, 0xff)) << "A's viewer does not show B's magenta: "
                                       << a->driver.call({{"cmd", "pixel"}, {"name", "remoteScreen"}}).dump();
  a->shot("08-viewer-magenta");
  b->shot("08-host-magenta");
  x.recolour(paint, 0x00c0ff);
  EXPECT_TRUE(shows(0x00, 0xc0, 0xff)) << "A's viewer did not follow B's screen";
  a->shot("09-viewer-blue");
  // A's click in the viewer (control is allowed by default) reaches B's screen at that point.
  ASSERT_TRUE(a->click("remoteScreen"));
  int clickX = -1, clickY = -1;
  EXPECT_TRUE(x.waitForEvent([&](const xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
    auto* press = reinterpret_cast<const xcb_button_press_event_t*>(e);
    clickX = press->event_x, clickY = press->event_y;
    return press->detail == 1;
  })) << "A's click did not reach B's screen";
  EXPECT_NEAR(clickX, 640, 8);
  EXPECT_NEAR(clickY, 400, 8);
  xcb_destroy_window(x.connection(), paint);
  x.sync();
  // The user ends the session; the viewer window goes.
  ASSERT_TRUE(a->click("disconnectButton"));
  EXPECT_TRUE(waitUntil([&] { return a->first("remoteScreen").is_null(); }));
}

TEST_F(SystemE2E, ARevokedTokenDisconnectsTheMemberAndShowsTheAlert) {
  ASSERT_TRUE(signedIn && connected) << "an earlier step did not finish: " << "both members connected";
  world->api->revokeTokens();
  // The next call A's program makes (the member list, asked for here) meets the revoked token.
  ASSERT_TRUE(a->click("sidebar", {{"item", "异地组网"}}));
  ASSERT_TRUE(a->waitShown("refreshButton"));
  ASSERT_TRUE(a->click("refreshButton"));
  std::string alert;
  EXPECT_TRUE(waitUntil([&] {
    const json reply = a->driver.call({{"cmd", "alerts"}});
    if (!reply.value("ok", false) || reply["alerts"].empty()) return false;
    alert = reply["alerts"][0].get<std::string>();
    return true;
  })) << "no alert on A";
  EXPECT_NE(alert.find("登录已失效"), std::string::npos) << alert;
  EXPECT_NE(alert.find("网络已断开，请重新登录。"), std::string::npos) << alert;
  platform::control::ControlClient daemon(world->net.dir + "/a.sock", mustHappenWithin());
  ASSERT_FALSE(daemon.connect());
  EXPECT_TRUE(waitUntil([&] { return daemon.status().value == platform::control::TunnelStatus::disconnected; }))
      << "A's tunnel is still up";
  EXPECT_TRUE(a->waitShown("userName")) << "A is not back on the login screen";
  a->shot("10-session-expired");
}

// Whether `text` holds `secret`; a PIN (digits) only where no digit touches it, so a time stamp
// that happens to contain the same six digits is no finding.
bool holds(const std::string& text, const std::string& secret) {
  const bool digits = std::all_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
    if (!digits) return true;
    const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const bool after = at + secret.size() < text.size() && std::isdigit(static_cast<unsigned char>(text[at + secret.size()]));
    if (!before && !after) return true;
  }
  return false;
}

TEST_F(SystemE2E, NoPasswordTokenOrPinInWhatTheProgramsWrote) {
  ASSERT_TRUE(signedIn) << "an earlier step did not finish: " << "both members signed in";
  std::vector<std::string> secrets{a->password, b->password, OverlayNamespaces::kRelayKey};
  if (!world->pin.empty()) secrets.push_back(world->pin);
  for (const auto& request : world->api->requests())
    for (const auto& header : request.at("headers"))
      if (header.at(0).get<std::string>() == "Authorization" || header.at(0).get<std::string>() == "authorization")
        secrets.push_back(header.at(1).get<std::string>());
  ASSERT_GT(secrets.size(), 4u) << "no token seen in the request log";
  // Logs, settings and whatever else the programs and daemons left; not the stores made for
  // secrets (the keychain folder, the daemons' root-only state) nor the files the test wrote.
  std::vector<std::string> scanned;
  for (const auto& entry : fs::recursive_directory_iterator(world->net.dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.find("/keychain/") != std::string::npos || path.find("-state/") != std::string::npos ||
        path.find("/share/") != std::string::npos || path.ends_with("relay.key") || path.ends_with("downloaded.txt"))
      continue;
    std::ifstream in(path, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    for (const auto& secret : secrets) EXPECT_FALSE(holds(text, secret)) << path << " holds a secret";
    scanned.push_back(entry.path().filename().string());
  }
  for (const char* log : {"program-a.log", "program-b.log", "a.log", "b.log", "veltrune.ini"})
    EXPECT_NE(std::find(scanned.begin(), scanned.end(), log), scanned.end()) << log << " was not looked at";
}

}  // namespace
}  // namespace veltrune::e2e
