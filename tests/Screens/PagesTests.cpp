// The logs, team-navigation and settings pages under the offscreen platform with fake models.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "App/Core/LogStore.h"
#include "App/Core/LaunchAtLogin.h"
#include "App/Screens/Pages/LinkCard.h"
#include "App/Screens/Pages/LogTextView.h"
#include "App/Screens/Pages/LogsView.h"
#include "App/Screens/Pages/SettingsView.h"
#include "App/Screens/Pages/TeamNavView.h"
#include "App/Screens/Style/Widgets.h"
#include "Fakes.h"
#include "PagesFakes.h"
#include "Records/Envelopes.h"
#include "tests/Support/Wait.h"

namespace veltrune::screens {
namespace {

using testing::runQueued;
using testing::World;
using L = LogEntry::Level;

// --- Logs page

struct LogsFixture : ::testing::Test {
  World w;
  // The test's own store, not LogStore::shared(), so nothing logged elsewhere gets among the
  // entries counted here.
  LogStore store;
  QDateTime t0 = QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0));
  // Entries added so far, and the default offset of the next one: the third plain add() is stamped
  // 09:00:02.
  int n = 0;

  // Without `secondsLater` every entry is one second newer than the one before and belongs at the
  // end. A value of 0 or more sets the offset from t0 instead, which lets a test add an entry
  // older than the last one.
  void add(L level, const QString& message, int secondsLater = -1) {
    store.append(level, message, t0.addSecs(secondsLater >= 0 ? secondsLater : n));
    ++n;
  }
  // What the document must hold for the entries the view's filter lets through. Each line ends in
  // a line feed, the last one too, so the document has one block more than there are lines.
  QString expectedText(const LogsView& view) const {
    QString text;
    for (const LogEntry* e : view.filteredEntries()) text += LogTextView::lineText(*e) + QLatin1Char('\n');
    return text;
  }
};

// Watches the document's own change signal, because comparing the final text could not tell an
// appended line from a text written anew.
TEST_F(LogsFixture, ANewEntryChangesTheDocumentOnlyAtItsEnd) {
  for (int i = 0; i < 5; ++i) add(L::info, QStringLiteral("第 %1 条").arg(i));
  LogsView view(store, w.desktop);
  view.resize(700, 400);
  view.show();
  const int rebuilds = view.textView()->rebuildCount();
  QTextDocument* doc = view.textView()->document();
  struct Change { int position, removed, added; };
  std::vector<Change> changes;
  // Connected after the view has filled the document, so only the edits caused by the add() below
  // are recorded.
  QObject::connect(doc, &QTextDocument::contentsChange, [&](int p, int r, int a) { changes.push_back({p, r, a}); });
  // characterCount() also counts the separator that ends every document; one less is the position
  // where new text starts. An edit at a smaller position would have touched the old lines.
  const int before = doc->characterCount() - 1;
  // A mark on the block itself: it survives as long as the block does and is lost if the line is
  // replaced, even by the same text.
  doc->findBlockByNumber(0).setUserState(5);
  add(L::warning, QStringLiteral("新的一条"));
  ASSERT_FALSE(changes.empty());
  for (const Change& c : changes) {
    EXPECT_GE(c.position, before);
    EXPECT_EQ(c.removed, 0);
  }
  EXPECT_EQ(view.textView()->rebuildCount(), rebuilds);
  EXPECT_EQ(doc->findBlockByNumber(0).userState(), 5);
  EXPECT_EQ(view.textView()->toPlainText(), expectedText(view));
  // With auto-scroll on, the end is shown.
  QScrollBar* bar = view.textView()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
}

