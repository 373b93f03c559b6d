// The home page, the members section, member cards and the PIN sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <QHBoxLayout>
#include <QTimeLine>
#include <QTimer>
#include <QPainter>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Home/MembersSection.h"
#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"
#include "Fakes.h"
#include "tests/Support/Wait.h"

namespace veltrune::screens {
namespace {

using testing::World;
using testing::runQueued;
using testing::child;
using testing::labelText;
using State = InstallerPort::State;


TEST(Greeting, HourBoundaries) {
  struct Case {
    int h, m;
    const char* phrase;
  };
  for (const Case& c : {Case{4, 59, "晚上好"}, Case{5, 0, "早上好"}, Case{11, 59, "早上好"},
                        Case{12, 0, "下午好"}, Case{17, 59, "下午好"}, Case{18, 0, "晚上好"},
                        Case{0, 0, "晚上好"}, Case{23, 59, "晚上好"}}) {
    const QDateTime t(QDate(2026, 12, 16), QTime(c.h, c.m));
    EXPECT_EQ(greetingText(t, {}), QString::fromUtf8(c.phrase) + QStringLiteral("！")) << c.h << ":" << c.m;
  }
  const QDateTime morning(QDate(2026, 12, 16), QTime(9, 0));
  EXPECT_EQ(greetingText(morning, QStringLiteral("小明")), QStringLiteral("早上好，小明"));
}

TEST(Greeting, ShownWithTheInjectedClockAndName) {
  World w;
  w.app.name = QStringLiteral("林");
  auto ctx = w.context();
  ctx.now = [] { return QDateTime(QDate(2026, 1, 1), QTime(12, 0)); };
  HomeView home(ctx);
  home.show();
  EXPECT_EQ(labelText(&home, "greeting"), QStringLiteral("下午好，林"));
}

class Notes : public ::testing::Test {
 protected:
  // The note the banner shows, as the user reads it.
  static QString shownNote(HomeView* home) { return labelText(home, "noteText"); }
  static QTimer* noteTimer(HomeView* home) { return child<QTimer>(home, "noteTimer"); }
  // One turn of the banner, as its timer makes it when its interval has passed.
  static void turn(HomeView* home) { ASSERT_TRUE(QMetaObject::invokeMethod(noteTimer(home), "timeout")); }

  std::unique_ptr<HomeView> make(std::vector<std::string> notes) {
    w.api.notes = std::move(notes);
    auto ctx = w.context();
    ctx.noteIntervalMs = interval;
    auto home = std::make_unique<HomeView>(ctx);
    home->show();
    runQueued();
    return home;
  }
  World w;
  int interval = 250;
};

TEST_F(Notes, NoneHidesTheBanner) {
  auto home = make({});
  EXPECT_FALSE(child<QWidget>(home.get(), "noteBanner")->isVisible());
  EXPECT_FALSE(noteTimer(home.get())->isActive());
}

TEST_F(Notes, OneIsShownAndNeverRotates) {
  auto home = make({"维护通知"});
  EXPECT_EQ(shownNote(home.get()), QStringLiteral("维护通知"));
  auto* banner = child<QWidget>(home.get(), "noteBanner");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_TRUE(banner->toolTip().contains(QStringLiteral("维护通知")));
  EXPECT_FALSE(noteTimer(home.get())->isActive());
  QTest::qWait(2 * interval);
  EXPECT_EQ(shownNote(home.get()), QStringLiteral("维护通知"));
}

TEST_F(Notes, MarkupIsShownAsText) {
  auto home = make({"<b>加粗</b> & <a href='x'>链接</a>"});
  const QString tip = child<QWidget>(home.get(), "noteBanner")->toolTip();
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;加粗&lt;/b&gt; &amp; &lt;a href='x'&gt;"))) << tip.toStdString();
  EXPECT_EQ(labelText(home.get(), "noteText"), QStringLiteral("<b>加粗</b> & <a href='x'>链接</a>"));
}

// The turns are made here by the banner's own timer, which is told its interval has passed: a
// loaded machine may hold the test longer than any interval short enough to wait for. The
// cross-fade test below waits for real turns.
TEST_F(Notes, ThreeRotateAndRestartAfterLeaving) {
  interval = 3'600'000;
  auto home = make({"一", "二", "三"});
  QTimer* timer = noteTimer(home.get());
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), interval);
  std::vector<QString> seen{shownNote(home.get())};
  for (int i = 0; i < 3; ++i) {
    turn(home.get());
    seen.push_back(shownNote(home.get()));
  }
  EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三"), QStringLiteral("一")}));
  turn(home.get());
  EXPECT_EQ(shownNote(home.get()), QStringLiteral("二"));
  // Leaving stops the rotation; coming back fetches again and starts at the first note.
  home->hide();
  EXPECT_FALSE(timer->isActive());
  home->show();
  runQueued();
  EXPECT_EQ(w.api.noteFetches, 2);
  EXPECT_EQ(shownNote(home.get()), QStringLiteral("一"));
  EXPECT_TRUE(timer->isActive());
}

