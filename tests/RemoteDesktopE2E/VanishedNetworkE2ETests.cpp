// A viewer whose network vanishes without a FIN or a reset: the link between the host's network
// namespace and the viewer's is made to drop everything, both ways, in silence. The host must let
// the viewer go and report it gone as it does for any viewer that leaves (the list without it,
// the disconnect report behind "… 已断开。", the log line), with a still screen (nothing to send,
// so only keep-alive can notice) and with a changing one (frames left unacknowledged); our viewer
// on the other side must give up on the host and show why instead of a frozen picture. The host
// serves a private Xvfb with the system's capture and encoder; the viewer window runs on Qt's
// offscreen platform. As root, in namespaces the test creates.

#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "tests/E2E/NamespacePair.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktop/LogLines.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/RemoteDesktopE2E/SilentViewer.h"

namespace veltrune::rd {
namespace {

using test::LogLines;
using test::processEventsUntil;
using Kind = ViewerSession::State::Kind;
using Names = std::vector<std::string>;

// How long each side may take to give up on the other once the link is cut. The sockets give a
// silent peer up within 25 s, the write stall and the viewer's pong deadline within about 10 s;
// the kernel's defaults kept a viewer for over 11 minutes. 90 s leaves a loaded machine room and
// is still far below those minutes, so a side that no longer notices fails here instead of
// passing slowly.
constexpr int kVanishBoundMs = 90'000;
constexpr const char* kPin = "135790";

// A host listening on its end of the link, in its own namespace, serving a private Xvfb with a
// coloured box on it; the test itself then stands on the viewer's side.
class VanishedNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = e2e::NamespacePair::missingPrerequisite(); !missing.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "cannot run in CI: " << missing;
      GTEST_SKIP() << "needs network namespaces: " << missing;
    }
    // The X server is started from the machine's namespace (Xvfb.h); the host reaches it through
    // its socket file from the host's.
    ASSERT_FALSE(xvfb.name().empty());
    xvfb.becomeTheSession();
    x = std::make_unique<veltrune::test::XDrawing>(xvfb.name());
    box = x->window(40, 30, 160, 120, 0x2040a0);
    net = std::make_unique<e2e::NamespacePair>();

    // The host's threads are started here, so its sockets are the host namespace's.
    net->enterHost();
    HostSettings settings;
    settings.port = 0;
    settings.pin = kPin;
    settings.bindAddress = e2e::NamespacePair::kHostAddress;
    host = std::make_unique<HostServer>(settings);
    host->onStatusChange = [this](const HostStatus& s) { statuses.push_back(s); };
    host->onClientsChange = [this](const std::vector<ConnectedClient>& list) {
      Names names;
      for (const auto& c : list) names.push_back(c.name);
      clientLists.push_back(names);
    };
    host->onStatsChange = [this](const StreamStats& s) { stats.push_back(s); };
    host->onViewerDisconnected = [this](const std::string& name) { gone.push_back(name); };
    host->start();
    ASSERT_TRUE(
        processEventsUntil([&] { return !statuses.empty() && statuses.back().kind == HostStatus::Kind::listening; }));
    port = statuses.back().port;
    net->enterPeer();
  }

  void TearDown() override {
    changing.stop();
    viewer.close();
    if (host) {
      bool stopped = false;
      host->stop([&] { stopped = true; });
      EXPECT_TRUE(processEventsUntil([&] { return stopped; }));
      host.reset();
    }
    net.reset();
  }

  // Statistics seconds, from the `from`th on, that ended the list without a frame.
  int stillSecondsSince(std::size_t from) const {
    int still = 0;
    for (std::size_t i = from; i < stats.size(); ++i) still = stats[i].encodedFPS == 0 ? still + 1 : 0;
    return still;
  }

  std::string report() { return "host log:\n" + log.all(); }

  LogLines log;
  veltrune::test::Xvfb xvfb{"320x240x24"};
  std::unique_ptr<veltrune::test::XDrawing> x;
  xcb_window_t box = 0;
  std::unique_ptr<e2e::NamespacePair> net;
  std::vector<HostStatus> statuses;
  std::vector<Names> clientLists;
  std::vector<StreamStats> stats;
  Names gone;
  std::unique_ptr<HostServer> host;
  std::uint16_t port = 0;
  RemoteViewerController viewer;
  QTimer changing;
};