// The store is filled to its limit first, so one more entry both drops a line at the front and
// adds one at the end.
TEST_F(LogsFixture, TheOldestLineFallsOffTheFrontAtTwoThousand) {
  for (int i = 0; i < 2000; ++i) add(i % 7 == 0 ? L::debug : L::info, QStringLiteral("行 %1").arg(i));
  LogsView view(store, w.desktop);
  view.resize(700, 400);
  view.show();
  const int rebuilds = view.textView()->rebuildCount();
  QTextDocument* doc = view.textView()->document();
  std::vector<std::array<int, 3>> changes;
  QObject::connect(doc, &QTextDocument::contentsChange, [&](int p, int r, int a) { changes.push_back({p, r, a}); });
  // Mark the blocks that must survive: the second line and the last one.
  doc->findBlockByNumber(1).setUserState(7);
  // Blocks count from 0, so 1999 is the last of 2000 lines. Once the first line is gone the marks
  // must be found one block earlier, at 0 and 1998.
  doc->findBlockByNumber(1999).setUserState(8);
  add(L::error, QStringLiteral("第 2001 条"));
  ASSERT_EQ(store.entries().size(), 2000);
  EXPECT_EQ(view.textView()->rebuildCount(), rebuilds);
  // One edit: the first line deleted at the front, one line appended; the lines between are the
  // same blocks as before, not text written anew.
  ASSERT_EQ(changes.size(), 1u);
  // Edits grouped into one edit block are reported as a single change spanning from the first to
  // the last, so it starts at 0. The removed and added counts of such a span may include the lines
  // between, so the marks, not the counts, show that those lines were kept.
  EXPECT_EQ(changes.front()[0], 0);
  EXPECT_EQ(doc->findBlockByNumber(0).userState(), 7);
  EXPECT_EQ(doc->findBlockByNumber(1998).userState(), 8);
  EXPECT_EQ(doc->blockCount(), 2001);  // 2000 lines and the empty block after the last line feed
  EXPECT_EQ(view.textView()->toPlainText(), expectedText(view));
}

// The buttons are level0 for all entries and level1 to level3 for info, warning and error. There
// is none for debug, so a debug line can be seen only with no filter set.
TEST_F(LogsFixture, FilterShowsExactlyOneLevelAndDebugOnlyUnderAll) {
  add(L::debug, QStringLiteral("调试行"));
  add(L::info, QStringLiteral("信息行"));
  add(L::warning, QStringLiteral("警告行"));
  add(L::error, QStringLiteral("错误行"));
  LogsView view(store, w.desktop);
  view.show();
  EXPECT_EQ(view.filteredEntries().size(), 4u);
  const struct { int segment; L level; const char* message; } rows[] = {
      {1, L::info, "信息行"}, {2, L::warning, "警告行"}, {3, L::error, "错误行"}};
  for (const auto& row : rows) {
    // Read anew in each round, so every single click has to cost exactly one rebuild.
    const int rebuilds = view.textView()->rebuildCount();
    testing::child<QPushButton>(&view, QStringLiteral("level%1").arg(row.segment))->click();
    ASSERT_EQ(view.level(), row.level);
    ASSERT_EQ(view.filteredEntries().size(), 1u);
    EXPECT_EQ(view.filteredEntries()[0]->message, QString::fromUtf8(row.message));
    EXPECT_EQ(view.textView()->rebuildCount(), rebuilds + 1);  // a filter change rebuilds
    EXPECT_FALSE(view.textView()->toPlainText().contains(QStringLiteral("调试行")));
  }
  testing::child<QPushButton>(&view, QStringLiteral("level0"))->click();
  EXPECT_TRUE(view.textView()->toPlainText().contains(QStringLiteral("调试行")));
}

// Copies what the filter shows, not the whole store: the warning between the two info entries is
// left out. Lines are joined by a line feed with none after the last, and markup in a message is
// copied as it was logged.
TEST_F(LogsFixture, CopyFormatAndEmptyCopy) {
  add(L::info, QStringLiteral("甲"));
  add(L::warning, QStringLiteral("乙"));
  add(L::info, QStringLiteral("丙 <b>plain</b>"));
  LogsView view(store, w.desktop);
  view.setLevel(L::info);
  testing::child<QPushButton>(&view, QStringLiteral("copyLogs"))->click();
  ASSERT_EQ(w.desktop.copied.size(), 1u);
  const auto& e = store.entries();
  EXPECT_EQ(w.desktop.copied[0], e[0].timeText() + QStringLiteral(" [信息] 甲\n") + e[2].timeText() +
                                     QStringLiteral(" [信息] 丙 <b>plain</b>"));
  view.setLevel(L::error);
  view.copyVisible();
  // No error was logged, so the copy is an empty text. It is handed to the desktop all the same:
  // had nothing been copied, back() would still be the text from the first copy.
  EXPECT_EQ(w.desktop.copied.back(), QString());
}