// The banner's cross-fade runs every few seconds for as long as the page is open. Half-way, the
// old note is still there, fading out, while the new one fades in; and no frame of it repaints
// anything outside the banner.
TEST_F(Notes, TheFadeCrossFadesWithinTheBanner) {
  motion::setEnabled(true);
  struct MotionOff {
    ~MotionOff() { motion::setEnabled(false); }
  } motionOff;
  const std::string longNote = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  w.api.notes = {longNote, "甲"};
  auto ctx = w.context();
  ctx.noteIntervalMs = 1000;  // one fade ends well before the next note
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  layout->addWidget(new QWidget(&window));
  auto* home = new HomeView(ctx, &window);
  layout->addWidget(home, 1);
  w.network.list = {testing::device("1", "甲"), testing::site("2", "乙")};
  window.resize(900, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, veltrune::testing::kMustHappenWithinMs));
  w.network.publishMembers();
  runQueued();
  auto* banner = child<QWidget>(&window, "noteBanner");
  auto* line = child<TextLabel>(banner, "noteText");
  ASSERT_TRUE(banner->isVisible());  // the long note, or the short one if a turn came already
  const int longWidth = line->fontMetrics().horizontalAdvance(QString::fromStdString(longNote));
  const int shortWidth = line->fontMetrics().horizontalAdvance(QStringLiteral("甲"));
  ASSERT_LT(shortWidth + 40, std::min(longWidth, line->width()));

  // Every paint of the window, as a region of the window, while the note changes.
  struct PaintLog : QObject {
    QWidget* window;
    QRegion painted;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) {
        auto* widget = static_cast<QWidget*>(o);
        painted += static_cast<QPaintEvent*>(e)->region().translated(widget->mapTo(window, QPoint()));
      }
      return false;
    }
  } log;
  log.window = &window;
  QList<QWidget*> all = window.findChildren<QWidget*>();
  all.push_back(&window);
  // The first showing's paints are done now, however late a loaded machine would run them.
  window.repaint();
  QTest::qWait(50);
  for (QWidget* widget : all) widget->installEventFilter(&log);

  // A fade from the long note to the short one (a loaded machine may have missed the first).
  QPointer<QTimeLine> fade;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    fade = banner->findChild<QTimeLine*>();
    return fade && fade->state() == QTimeLine::Running && line->shownText() == QStringLiteral("甲");
  }, veltrune::testing::kMustHappenWithinMs));
  fade->setPaused(true);
  fade->setCurrentTime(fade->duration() / 2);
  QTest::qWait(50);
  // Ink where only the long note reaches: it is still there, half faded.
  const QImage half = line->grab().toImage();
  const QColor paper = half.pixelColor(half.width() - 1, half.height() / 2);
  int ink = 0;
  for (int x = shortWidth + 20; x < std::min(longWidth, half.width()) - 4; ++x)
    for (int y = 0; y < half.height(); ++y) ink += half.pixelColor(x, y) != paper;
  EXPECT_GT(ink, 20) << "the old note vanished at once instead of fading out";
  fade->setPaused(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fade || fade->state() == QTimeLine::NotRunning; }, veltrune::testing::kMustHappenWithinMs));
  QTest::qWait(50);
  for (QWidget* widget : all) widget->removeEventFilter(&log);

  const QRect bannerRect(banner->mapTo(&window, QPoint()), banner->size());
  EXPECT_FALSE(log.painted.isEmpty());
  EXPECT_TRUE(QRegion(bannerRect).contains(log.painted.boundingRect()))
      << "painted outside the banner: (" << log.painted.boundingRect().x() << ", " << log.painted.boundingRect().y()
      << ") " << log.painted.boundingRect().width() << "x" << log.painted.boundingRect().height();
}