// A still screen: once the last picture's refreshes are over and the viewer has read them, the
// host has nothing to send and the viewer sends nothing, so when the link goes silent only the
// sockets' keep-alive can tell.
TEST_F(VanishedNetwork, AHostWithAStillScreenLetsGoOfAViewerWhoseLinkWentSilent) {
  test::SilentViewer silent(e2e::NamespacePair::kHostAddress, port, kPin, "silent viewer");
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(processEventsUntil([&] { return silent.videoFrames() > 0; })) << report();
  ASSERT_TRUE(processEventsUntil([&] { return !clientLists.empty() && clientLists.back() == Names{"silent viewer"}; }));
  const std::size_t from = stats.size();
  ASSERT_TRUE(processEventsUntil([&] { return stillSecondsSince(from) >= 2; })) << report();

  net->cut();
  ASSERT_TRUE(processEventsUntil([&] { return !gone.empty(); }, std::chrono::milliseconds(kVanishBoundMs))) << report();
  EXPECT_EQ(gone, Names{"silent viewer"});
  EXPECT_TRUE(processEventsUntil([&] { return clientLists.back().empty(); }));
  EXPECT_TRUE(log.has("远程桌面：client silent viewer disconnected")) << report();
}

// A changing screen: the host keeps sending frames that are never acknowledged, and our viewer
// keeps pinging a host that never answers. Each side gives the other up; the viewer says why.
TEST_F(VanishedNetwork, WhileTheScreenChangesBothSidesGiveUpOnEachOther) {
  viewer.setPort(port);
  viewer.setSessionSetup([](ViewerSession& s) { s.setDeviceName(QStringLiteral("e2e viewer")); });
  viewer.open(QString::fromLatin1(e2e::NamespacePair::kHostAddress), QString::fromLatin1(kPin), QStringLiteral("host"));
  ASSERT_TRUE(processEventsUntil([&] { return viewer.session() && !viewer.session()->renderer().image().isNull(); }))
      << (viewer.session() ? viewer.session()->state().reason.toStdString() : "") << report();
  ASSERT_TRUE(processEventsUntil([&] { return !clientLists.empty() && clientLists.back() == Names{"e2e viewer"}; }));

  bool blue = false;
  QObject::connect(&changing, &QTimer::timeout, [&] { x->recolour(box, (blue = !blue) ? 0x2040a0 : 0xa04020); });
  changing.start(40);
  // Frames flow: a second with more than the six refreshes a still screen may send.
  const std::size_t from = stats.size();
  ASSERT_TRUE(processEventsUntil(
      [&] {
        return std::any_of(stats.begin() + static_cast<std::ptrdiff_t>(from), stats.end(),
                           [](const StreamStats& s) { return s.encodedFPS > 6; });
      }))
      << report();

  net->cut();
  ViewerSession* session = viewer.session();
  ASSERT_TRUE(processEventsUntil([&] { return !gone.empty() && session->state().kind == Kind::failed; }, std::chrono::milliseconds(kVanishBoundMs)))
      << "host gone: " << gone.size() << ", viewer: " << session->state().reason.toStdString() << "\n"
      << report();
  EXPECT_EQ(gone, Names{"e2e viewer"});
  EXPECT_TRUE(processEventsUntil([&] { return clientLists.back().empty(); }));
  EXPECT_TRUE(log.has("远程桌面：client e2e viewer disconnected")) << report();

  const QString reason = session->state().reason;
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^对端 \\d+ 秒没有回应，连接可能已经中断$")).match(reason).hasMatch())
      << reason.toStdString();
  auto* shown = viewer.window()->findChild<QLabel*>(QStringLiteral("failureReason"));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), reason);
}

}  // namespace
}  // namespace veltrune::rd