// Only "b" is visible when the button is clicked, yet "a" must go as well.
TEST_F(LogsFixture, ClearUnderAFilterEmptiesTheWholeStore) {
  add(L::info, QStringLiteral("a"));
  add(L::error, QStringLiteral("b"));
  LogsView view(store, w.desktop);
  view.setLevel(L::error);
  testing::child<QPushButton>(&view, QStringLiteral("clearLogs"))->click();
  EXPECT_TRUE(store.entries().isEmpty());
  // Back to all levels, so that an entry merely hidden by the filter would show up.
  view.setLevel(std::nullopt);
  EXPECT_TRUE(view.textView()->toPlainText().isEmpty());
}

// The offsets 0, 20 and then 10 put the last entry between the other two. It cannot be appended,
// so the view writes its text once more from the sorted store.
TEST_F(LogsFixture, ALateEntryRebuildsInSortedOrder) {
  add(L::info, QStringLiteral("first"), 0);
  add(L::info, QStringLiteral("third"), 20);
  LogsView view(store, w.desktop);
  const int rebuilds = view.textView()->rebuildCount();
  add(L::info, QStringLiteral("second"), 10);
  EXPECT_EQ(view.textView()->rebuildCount(), rebuilds + 1);
  // The line feed after the last line would otherwise give a fourth, empty part.
  const QStringList lines = view.textView()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("second")));
}

// Covers both directions: with the box off a new entry leaves the position alone, and switching it
// on scrolls without waiting for the next entry.
TEST_F(LogsFixture, AutoScrollOffStaysOnReturnItScrollsAtOnce) {
  for (int i = 0; i < 300; ++i) add(L::info, QStringLiteral("行 %1").arg(i));
  LogsView view(store, w.desktop);
  view.resize(600, 300);
  view.show();
  QScrollBar* bar = view.textView()->verticalScrollBar();
  testing::child<QCheckBox>(&view, QStringLiteral("autoScroll"))->setChecked(false);
  // Has to come after the box is switched off; the position is then the reader's own, and the next
  // entry must not move it.
  bar->setValue(0);
  add(L::info, QStringLiteral("more"));
  EXPECT_EQ(bar->value(), 0);
  testing::child<QCheckBox>(&view, QStringLiteral("autoScroll"))->setChecked(true);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Guards the comparisons above: if the 300 lines fitted into the view, value and maximum would
  // both be 0 and the test would pass without any scrolling.
  EXPECT_GT(bar->maximum(), 0);
}

TEST_F(LogsFixture, AMultiLineMessageStaysOneLine) {
  add(L::error, QStringLiteral("一\n二"));
  LogsView view(store, w.desktop);
  // One block for the entry and the empty one after its line feed. A line break kept from the
  // message would make it three, and dropping the oldest entry by its line would no longer fit.
  EXPECT_EQ(view.textView()->document()->blockCount(), 2);
}

// While a burst of entries comes in, repaints of the text are held back to one a frame; the last
// change is painted in the end.
TEST_F(LogsFixture, ABurstEndsPainted) {
  LogsView view(store, w.desktop);
  view.resize(600, 300);
  view.show();
  // A scroll area paints its text on the viewport, so the paint events arrive there and not at the
  // text view.
  QWidget* viewport = view.textView()->viewport();
  int paints = 0;
  struct Counter : QObject {
    // A reference to `paints`, so setting that variable back to 0 further down restarts the count.
    int& n;
    explicit Counter(int& count) : n(count) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++n;
      // Only counts; false lets the event go on to the viewport, which still paints.
      return false;
    }
  } counter(paints);
  viewport->installEventFilter(&counter);
  for (int i = 0; i < 50; ++i) {
    add(L::info, QStringLiteral("行 %1").arg(i));
    // Gives the view a chance to paint between entries, as a running program would; without it the
    // 50 changes would be merged into one repaint anyway.
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(view.textView()->toPlainText(), expectedText(view));  // the text itself is current
  // The held repaint comes once the frame is over: the view never stays behind its text.
  paints = 0;
  // Runs the event loop until a paint arrives. Counting started again after the last entry, so a
  // paint seen now is the one that was held back.
  QTRY_VERIFY_WITH_TIMEOUT(paints >= 1, veltrune::testing::kMustHappenWithinMs);
  // The viewport must not be left with its updates switched off, or later entries would never be
  // painted.
  EXPECT_TRUE(viewport->updatesEnabled());
  viewport->removeEventFilter(&counter);
}

// --- Team navigation page