// A frame of the fade looks as if both texts were drawn with their opacities, old with 1 - t and
// new with t, at several points of the curve (within a level of rounding per channel).
TEST_F(Notes, AFadeFrameIsBothTextsDrawnWithTheirOpacities) {
  motion::setEnabled(true);
  struct MotionOff {
    ~MotionOff() { motion::setEnabled(false); }
  } motionOff;
  const QString before = QStringLiteral("一二三四五六 Veltrune 七八九");
  const QString after = QStringLiteral("甲乙 g");
  w.api.notes = {before.toStdString(), after.toStdString()};
  auto ctx = w.context();
  ctx.noteIntervalMs = 1000;
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  auto* home = new HomeView(ctx, &window);
  layout->addWidget(home);
  window.resize(700, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, veltrune::testing::kMustHappenWithinMs));
  runQueued();
  auto* line = child<TextLabel>(&window, "noteText");
  // A fade to the second note (a loaded machine may have missed the first).
  QPointer<QTimeLine> fade;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    fade = line->findChild<QTimeLine*>();
    return fade && fade->state() == QTimeLine::Running && line->shownText() == after;
  }, veltrune::testing::kMustHappenWithinMs));
  fade->setPaused(true);

  // At the line's pixel ratio.
  const auto onWhite = [&](const std::function<void(QPainter&)>& draw) {
    const qreal ratio = line->devicePixelRatioF();
    QImage image((QSizeF(line->size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter p(&image);
    draw(p);
    return image;
  };
  // Each text as the line paints it when it stands alone, drawn with an opacity.
  const auto drawn = [&](const QString& text, qreal opacity) {
    return [=](QPainter& p) {
      TextLabel alone(text, style::caption(), ColorRole::primary);
      alone.setFont(line->font());
      alone.resize(line->size());
      p.setOpacity(opacity);
      alone.render(&p, QPoint(), QRegion(), {});
    };
  };
  for (const double at : {0.2, 0.5, 0.8}) {
    fade->setCurrentTime(int(fade->duration() * at));
    const qreal t = fade->currentValue();
    SCOPED_TRACE("at " + std::to_string(at) + " of the fade, opacity of the new text " + std::to_string(t));
    const QImage got = onWhite([&](QPainter& p) { line->render(&p, QPoint(), QRegion(), {}); });
    const QImage want = onWhite([&](QPainter& p) {
      drawn(before, 1.0 - t)(p);
      drawn(after, t)(p);
    });
    int inked = 0, worst = 0;
    for (int y = 0; y < want.height(); ++y)
      for (int x = 0; x < want.width(); ++x) {
        const QRgb a = got.pixel(x, y), b = want.pixel(x, y);
        inked += b != qRgb(255, 255, 255);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
      }
    EXPECT_GT(inked, 50) << "the reference drew nothing";
    EXPECT_LE(worst, 2) << "a frame differs from the texts drawn with their opacities";
  }
  fade->setPaused(false);
}

TEST(StatusCard, TrafficOnlyWhileConnected) {
  World w;
  w.network.up = 1023;
  w.network.down = 1024;
  w.network.nodeType = QStringLiteral("付费");
  w.network.online = QStringLiteral("01:02:03");
  HomeView home(w.context());
  home.show();
  for (int status : {0, 1, 2, 5}) {
    w.network.setStatus(status);
    EXPECT_EQ(labelText(&home, "metricDownload"), QStringLiteral("--")) << status;
    EXPECT_EQ(labelText(&home, "metricUpload"), QStringLiteral("--")) << status;
  }
  for (int status : {3, 4}) {
    w.network.setStatus(status);
    EXPECT_EQ(labelText(&home, "metricDownload"), QStringLiteral("1.0 KB"));
    EXPECT_EQ(labelText(&home, "metricUpload"), QStringLiteral("1023 B"));
  }
  EXPECT_EQ(labelText(&home, "metricOnline"), QStringLiteral("01:02:03"));
  EXPECT_EQ(labelText(&home, "metricNodeType"), QStringLiteral("付费"));
  auto* button = child<QPushButton>(&home, "connectButton");
  EXPECT_EQ(button->text(), QStringLiteral("连接中"));  // reasserting
  EXPECT_FALSE(button->isEnabled());
  w.network.setStatus(3);
  EXPECT_EQ(button->text(), QStringLiteral("已连接"));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_FALSE(child<QWidget>(&home, "networkError")->isVisible());
  w.network.error = QStringLiteral("获取节点失败");
  w.network.setStatus(1);
  EXPECT_TRUE(child<QWidget>(&home, "networkError")->isVisible());
}

struct ToggleCase {
  int status;
  State installer;
  std::vector<std::string> calls;
  bool sheet;
};

TEST(HomeToggle, DecisionTable) {
  const std::vector<ToggleCase> cases = {
      {1, State::activated, {"network.connect"}, false},
      {1, State::idle, {"installer.activate"}, false},
      {1, State::activating, {"installer.activate"}, false},
      {1, State::needsApproval, {}, true},
      {1, State::disabled, {}, true},
      {1, State::failed, {}, true},
      {3, State::needsApproval, {"network.disconnect"}, false},
      {4, State::idle, {"network.disconnect"}, false},
      {2, State::activated, {"network.disconnect"}, false},
      {0, State::activated, {"network.connect"}, false},
  };
  for (const auto& c : cases) {
    World w;
    w.network.status_ = c.status;
    w.installer.state_ = State::activated;  // no sheet on appearance
    HomeView home(w.context());
    home.show();
    w.installer.state_ = c.installer;
    home.toggleConnection();
    EXPECT_EQ(w.calls, c.calls) << c.status << " " << int(c.installer);
    EXPECT_EQ(home.isShowingExtensionAlert(), c.sheet) << c.status << " " << int(c.installer);
  }
}

TEST(ExtensionSheet, ShownOnAppearanceOnlyWhileDown) {
  World w;
  w.installer.state_ = State::needsApproval;
  w.network.status_ = 3;
  {
    HomeView home(w.context());
    home.show();
    EXPECT_FALSE(home.isShowingExtensionAlert());
  }
  w.network.status_ = 1;
  HomeView home(w.context());
  home.show();
  ASSERT_TRUE(home.isShowingExtensionAlert());
  // Open settings leaves it open; activation closes it and connects by itself.
  QTest::mouseClick(child<QPushButton>(home.extensionSheet(), "extensionOpenSettings"), Qt::LeftButton);
  EXPECT_TRUE(home.isShowingExtensionAlert());
  EXPECT_EQ(w.calls, (testing::Calls{"installer.openSettings"}));
  w.installer.setState(State::activated);
  EXPECT_FALSE(home.isShowingExtensionAlert());
  EXPECT_EQ(w.calls.back(), "network.autoConnect");
}

TEST(ExtensionSheet, ActivationWhileClosedStartsNothingAndCloseButtonCloses) {
  World w;
  w.installer.state_ = State::disabled;
  HomeView home(w.context());
  home.show();
  ASSERT_TRUE(home.isShowingExtensionAlert());
  QTest::mouseClick(child<QPushButton>(home.extensionSheet(), "extensionClose"), Qt::LeftButton);
  runQueued();
  EXPECT_FALSE(home.isShowingExtensionAlert());
  w.installer.setState(State::activated);
  EXPECT_TRUE(w.calls.empty());
}

TEST(ExtensionSheet, FailureShowsTheMessageInsteadOfSteps) {
  World w;
  w.installer.state_ = State::failed;
  w.installer.message = QStringLiteral("无法启动组网服务。");
  HomeView home(w.context());
  home.show();
  ASSERT_TRUE(home.isShowingExtensionAlert());
  EXPECT_EQ(labelText(home.extensionSheet(), "extensionFailure"),
            QStringLiteral("无法启动组网服务。\n\n如果组网仍然能用，可以先不管它；隧道服务 packetmoor.service 下次启动时会换成新安装的版本。"));
}

TEST(MembersSection, ContentStates) {
  World w;
  MembersSection section(w.network, {});
  section.resize(700, 400);
  section.show();
  auto* refresh = child<QPushButton>(&section, "refreshButton");
  EXPECT_EQ(section.content(), MembersSection::Content::empty);
  EXPECT_EQ(labelText(&section, "membersEmpty"), QStringLiteral("暂无组网成员"));
  w.network.loading = true;
  w.network.publishMembers();
  EXPECT_EQ(section.content(), MembersSection::Content::loading);
  EXPECT_FALSE(refresh->isEnabled());
  w.network.list = {testing::device("1", "甲")};
  w.network.publishMembers();
  EXPECT_EQ(section.content(), MembersSection::Content::grid);
  w.network.loading = false;
  w.network.membersError = QStringLiteral("获取组网成员失败：超时");
  w.network.publishMembers();
  EXPECT_EQ(section.content(), MembersSection::Content::error);
  EXPECT_EQ(labelText(&section, "membersError"), QStringLiteral("获取组网成员失败：超时"));
  EXPECT_TRUE(refresh->isEnabled());
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_EQ(w.calls, (testing::Calls{"network.refreshMembers"}));
}

TEST(MembersSection, GridBuildsOnlyCardsNearTheView) {
  World w;
  for (int i = 0; i < 400; ++i) w.network.list.push_back(testing::device(std::to_string(i), "设备" + std::to_string(i)));
  MembersSection section(w.network, {});
  section.resize(700, 400);
  section.show();
  w.network.publishMembers();
  runQueued();
  MemberGrid* grid = section.grid();
  EXPECT_EQ(grid->columns(), 2);
  EXPECT_GT(grid->builtCount(), 0);
  EXPECT_LT(grid->builtCount(), 60);
}

// A long list does not make all the cards near the view in one pass of the event loop: a pass
// makes whole rows, at least MemberGrid::kCardsPerPass cards (two rows of two here), the visible
// rows first, top to bottom. The passes end with the cards made that one pass used to make: those
// whose rows meet the view or a screenful above or below it; and so again after a jump far down.
TEST(MembersSection, ALongListMakesItsCardsAFewRowsAPassVisibleRowsFirst) {
  World w;
  for (int i = 0; i < 400; ++i) w.network.list.push_back(testing::device(std::to_string(i), "设备" + std::to_string(i)));
  MembersSection section(w.network, {});
  section.resize(700, 400);
  section.show();
  MemberGrid* grid = section.grid();
  auto* area = qobject_cast<QScrollArea*>(grid->parentWidget()->parentWidget());
  ASSERT_NE(area, nullptr);
  constexpr int kPerPass = 4;

  std::set<MemberCardView*> seen;
  const auto newCards = [&] {
    std::vector<MemberCardView*> made;
    for (auto* card : grid->findChildren<MemberCardView*>(Qt::FindDirectChildrenOnly))
      if (card->isVisible() && seen.insert(card).second) made.push_back(card);
    return made;
  };
  // The cards each pass makes, until three passes in a row make none (at most 200 passes).
  const auto runPasses = [&] {
    std::vector<std::vector<MemberCardView*>> passes;
    for (int idle = 0, n = 0; idle < 3 && n < 200; ++n) {
      QCoreApplication::processEvents();
      auto made = newCards();
      idle = made.empty() ? idle + 1 : 0;
      if (!made.empty()) passes.push_back(std::move(made));
    }
    return passes;
  };
  const auto view = [&] { return QRect(0, area->verticalScrollBar()->value(), grid->width(), area->viewport()->height()); };
  // The visible cards come first, the rest after them; every pass keeps to its share; at the end
  // exactly the cards whose rows meet the view or a screenful beside it are there.
  const auto expectPasses = [&](const char* step, const std::vector<MemberCardView*>& first) {
    SCOPED_TRACE(step);
    std::vector<std::vector<MemberCardView*>> passes = runPasses();
    if (!first.empty()) passes.insert(passes.begin(), first);
    ASSERT_FALSE(passes.empty());
    const QRect shown = view();
    bool offView = false;
    for (const auto& pass : passes) {
      EXPECT_LE(int(pass.size()), kPerPass);
      for (auto* card : pass) {
        const bool visible = card->geometry().intersects(shown);
        EXPECT_FALSE(visible && offView) << card->member().id << " came after a card out of view";
        offView = offView || !visible;
      }
    }
    // Member i (list order, id "device-i") sits in row i / 2; the first two rows give the pitch.
    std::map<int, MemberCardView*> byIndex;
    for (auto* card : grid->findChildren<MemberCardView*>(Qt::FindDirectChildrenOnly))
      if (card->isVisible()) byIndex[std::stoi(card->member().id.substr(std::strlen("device-")))] = card;
    ASSERT_TRUE(byIndex.count(0) && byIndex.count(2));
    const int top = byIndex[0]->y(), pitch = byIndex[2]->y() - top, h = byIndex[0]->height();
    const QRect wanted = shown.adjusted(0, -shown.height(), 0, shown.height());
    const auto isNear = [&](int i) { return QRect(0, top + i / 2 * pitch, 1, h).intersects(wanted); };
    int near = 0;
    for (int i = 0; i < 400; ++i) {
      if (!isNear(i)) continue;
      ++near;
      EXPECT_TRUE(byIndex.count(i)) << "no card for member " << i;
    }
    EXPECT_GT(near, kPerPass);
    for (const auto& pass : passes)
      for (auto* card : pass) EXPECT_TRUE(isNear(std::stoi(card->member().id.substr(std::strlen("device-"))))) << card->member().id;
  };

  w.network.publishMembers();
  // The pass that publishes the list makes a pass's share at most.
  const auto published = newCards();
  EXPECT_LE(int(published.size()), kPerPass);
  EXPECT_EQ(grid->columns(), 2);
  expectPasses("the list shown", published);
  EXPECT_EQ(grid->builtCount(), int(seen.size()));

  QScrollBar* bar = area->verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  const auto jumped = newCards();
  EXPECT_LE(int(jumped.size()), kPerPass);
  expectPasses("a jump to the middle", jumped);

  // Made out of order, the cards still take Tab in list order: the controls of the rows above the
  // view, made last, come before those below it.
  std::map<QWidget*, int> indexOf;
  for (auto* card : grid->findChildren<MemberCardView*>(Qt::FindDirectChildrenOnly))
    if (card->isVisible()) indexOf[card] = std::stoi(card->member().id.substr(std::strlen("device-")));
  std::vector<int> chain;
  QWidget* top = section.window();
  for (QWidget* at = top->nextInFocusChain(); at != top && chain.size() < 10000; at = at->nextInFocusChain()) {
    if (!(at->focusPolicy() & Qt::TabFocus)) continue;
    for (QWidget* up = at->parentWidget(); up; up = up->parentWidget()) {
      if (const auto found = indexOf.find(up); found != indexOf.end()) {
        chain.push_back(found->second);
        break;
      }
    }
  }
  std::set<int> cardsInChain(chain.begin(), chain.end());
  EXPECT_EQ(int(cardsInChain.size()), grid->builtCount());
  EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()))
      << "a card's controls are out of list order for Tab: " << ::testing::PrintToString(chain);
}

