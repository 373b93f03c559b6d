// The viewer window under Qt's offscreen platform against a scripted host on loopback: one window
// at a time, its texts, the failure panel, the status bar, and input sent only while connected.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>

#include "App/RemoteDesktop/ReasonLabel.h"
#include "App/RemoteDesktop/RemoteScreenView.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "tests/RemoteDesktop/FakeHost.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/Support/BrokenWords.h"
#include "tests/Support/QtChild.h"

namespace veltrune::rd {
namespace {

using namespace veltrune::rd::test;
using Kind = ViewerSession::State::Kind;

class ViewerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer.setPort(host.port());
    viewer.setSessionSetup([](ViewerSession& s) { s.setDeviceName(QStringLiteral("viewer")); });
  }

  static void acceptAll(FakeHost& h, HelloAck ack = FakeHost::accept()) {
    h.script = [ack](TavrelleConnection& c, const Message& m) {
      if (std::holds_alternative<Hello>(m.value)) c.send(Message{ack});
    };
  }
  template <class T>
  T* find(const char* name) const {
    return viewer.window() ? viewer.window()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  bool waitFor(Kind kind) {
    return processEventsUntil([&] { return viewer.session() && viewer.session()->state().kind == kind; });
  }

  FakeHost host;
  RemoteViewerController viewer;
};

TEST_F(ViewerWindowTest, OpensTitledAndConnecting) {
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("小王的电脑"));
  ASSERT_NE(viewer.window(), nullptr);
  EXPECT_EQ(viewer.window()->windowTitle(), QStringLiteral("远程桌面 - 小王的电脑"));
  EXPECT_EQ(viewer.window()->size(), QSize(1100, 700));
  auto* text = find<QLabel>("connectingText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text->text(), QStringLiteral("正在连接…"));
  ASSERT_TRUE(processEventsUntil([&] { return !host.received.empty(); }));
  EXPECT_EQ(host.received[0], (Message{Hello{2, "123456", "viewer", 0, 0}}));
}

TEST_F(ViewerWindowTest, InputBeforeConnectedIsNeitherSentNorCounted) {
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("n"));
  ASSERT_TRUE(processEventsUntil([&] { return !host.received.empty(); }));
  viewer.sendInput({MouseMove{0.5f, 0.5f}});
  EXPECT_EQ(viewer.session()->inputHealth().sent, 0);

  host.connections[0]->send(Message{FakeHost::accept()});
  ASSERT_TRUE(waitFor(Kind::connected));
  viewer.sendInput({KeyDown{4, {}, false}});
  EXPECT_EQ(viewer.session()->inputHealth().sent, 1);
  ASSERT_TRUE(processEventsUntil([&] { return !host.receivedOf<Input>().empty(); }));
  EXPECT_EQ(host.receivedOf<Input>().size(), 1u);
  EXPECT_EQ(host.receivedOf<Input>()[0].event, (InputEvent{KeyDown{4, {}, false}}));
}

TEST_F(ViewerWindowTest, StatusBarAndControlSwitch) {
  acceptAll(host);
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("n"));
  ASSERT_TRUE(waitFor(Kind::connected));
  EXPECT_EQ(find<QLabel>("screenSize")->text(), QStringLiteral("1920×1080"));
  EXPECT_EQ(find<QLabel>("frameRate")->text(), QStringLiteral("0 帧/秒"));
  EXPECT_EQ(find<QLabel>("latency")->text(), QStringLiteral("延迟 0 毫秒"));
  auto* screen = find<RemoteScreenView>("remoteScreen");
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->isVisible());

  find<QCheckBox>("allowControl")->setChecked(false);
  EXPECT_FALSE(screen->isControlEnabled());
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), screen->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(screen, &press);
  EXPECT_EQ(viewer.session()->inputHealth().blocked, 1);
  EXPECT_EQ(viewer.session()->inputHealth().sent, 0);
}

TEST_F(ViewerWindowTest, RefusedPinShowsTheHostsReasonAndCloseButtonCloses) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{HelloAck{false, {}, "<b>PIN 错误</b>"}});
  };
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("000000"), QStringLiteral("n"));
  ASSERT_TRUE(waitFor(Kind::failed));
  auto* reason = find<QLabel>("failureReason");
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(reason->isVisible());
  EXPECT_EQ(reason->text(), QStringLiteral("<b>PIN 错误</b>"));
  EXPECT_EQ(reason->textFormat(), Qt::PlainText);
  QPointer<QWidget> window = viewer.window();
  find<QPushButton>("closeButton")->click();
  EXPECT_EQ(viewer.window(), nullptr);
  EXPECT_EQ(viewer.session(), nullptr);
  EXPECT_TRUE(processEventsUntil([&] { return window.isNull(); }));
}

// The failure panel shows the whole reason, however long, wrapped within its 420-point column:
// a latin word that fits on a line stays whole ("need|s" would not), Chinese breaks between
// characters, and only a token longer than the line breaks inside.
struct ReasonCase {
  const char* name;
  std::string note;
};

class FailureReasonTest : public ViewerWindowTest, public ::testing::WithParamInterface<ReasonCase> {};

QString withoutSpaces(QString text) {
  text.remove(QRegularExpression(QStringLiteral("\\s")));
  return text;
}