TEST(TeamNavDecode, StrictTable) {
  // Whole replies, and whether the decoder must take them. An unknown key is ignored, but a
  // missing key, a wrong type or null refuses the reply, and one bad link is enough to refuse all
  // of it.
  const struct { const char* json; bool ok; } rows[] = {
      {R"({"code":10000,"data":{"team":true,"intro_url":"https://i","links":[{"name":"OA","url":"https://oa"}]}})", true},
      {R"({"code":10000,"data":{"team":false,"intro_url":"","links":[],"extra":1}})", true},
      {R"({"code":10000,"data":{"intro_url":"","links":[]}})", false},                 // no team
      {R"({"code":10000,"data":{"team":"true","intro_url":"","links":[]}})", false},   // wrong type
      {R"({"code":10000,"data":{"team":true,"links":[]}})", false},                    // no intro_url
      {R"({"code":10000,"data":{"team":true,"intro_url":null,"links":[]}})", false},   // null
      {R"({"code":10000,"data":{"team":true,"intro_url":"","links":{}}})", false},     // links not a list
      {R"({"code":10000,"data":{"team":true,"intro_url":"","links":[{"name":"OA"}]}})", false},  // no url
      {R"({"code":10000,"data":{"team":true,"intro_url":"","links":[{"name":1,"url":"u"}]}})", false},
  };
  for (const auto& row : rows) {
    const auto result = codec::decodeText<TeamNavEnvelope>(row.json);
    EXPECT_EQ(bool(result), row.ok) << row.json;
  }
  // An "initial" from the server is ignored.
  const auto withInitial = codec::decodeText<TeamNavEnvelope>(
      R"({"code":10000,"data":{"team":true,"intro_url":"","links":[{"name":"办公","url":"https://oa","initial":"X"}]}})");
  ASSERT_TRUE(withInitial);
  // Not just left unshown: the decoded link has no initial at all, so the card falls back to the
  // first character of the name, "办", and not the "X" that was sent.
  EXPECT_FALSE(withInitial.value().data->links[0].initial.has_value());
  EXPECT_EQ(LinkCard(withInitial.value().data->links[0]).badgeText(), QStringLiteral("办"));
}

struct TeamNavFixture : ::testing::Test {
  World w;
  // Holds each request until answer() is called, which is what lets a test look at the page while
  // it is loading.
  testing::FakeTeamNav source;
  SiteAddresses addresses{QStringLiteral("https://www.example.test"), QStringLiteral("https://console.example.test"),
                          QStringLiteral("https://help.example.test")};
  // Takes the links before the intro address, the other way round than TeamNav itself, so that
  // tests that do not care about the address can leave it out.
  static TeamNav nav(bool team, std::vector<TeamNavLink> links, std::string intro = "https://intro.example.test") {
    return TeamNav{team, std::move(intro), std::move(links)};
  }
  // Completes the oldest open request. The completion is taken out of the list before it is
  // called, because it may lead to a new request that grows the same list. The view handles the
  // result from the event queue, hence runQueued() before the caller looks at it.
  void answer(api::ApiResult<TeamNav> result) {
    ASSERT_FALSE(source.pending.empty());
    auto done = std::move(source.pending.front());
    source.pending.erase(source.pending.begin());
    done(std::move(result));
    runQueued();
  }
};

// Progress, grid, empty, intro and failed. Each block has a view of its own, and since answer()
// removes what it completes, the next block's request is again the only one pending.
TEST_F(TeamNavFixture, FiveStates) {
  using C = TeamNavView::Content;
  const std::vector<TeamNavLink> links{{"OA", "https://oa.example.test", std::nullopt},
                                       {"Wiki", "http://wiki.example.test/a/b", std::nullopt},
                                       {"邮箱", "https://mail.example.test", std::nullopt}};
  {
    TeamNavView view(source, w.desktop, addresses);
    view.show();
    EXPECT_EQ(view.content(), C::progress);
    // Showing the page is enough to send the request; nobody calls load() here.
    ASSERT_EQ(source.pending.size(), 1u);
    answer(nav(true, links));
    EXPECT_EQ(view.content(), C::grid);
    EXPECT_EQ(view.shownLinks(), links);
    // Each card opens its own address; the tooltip is the whole address.
    auto cards = view.findChildren<LinkCard*>();
    ASSERT_EQ(cards.size(), 3);
    EXPECT_EQ(testing::shownToolTip(cards[1]), QStringLiteral("http://wiki.example.test/a/b"));
    cards[1]->click();
    ASSERT_EQ(w.desktop.opened.size(), 1u);
    EXPECT_EQ(w.desktop.opened[0], QStringLiteral("http://wiki.example.test/a/b"));
  }
  {
    TeamNavView view(source, w.desktop, addresses);
    view.show();
    answer(nav(true, {}));
    EXPECT_EQ(view.content(), C::empty);
    // An empty list is a valid answer and not a failure, so no retry is offered.
    EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("teamNavRetry")), nullptr);
  }
  {
    TeamNavView view(source, w.desktop, addresses);
    view.show();
    answer(nav(false, links));  // the server's links are not shown
    EXPECT_EQ(view.content(), C::intro);
    // The two cards are made from `addresses`, the website and the console, in place of the three
    // links in the reply.
    ASSERT_EQ(view.shownLinks().size(), 2u);
    EXPECT_EQ(view.shownLinks()[0].name, "Quorlane官网");
    EXPECT_EQ(view.shownLinks()[1].url, "https://console.example.test");
    const auto cards = view.findChildren<LinkCard*>();
    ASSERT_EQ(cards.size(), 2);
    // The name starts with "Q", so this badge is not its first character, unlike that of a server
    // link.
    EXPECT_EQ(cards[0]->badgeText(), QStringLiteral("官"));
    EXPECT_EQ(cards[1]->badgeText(), QStringLiteral("控"));
    auto* learn = view.findChild<QPushButton*>(QStringLiteral("learnTeam"));
    ASSERT_TRUE(learn && learn->isEnabled());
    learn->click();
    // back(), because the list already holds the Wiki address opened in the first block.
    EXPECT_EQ(w.desktop.opened.back(), QStringLiteral("https://intro.example.test"));
  }
  {
    TeamNavView view(source, w.desktop, addresses);
    view.show();
    answer(api::errors::teamNavFailed());
    EXPECT_EQ(view.content(), C::failed);
    auto* retry = view.findChild<QPushButton*>(QStringLiteral("teamNavRetry"));
    ASSERT_NE(retry, nullptr);
    retry->click();
    EXPECT_EQ(view.content(), C::progress);  // until the reply comes
    // The failed request was taken out when it was answered, so this one is the retry's.
    EXPECT_EQ(source.pending.size(), 1u);
    answer(nav(true, links));
    EXPECT_EQ(view.content(), C::grid);
  }
}