// Cards stay while their members stay: a probe result, a new list of the same members (other
// times, other order) or nothing new at all make no card; what changed shows in the card that was
// there, and a card's actions get its member as it is now. Only a member new to the list gets a
// card made, and the card of a member that left goes.
TEST(MembersSection, CardsAreKeptAndUpdatedInPlace) {
  using PS = network::MemberCard::ProbeStatus;
  World w;
  for (int i = 0; i < 4; ++i) w.network.list.push_back(testing::device(std::to_string(i), "设备" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) w.network.list.push_back(testing::site(std::to_string(i), "站点" + std::to_string(i)));
  std::vector<network::MemberCard> shared;
  MembersSection::Actions actions;
  actions.onFileShare = [&](const network::MemberCard& m, QWidget*) { shared.push_back(m); };
  MembersSection section(w.network, std::move(actions));
  section.resize(700, 900);
  section.show();
  w.network.publishMembers();
  runQueued();
  MemberGrid* grid = section.grid();
  ASSERT_EQ(grid->builtCount(), 6);
  const int made = grid->cardsMade();

  auto cards = [&] {
    std::map<std::string, QPointer<MemberCardView>> byId;
    for (auto* card : grid->findChildren<MemberCardView*>(Qt::FindDirectChildrenOnly)) byId[card->member().id] = card;
    return byId;
  };
  const auto first = cards();
  ASSERT_EQ(first.size(), 6u);
  // Every card of the first list is still the same object and shows its member of the list now,
  // in list order.
  auto expectKeptAndShown = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(grid->cardsMade(), made);
    const auto& list = w.network.list;
    QPointer<MemberCardView> previous;
    for (const auto& member : list) {
      const auto card = first.at(member.id);
      ASSERT_FALSE(card.isNull()) << member.id;
      EXPECT_EQ(card->member(), member);
      if (previous) {
        EXPECT_TRUE(card->y() > previous->y() || card->x() > previous->x()) << member.id;
      }
      previous = card;
    }
  };

  struct Case {
    const char* step;
    std::function<void(std::vector<network::MemberCard>&)> change;
    int index;  // the one member that changed in place, or -1: a whole new list
  };
  const Case cases[] = {
      {"nothing new", [](auto&) {}, -1},
      {"file share found", [](auto& l) { l[1].isFileShareAvailable = true; }, 1},
      {"remote desktop found", [](auto& l) { l[2].isRemoteDesktopAvailable = true; }, 2},
      {"site answers", [](auto& l) { l[4].probeStatus = PS::connected; l[4].probeLatencyMs = 12; }, 4},
      {"same answer again", [](auto& l) { l[4].probeStatus = PS::connected; }, 4},
      {"new refresh: new times, other order, checks start again",
       [](auto& l) {
         for (auto& m : l) m.lastActiveText = "2026-12-16 10:00:00";
         std::swap(l[0], l[2]);
         l[4].probeStatus = PS::checking;
       },
       -1},
  };
  for (const Case& c : cases) {
    c.change(w.network.list);
    if (c.index < 0) w.network.publishMembers();
    else w.network.publishMember(c.index);
    runQueued();
    expectKeptAndShown(c.step);
  }
  EXPECT_EQ(labelText(first.at("site-0"), "probeText"), QStringLiteral("检测中"));
  EXPECT_EQ(labelText(first.at("device-0"), "memberLastActive"), QStringLiteral("2026-12-16 10:00:00"));

  // The share button became usable in place, and hands over the member as shown now.
  auto* share = child<QToolButton>(first.at("device-1"), "fileShareButton");
  ASSERT_TRUE(share->isEnabled());
  QTest::mouseClick(share, Qt::LeftButton);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_TRUE(shared[0].isFileShareAvailable);
  EXPECT_EQ(shared[0].lastActiveText, "2026-12-16 10:00:00");

  // One member leaves, another comes: one card made, one gone, the rest kept.
  w.network.list.erase(w.network.list.begin() + 3);
  w.network.list.push_back(testing::device("9", "新设备"));
  w.network.publishMembers();
  runQueued();
  EXPECT_EQ(grid->cardsMade(), made + 1);
  EXPECT_TRUE(first.at("device-3").isNull());
  for (const char* id : {"device-0", "device-1", "device-2", "site-0", "site-1"}) EXPECT_FALSE(first.at(id).isNull()) << id;
  EXPECT_EQ(grid->builtCount(), 6);
}