TEST_P(FailureReasonTest, IsShownWholeAndWrappedBetweenWords) {
  const std::string note = GetParam().note;
  host.script = [note](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{HelloAck{false, {}, note}});
  };
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("000000"), QStringLiteral("n"));
  ASSERT_TRUE(waitFor(Kind::failed));
  auto* reason = find<ReasonLabel>("failureReason");
  ASSERT_NE(reason, nullptr);
  ASSERT_TRUE(processEventsUntil([&] { return reason->isVisible(); }));
  processEventsFor(std::chrono::milliseconds(20));  // layouts settle
  const QRect box = reason->contentsRect();
  EXPECT_LE(box.width(), 420);
  const QStringList lines = reason->lines(box.width());
  const QFontMetrics fm = reason->fontMetrics();
  EXPECT_EQ(withoutSpaces(lines.join(QString())), withoutSpaces(reason->text()));
  for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line.trimmed()), box.width()) << line.toStdString();
  EXPECT_LE(fm.height() + int(lines.size() - 1) * fm.lineSpacing(), box.height());
  const QString broken = veltrune::testing::brokenLatinWord(lines, fm, box.width());
  EXPECT_TRUE(broken.isEmpty()) << broken.toStdString() << " in " << lines.join(u'/').toStdString();
  // The panel's other parts are not pushed over it.
  auto* close = find<QPushButton>("closeButton");
  EXPECT_GE(close->geometry().top(), reason->geometry().bottom());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FailureReasonTest,
    ::testing::Values(ReasonCase{"OneLine", "与对端的连接已断开"},
                      ReasonCase{"Long", std::string("主机拒绝了这次连接：") + std::string(60, 'x') +
                                             "，请确认对方已经打开「允许远程控制本机」并且 PIN 没有输错，然后再试一次。"},
                      ReasonCase{"LongestNote", std::string(200, 'W')},
                      ReasonCase{"ManyWords", [] {
                                   std::string s;
                                   for (int i = 0; i < 30; ++i) s += "word" + std::to_string(i) + " ";
                                   return s;
                                 }()},
                      ReasonCase{"EnglishFromTheHost",
                                 "采集屏幕失败：capture: this is a Wayland session; screen sharing needs an X11 "
                                 "session, so the other side needs to log out and choose an Xorg session first"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewerWindowTest, SecondOpenClosesTheFirstAndSaysGoodbye) {
  FakeHost second;
  acceptAll(host);
  acceptAll(second);
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("one"));
  ASSERT_TRUE(waitFor(Kind::connected));
  QPointer<QWidget> first = viewer.window();
  viewer.setPort(second.port());
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("two"));
  EXPECT_NE(viewer.window(), first.data());
  EXPECT_TRUE(processEventsUntil([&] { return first.isNull(); }));
  ASSERT_TRUE(processEventsUntil([&] { return !host.receivedOf<Bye>().empty(); }));
  EXPECT_EQ(host.receivedOf<Bye>()[0].reason, "viewer closed");
  ASSERT_TRUE(waitFor(Kind::connected));
  EXPECT_EQ(viewer.window()->windowTitle(), QStringLiteral("远程桌面 - two"));
}

TEST_F(ViewerWindowTest, UserClosingTheWindowSaysViewerClosed) {
  acceptAll(host);
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("n"));
  ASSERT_TRUE(waitFor(Kind::connected));
  viewer.window()->close();
  EXPECT_EQ(viewer.session(), nullptr);
  ASSERT_TRUE(processEventsUntil([&] { return !host.receivedOf<Bye>().empty(); }));
  EXPECT_EQ(host.receivedOf<Bye>()[0].reason, "viewer closed");
  EXPECT_TRUE(processEventsUntil([&] { return host.closedConnections == 1; }));
}

TEST_F(ViewerWindowTest, DisconnectButtonCloses) {
  acceptAll(host);
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("n"));
  ASSERT_TRUE(waitFor(Kind::connected));
  find<QPushButton>("disconnectButton")->click();
  EXPECT_EQ(viewer.window(), nullptr);
  ASSERT_TRUE(processEventsUntil([&] { return !host.receivedOf<Bye>().empty(); }));
}

// A key held when the viewer stops sending goes up on the host first; a goodbye comes after it.
struct HeldKeyCase {
  const char* name;
  std::function<void(RemoteViewerController&)> end;
  bool saysGoodbye;
};

class HeldKeyTest : public ViewerWindowTest, public ::testing::WithParamInterface<HeldKeyCase> {};

TEST_P(HeldKeyTest, IsReleasedOnTheHost) {
  acceptAll(host);
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("n"));
  ASSERT_TRUE(waitFor(Kind::connected));
  auto* screen = find<RemoteScreenView>("remoteScreen");
  ASSERT_NE(screen, nullptr);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
  QApplication::sendEvent(screen, &press);
  GetParam().end(viewer);

  std::vector<Message> expected = {Message{Input{{KeyDown{4, {}, false}}}}, Message{Input{{KeyUp{4, {}}}}},
                                   Message{Input{{FlagsChanged{{}}}}}};
  if (GetParam().saysGoodbye) expected.push_back(Message{Bye{"viewer closed"}});
  ASSERT_TRUE(processEventsUntil([&] { return host.received.size() >= expected.size() + 1; }));
  processEventsFor(std::chrono::milliseconds(50));
  const std::vector<Message> got(host.received.begin() + 1, host.received.end());  // after hello
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldKeyTest,
    ::testing::Values(
        HeldKeyCase{"Close", [](RemoteViewerController& v) { v.close(); }, true},
        HeldKeyCase{"UserClosesTheWindow", [](RemoteViewerController& v) { v.window()->close(); }, true},
        HeldKeyCase{"DisconnectButton",
                    [](RemoteViewerController& v) {
                      ::veltrune::testing::child<QPushButton>(v.window(), QStringLiteral("disconnectButton"))->click();
                    },
                    true},
        HeldKeyCase{"ControlSwitchedOff",
                    [](RemoteViewerController& v) {
                      ::veltrune::testing::child<QCheckBox>(v.window(), QStringLiteral("allowControl"))->setChecked(false);
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrune::rd