// A failed load replaces the page only when there is nothing to show yet. Once links are up, a
// reload that fails must leave them usable.
TEST_F(TeamNavFixture, AFailedReloadKeepsTheGridAndOneRequestAtATime) {
  TeamNavView view(source, w.desktop, addresses);
  view.show();
  view.load();  // still loading: nothing new is sent
  EXPECT_EQ(source.pending.size(), 1u);
  answer(nav(true, {{"OA", "https://oa.example.test", std::nullopt}}));
  // Kept to compare the pointer later: the same widget must still be there, not an equal one built
  // again.
  QWidget* grid = view.findChild<QWidget*>(QStringLiteral("teamNavContent"));
  view.load();
  EXPECT_EQ(view.content(), TeamNavView::Content::grid);  // a reload keeps what is shown
  // Also proves that the second load() did send a request, since answer() fails when none is
  // pending.
  answer(api::errors::notAuthenticated());
  EXPECT_EQ(view.content(), TeamNavView::Content::grid);
  EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("teamNavContent")), grid);
  EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("teamNavRetry")), nullptr);
}

// The source here answers from inside fetchTeamNav(), while the view is still in the middle of its
// own call. The view must put the result in the queue in that case too, so the state changes only
// once the events have run.
TEST_F(TeamNavFixture, TheCompletionIsMovedToTheMainThreadEvenWhenImmediate) {
  struct Immediate : TeamNavSource {
    void fetchTeamNav(std::function<void(api::ApiResult<TeamNav>)> completion) override {
      completion(api::errors::notAuthenticated());
    }
  } immediate;
  TeamNavView view(immediate, w.desktop, addresses);
  view.show();
  EXPECT_EQ(view.content(), TeamNavView::Content::progress);
  runQueued();
  EXPECT_EQ(view.content(), TeamNavView::Content::failed);
}

// With an empty intro address the button stays, but disabled. open() drops an address that is no
// valid URL (here a space in the host and a broken percent escape) and an empty one before they
// reach the desktop.
TEST_F(TeamNavFixture, IntroButtonAndAddressesThatDoNotParse) {
  TeamNavView view(source, w.desktop, addresses);
  view.show();
  answer(nav(false, {}, ""));
  EXPECT_FALSE(testing::child<QPushButton>(&view, QStringLiteral("learnTeam"))->isEnabled());
  view.open(QStringLiteral("http://exa mple.test/%zz"));
  view.open(QString());
  EXPECT_TRUE(w.desktop.opened.empty());
}