TEST(MemberCard, DeviceContentAndTooltips) {
  network::MemberCard m = testing::device("1", "工作站");
  MemberCardView card(m, {});
  EXPECT_EQ(labelText(&card, "memberTitle"), QStringLiteral("工作站"));
  EXPECT_EQ(labelText(&card, "memberKind"), QStringLiteral("Linux"));
  EXPECT_EQ(labelText(&card, "memberStatus"), QStringLiteral("在线"));
  EXPECT_EQ(child<TextLabel>(&card, "memberStatus")->role(), ColorRole::green);
  EXPECT_EQ(labelText(&card, "memberNetworkLabel"), QStringLiteral("内网 IP"));
  EXPECT_EQ(labelText(&card, "memberNetworkValue"), QStringLiteral("10.8.0.7"));
  EXPECT_EQ(labelText(&card, "memberLastActive"), QStringLiteral("2026-12-16 09:30:00"));
  EXPECT_EQ(labelText(&card, "memberDetailLabel"), QStringLiteral("操作系统"));
  EXPECT_EQ(labelText(&card, "memberDetail"), QStringLiteral("Linux"));
  EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("currentDeviceBadge")), nullptr);
  auto* share = child<QToolButton>(&card, "fileShareButton");
  auto* remote = child<QToolButton>(&card, "remoteDesktopButton");
  EXPECT_FALSE(share->isEnabled());
  EXPECT_EQ(share->toolTip(), QStringLiteral("对方未开启文件共享"));
  EXPECT_FALSE(remote->isEnabled());
  EXPECT_EQ(remote->toolTip(), QStringLiteral("对方未开启远程桌面"));

  m.isFileShareAvailable = m.isRemoteDesktopAvailable = true;
  MemberCardView on(m, {});
  EXPECT_TRUE(child<QToolButton>(&on, "fileShareButton")->isEnabled());
  EXPECT_EQ(child<QToolButton>(&on, "fileShareButton")->toolTip(), QStringLiteral("打开对方的文件共享"));
  EXPECT_TRUE(child<QToolButton>(&on, "remoteDesktopButton")->isEnabled());
  EXPECT_EQ(child<QToolButton>(&on, "remoteDesktopButton")->toolTip(), QStringLiteral("连接对方的远程桌面"));

  m.isCurrentDevice = true;
  m.isOnline = false;
  m.statusText = "离线";
  MemberCardView self(m, {});
  EXPECT_NE(self.findChild<QWidget*>(QStringLiteral("currentDeviceBadge")), nullptr);
  EXPECT_TRUE(child<QToolButton>(&self, "fileShareButton")->isEnabled());
  EXPECT_FALSE(child<QToolButton>(&self, "remoteDesktopButton")->isEnabled());
  // Its own card says why it never connects, not that the other side is off.
  EXPECT_EQ(child<QToolButton>(&self, "remoteDesktopButton")->toolTip(), QStringLiteral("这是本机，不能连接自己的远程桌面"));
  EXPECT_EQ(child<TextLabel>(&self, "memberStatus")->role(), ColorRole::secondary);
}