// --- Settings page

struct SettingsFixture : ::testing::Test {
  World w;
  // Plays the user's home, so the real autostart folder is never written to. It is deleted with
  // its content after each test.
  QTemporaryDir home;
  // Names the folder without making it; registering has to create it.
  QString autostart() const { return home.filePath(QStringLiteral(".config/autostart")); }
  // A program at `folder`/veltrune (made executable).
  QString program(const QString& folder) {
    // Opening a file for writing does not create missing folders, so they are made first.
    QDir().mkpath(home.filePath(folder));
    const QString path = home.filePath(folder + QStringLiteral("/veltrune"));
    QFile f(path);
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function that returns a
    // QString does not allow.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }
  // Only the tray question is answered; everything else keeps its default, among it the version,
  // which the page then shows as "--".
  PagesContext pages() {
    PagesContext p;
    p.trayAvailable = [] { return true; };
    return p;
  }
};

// The program lies in an unpacked download and not in a bin folder, so it does not count as
// installed. The click is then undone in all three places: the box, the stored setting and the
// disk.
TEST_F(SettingsFixture, OutsideAnInstalledFolderTheHintShowsAndNothingIsWritten) {
  LaunchAtLogin launch(autostart(), program(QStringLiteral("Downloads/veltrune-1.0")));
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages());
  view.show();
  testing::child<QCheckBox>(&view, QStringLiteral("launchAtLogin"))->click();
  EXPECT_EQ(view.launchAtLoginHint(),
            QStringLiteral("请先把本程序安装到系统里（例如 /usr/local/bin），在别处运行时开机自启不会生效。"));
  EXPECT_FALSE(w.settings.launchAtLogin());
  EXPECT_FALSE(testing::child<QCheckBox>(&view, QStringLiteral("launchAtLogin"))->isChecked());
  EXPECT_FALSE(QFile::exists(launch.entryPath()));
}

TEST_F(SettingsFixture, OnWritesTheAutostartEntryOffRemovesIt) {
  const QString exe = program(QStringLiteral(".local/bin"));  // a bin folder in the home counts
  LaunchAtLogin launch(autostart(), exe);
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages());
  view.show();
  auto* box = view.findChild<QCheckBox*>(QStringLiteral("launchAtLogin"));
  box->click();
  ASSERT_TRUE(QFile::exists(launch.entryPath()));
  EXPECT_EQ(launch.status(), LaunchAtLogin::Status::enabled);
  EXPECT_TRUE(w.settings.launchAtLogin());
  EXPECT_FALSE(view.launchAtLoginHint().has_value());
  QFile f(launch.entryPath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  // A path without spaces stands unquoted. The line feed in the expected text makes sure that
  // nothing follows the argument.
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=") + exe + QStringLiteral(" --autostart\n"))) << text.toStdString();
  box->click();
  EXPECT_FALSE(QFile::exists(launch.entryPath()));
  EXPECT_FALSE(w.settings.launchAtLogin());
}

// The entry file is still there, but a line in it switches it off. That is a state of its own,
// apart from a missing entry, and has its own hint.
TEST_F(SettingsFixture, SwitchedOffInTheDesktopSettingsShowsTheApprovalHintWhenActive) {
  LaunchAtLogin launch(autostart(), program(QStringLiteral("opt/veltrune/bin")));
  // registerItem() returns an error or nothing, so no value means that it worked.
  ASSERT_FALSE(launch.registerItem().has_value());
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages());
  view.show();
  EXPECT_TRUE(w.settings.launchAtLogin());  // enabled from outside: the toggle follows
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    QFile f(launch.entryPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The line that enables the entry is cut out before the disabling one is added, so the file
    // does not hold the same key twice with different values.
    f.write(LaunchAtLogin::entryText(launch.executable()).replace(QStringLiteral("X-GNOME-Autostart-enabled=true\n"), QString()).toUtf8() + off);
    f.close();
    QGuiApplication::instance()->setProperty("dummy", 0);
    view.refreshLaunchAtLogin();  // what the program becoming active runs
    EXPECT_EQ(launch.status(), LaunchAtLogin::Status::requiresApproval) << off;
    EXPECT_EQ(view.launchAtLoginHint(),
              QStringLiteral("已注册，但自启动文件 %1 被桌面的设置关掉了。").arg(launch.entryPath()));
    EXPECT_FALSE(w.settings.launchAtLogin());
    // Writes the entry anew, which switches it back on and gives the second way of disabling it
    // the same starting point.
    ASSERT_FALSE(launch.registerItem().has_value());
    view.refreshLaunchAtLogin();
    EXPECT_TRUE(w.settings.launchAtLogin());
  }
}

TEST_F(SettingsFixture, AlreadyEnabledOnlyStoresAndAFailedWriteTurnsItBack) {
  const QString exe = program(QStringLiteral("bin"));
  {
    LaunchAtLogin launch(autostart(), exe);
    ASSERT_FALSE(launch.registerItem().has_value());
    // Compared again after the view is shown: an entry that is already right must not be
    // rewritten, only the setting brought in line with it.
    const QDateTime written = QFileInfo(launch.entryPath()).lastModified();
    SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages());
    view.show();
    EXPECT_TRUE(w.settings.launchAtLogin());
    EXPECT_EQ(QFileInfo(launch.entryPath()).lastModified(), written);
    // Removed behind the view's back, so the refresh has to take the setting from the disk.
    ASSERT_FALSE(launch.unregisterItem().has_value());
    view.refreshLaunchAtLogin();
    EXPECT_FALSE(w.settings.launchAtLogin());
  }
  // The autostart folder cannot be made: a warning in the log, the toggle back off.
  QFile blocker(home.filePath(QStringLiteral("blocked")));
  // A plain file where a folder is needed makes creating "blocked/autostart" fail for every user,
  // while missing write permission would not stop root.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  LaunchAtLogin launch(home.filePath(QStringLiteral("blocked/autostart")), exe);
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages());
  view.show();
  // This store is shared by the whole process and may hold entries of earlier tests, so only
  // growth beyond this count says anything.
  const qsizetype logged = LogStore::shared().entries().size();
  testing::child<QCheckBox>(&view, QStringLiteral("launchAtLogin"))->click();
  EXPECT_FALSE(w.settings.launchAtLogin());
  // The warning reaches the store through the event queue, so it is not there right after the
  // click.
  runQueued();
  const auto& entries = LogStore::shared().entries();
  ASSERT_GT(entries.size(), logged);
  EXPECT_EQ(entries.back().level, L::warning);
  EXPECT_TRUE(entries.back().message.startsWith(QStringLiteral("设置开机自启失败："))) << entries.back().message.toStdString();
}

TEST_F(SettingsFixture, TheEntryFollowsXdgConfigHomeAndQuotesItsPath) {
  // The environment belongs to the whole process, so the value has to be put back for the tests
  // that follow.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("cfg")).toUtf8());
  EXPECT_EQ(LaunchAtLogin::forCurrentUser().entryPath(), home.filePath(QStringLiteral("cfg/autostart/veltrune.desktop")));
  qputenv("XDG_CONFIG_HOME", "relative/cfg");  // ignored, as the base directory rules say
  EXPECT_EQ(LaunchAtLogin::forCurrentUser().entryPath(), QDir::homePath() + QStringLiteral("/.config/autostart/veltrune.desktop"));
  // A null value means that the variable was not set, which is not the same as set to an empty
  // text; it is removed again in that case.
  if (saved.isNull()) qunsetenv("XDG_CONFIG_HOME");
  else qputenv("XDG_CONFIG_HOME", saved);

  const QString spaced = program(QStringLiteral("my apps/bin"));
  LaunchAtLogin launch(autostart(), spaced);
  EXPECT_TRUE(LaunchAtLogin::entryText(spaced).contains(QStringLiteral("Exec=\"") + spaced + QStringLiteral("\" --autostart")));
  ASSERT_FALSE(launch.registerItem().has_value());
  // The quoted path must also be understood when read back, or the entry just written would not
  // count as enabled.
  EXPECT_EQ(launch.status(), LaunchAtLogin::Status::enabled);
  // A program that is gone counts as not enabled.
  QFile::remove(spaced);
  // The entry file itself was not touched; the status looks at the program as well.
  EXPECT_EQ(launch.status(), LaunchAtLogin::Status::notFound);
}