// "本机" stands right beside the title, also when the card is wide; a name too long for the card
// is shortened and keeps the badge in view, clear of the status.
TEST(MemberCard, TheBadgeSitsBesideTheTitle) {
  struct Case {
    const char* name;
    const char* title;
    bool elided;
  };
  for (const Case& c : {Case{"short name", "研发-工作站", false},
                        Case{"long name", "研发中心第三事业部二组 张三的 ThinkPad X1 Carbon 第十一代 工作站", true}}) {
    SCOPED_TRACE(c.name);
    network::MemberCard m = testing::device("1", c.title);
    m.isCurrentDevice = true;
    MemberCardView card(m, {});
    card.resize(420, card.sizeHint().height());
    card.show();
    runQueued();
    auto* title = child<TextLabel>(&card, "memberTitle");
    auto* badge = child<QWidget>(&card, "currentDeviceBadge");
    auto* status = child<TextLabel>(&card, "memberStatus");
    const QRect titleBox(title->mapTo(&card, QPoint(0, 0)), title->size());
    const QRect badgeBox(badge->mapTo(&card, QPoint(0, 0)), badge->size());
    const QRect statusBox(status->mapTo(&card, QPoint(0, 0)), status->size());
    // The title's box is no wider than its text, and the badge follows it at the row's spacing.
    EXPECT_LE(titleBox.width(), title->sizeHint().width());
    EXPECT_EQ(badgeBox.left() - titleBox.right() - 1, 6);
    EXPECT_EQ(title->shownText() != title->text(), c.elided) << title->shownText().toStdString();
    EXPECT_LT(badgeBox.right(), statusBox.left());
    EXPECT_TRUE(badge->isVisible());
  }
}