TEST_F(SettingsFixture, ExtensionTextsVersionAndToggles) {
  LaunchAtLogin launch(autostart(), program(QStringLiteral("bin")));
  PagesContext p = pages();
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, p);
  view.show();
  using S = InstallerPort::State;
  const struct { S state; const char* text; } rows[] = {
      {S::idle, "未开始"}, {S::activating, "正在启动"}, {S::needsApproval, "等待在系统认证窗口里允许"},
      {S::disabled, "已安装，但没有运行"}, {S::activated, "已就绪"}, {S::failed, "启动失败"}};
  // Set once for all states: the message is there from the start, but the page shows it only after
  // a failure.
  w.installer.message = QStringLiteral("没有系统总线，无法管理隧道服务 packetmoor.service");
  auto* status = view.findChild<TextLabel*>(QStringLiteral("extensionStatus"));
  auto* message = view.findChild<TextLabel*>(QStringLiteral("extensionMessage"));
  for (const auto& row : rows) {
    w.installer.setState(row.state);
    EXPECT_EQ(status->text(), QString::fromUtf8(row.text));
    // isVisible() is true only if the window is shown too, which is why the view was shown before.
    EXPECT_EQ(message->isVisible(), row.state == S::failed);
  }
  EXPECT_EQ(message->text(), w.installer.message);
  testing::child<QPushButton>(&view, QStringLiteral("extensionRecheck"))->click();
  // The button asks the installer to activate again; the fake notes each call by name, and the
  // newest is last.
  EXPECT_EQ(w.calls.back(), "installer.activate");
  EXPECT_EQ(testing::child<QLabel>(&view, QStringLiteral("aboutVersion"))->text(), QStringLiteral("--"));

  testing::child<QCheckBox>(&view, QStringLiteral("startMinimized"))->click();
  EXPECT_TRUE(w.settings.startMinimized());
  testing::child<QCheckBox>(&view, QStringLiteral("systemNotifications"))->click();
  // One click turns this off while the same click turned startMinimized on: notifications start
  // out enabled.
  EXPECT_FALSE(w.settings.systemNotifications());
  // Without a tray the program never starts hidden, so the choice cannot be made here.
  p.trayAvailable = [] { return false; };
  SettingsView noTray(w.app, w.installer, w.settings, launch, w.desktop, p);
  EXPECT_FALSE(testing::child<QCheckBox>(&noTray, QStringLiteral("startMinimized"))->isEnabled());
}

// The page names the places a Linux desktop has: the tray and its notifications, not the Mac's
// menu bar, Notification Center or System Settings, in any of its states.
TEST_F(SettingsFixture, TextsNameLinuxPlaces) {
  // Again a folder that does not count as installed, so that the hint's text is among those
  // collected.
  LaunchAtLogin launch(autostart(), program(QStringLiteral("Downloads/veltrune-1.0")));
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages());
  view.show();
  testing::child<QCheckBox>(&view, QStringLiteral("launchAtLogin"))->click();  // the hint shows
  EXPECT_EQ(testing::child<QCheckBox>(&view, QStringLiteral("startMinimized"))->text(), QStringLiteral("启动后隐藏到系统托盘"));
  QStringList shown;
  for (InstallerPort::State state : {InstallerPort::State::needsApproval, InstallerPort::State::failed}) {
    w.installer.message = QStringLiteral("需要在系统认证窗口里允许启动隧道服务 packetmoor.service。");
    w.installer.setState(state);
    // findChildren() returns hidden labels as well, so texts that are not visible in the present
    // state are checked too.
    for (auto* label : view.findChildren<TextLabel*>()) shown << label->text() << label->toolTip();
    for (auto* button : view.findChildren<QAbstractButton*>()) shown << button->text() << button->toolTip();
  }
  // Shows that the collecting works: with an empty list the search below would find nothing wrong
  // and pass.
  EXPECT_TRUE(shown.contains(QStringLiteral(
      "有人连接到你的远程桌面、对方断开连接、以及拒绝了错误 PIN 的接入请求时，弹出桌面通知。关闭后这些消息只写入日志。")));
  for (const QString& text : shown) {
    // The closing quote in "应用程序」" limits that search to the quoted folder name; the word for
    // application alone is allowed.
    for (const char* macPlace : {"菜单栏", "通知中心", "系统设置", "登录项", "应用程序」", "访达", "Finder", "Mac"})
      EXPECT_FALSE(text.contains(QString::fromUtf8(macPlace))) << text.toStdString();
  }
}

}  // namespace
}  // namespace veltrune::screens