TEST(MemberCard, SiteProbeLine) {
  using PS = network::MemberCard::ProbeStatus;
  struct Case {
    std::optional<std::string> address;
    PS status;
    const char* text;
    ColorRole role;
  };
  for (const Case& c : {Case{std::nullopt, PS::connected, "未分配虚拟IP，无法检测", ColorRole::secondary},
                        Case{std::string(), PS::failed, "未分配虚拟IP，无法检测", ColorRole::secondary},
                        Case{"10.8.0.20", PS::connected, "隧道连通 12ms", ColorRole::green},
                        Case{"10.8.0.20", PS::failed, "隧道不通", ColorRole::red},
                        Case{"10.8.0.20", PS::checking, "检测中", ColorRole::secondary},
                        Case{"10.8.0.20", PS::idle, "未检测", ColorRole::secondary}}) {
    network::MemberCard m = testing::site("1", "上海办公室");
    m.probeAddress = c.address;
    m.probeStatus = c.status;
    m.probeLatencyMs = 12;
    MemberCardView card(m, {});
    EXPECT_EQ(labelText(&card, "probeText"), QString::fromUtf8(c.text));
    EXPECT_EQ(child<TextLabel>(&card, "probeText")->role(), c.role);
    EXPECT_EQ(labelText(&card, "memberDetailLabel"), QStringLiteral("虚拟IP"));
    EXPECT_EQ(labelText(&card, "memberDetail"), QStringLiteral("10.8.0.20"));
  }
  network::MemberCard m = testing::site("1", "站点");
  EXPECT_TRUE(child<QPushButton>(std::make_unique<MemberCardView>(m, MemberCardView::Actions{}).get(), "detailButton")->isEnabled());
  for (std::optional<std::string> cidrs : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    m.siteCidrs = cidrs;
    MemberCardView card(m, {});
    EXPECT_FALSE(child<QPushButton>(&card, "detailButton")->isEnabled());
  }
}

TEST(MemberCard, FileShareOpensExactlyTheShareUrl) {
  World w;
  w.network.list = {testing::device("1", "甲")};
  w.network.list[0].isFileShareAvailable = true;
  w.network.list[0].probeAddress = "100.64.3.9";
  HomeView home(w.context());
  home.resize(800, 600);
  home.show();
  runQueued();
  auto* share = child<QToolButton>(&home, "fileShareButton");
  QTest::mouseClick(share, Qt::LeftButton);
  ASSERT_EQ(w.desktop.opened.size(), 1u);
  EXPECT_EQ(w.desktop.opened[0], QStringLiteral("http://100.64.3.9:30000"));
  network::MemberCard none = testing::device("2", "乙");
  none.probeAddress.reset();
  home.openFileShare(none);
  EXPECT_EQ(w.desktop.opened.size(), 1u);
  EXPECT_FALSE(fileShareUrl(none));

  // No browser registered: a note under the button holds the address to copy.
  EXPECT_EQ(home.findChild<QWidget*>(QStringLiteral("openFailedNote")), nullptr);
  w.desktop.opens = false;
  QTest::mouseClick(share, Qt::LeftButton);
  auto* note = child<QWidget>(&home, "openFailedNote");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_GE(note->y(), share->mapToGlobal(QPoint(0, share->height())).y());
  auto* address = child<QLineEdit>(note, "openFailedAddress");
  EXPECT_EQ(address->text(), QStringLiteral("http://100.64.3.9:30000"));
  EXPECT_TRUE(address->isReadOnly());
  EXPECT_TRUE(child<TextLabel>(note, "openFailedText")->text().startsWith(QStringLiteral("没能打开浏览器")));
}

// A member's address from the server reaches the browser only as a canonical address literal.
TEST(FileShareLink, OnlyAddressLiteralsBecomeLinks) {
  struct Case {
    std::string address;
    std::optional<QString> link;
  };
  const Case cases[] = {
      {"100.64.3.9", QStringLiteral("http://100.64.3.9:30000")},
      {"fd00::1", QStringLiteral("http://[fd00::1]:30000")},
      {"evil.example", std::nullopt},
      {"100.64.3.9/x?y", std::nullopt},
      {"100.64.3.9:80@evil", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    network::MemberCard member = testing::device("1", "甲");
    member.probeAddress = c.address;
    EXPECT_EQ(fileShareUrl(member), c.link) << c.address;
  }
}

TEST(PinSheet, TrimsThePinAndNeedsAnAddress) {
  struct Case {
    QString typed;
    bool enabled;
    QString sent;
  };
  for (const Case& c : {Case{QString(), false, {}}, Case{QStringLiteral("   "), true, QString()},
                        Case{QStringLiteral(" 123456\t"), true, QStringLiteral("123456")},
                        Case{QStringLiteral("12 34"), true, QStringLiteral("12 34")}}) {
    World w;
    network::MemberCard m = testing::device("1", "甲");
    std::vector<std::array<QString, 3>> opened;
    RemoteDesktopPinSheet sheet(m, [&](const QString& h, const QString& p, const QString& n) { opened.push_back({h, p, n}); });
    sheet.show();
    EXPECT_EQ(labelText(&sheet, "pinTitle"), QStringLiteral("连接 甲 的远程桌面"));
    EXPECT_EQ(labelText(&sheet, "pinAddress"), QStringLiteral("10.8.0.7"));
    sheet.pinField()->setText(c.typed);
    EXPECT_EQ(sheet.connectButton()->isEnabled(), c.enabled);
    QTest::keyClick(sheet.pinField(), Qt::Key_Return);
    if (c.enabled) {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0][0], QStringLiteral("10.8.0.7"));
      EXPECT_EQ(opened[0][1], c.sent);
      EXPECT_EQ(opened[0][2], QStringLiteral("甲"));
      EXPECT_FALSE(sheet.isVisible());
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
  network::MemberCard m = testing::device("1", "甲");
  m.probeAddress.reset();
  int opened = 0;
  RemoteDesktopPinSheet sheet(m, [&](const QString&, const QString&, const QString&) { ++opened; });
  sheet.show();
  EXPECT_EQ(labelText(&sheet, "pinAddress"), QStringLiteral("--"));
  sheet.pinField()->setText(QStringLiteral("123456"));
  EXPECT_FALSE(sheet.connectButton()->isEnabled());
  sheet.connectViewer();
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(sheet.isVisible());
}

TEST(PinSheet, OpensFromTheCardWithAnEmptyPin) {
  World w;
  w.network.list = {testing::device("1", "甲")};
  w.network.list[0].isRemoteDesktopAvailable = true;
  HomeView home(w.context());
  home.resize(800, 600);
  home.show();
  runQueued();
  QTest::mouseClick(child<QToolButton>(&home, "remoteDesktopButton"), Qt::LeftButton);
  ASSERT_NE(home.pinSheet(), nullptr);
  EXPECT_TRUE(home.pinSheet()->pinField()->text().isEmpty());
  home.pinSheet()->pinField()->setText(QStringLiteral("654321"));
  QTest::mouseClick(home.pinSheet()->connectButton(), Qt::LeftButton);
  ASSERT_EQ(w.viewers.size(), 1u);
  EXPECT_EQ(w.viewers[0][1], QStringLiteral("654321"));
}

}  // namespace
}  // namespace veltrune::screens

#include "App/Screens/Models/DesktopActions.h"

namespace veltrune::screens {
namespace {

TEST(DesktopActions, OnlyWebAddressesOpen) {
  struct Case {
    const char* address;
    bool opens;
  };
  for (const Case& c : {Case{"http://100.64.3.9:30000", true}, Case{"https://console.example.test/forgetPassword?business=1", true},
                        Case{"HTTPS://Example.test", true}, Case{"file:///etc/passwd", false},
                        Case{"javascript:alert(1)", false}, Case{"ftp://example.test", false},
                        Case{"http:///nohost", false}, Case{"veltrune://sso/login", false}, Case{"", false}}) {
    EXPECT_EQ(isWebAddress(QUrl(QString::fromLatin1(c.address), QUrl::StrictMode)), c.opens) << c.address;
  }
}

}  // namespace
}  // namespace veltrune::screens
