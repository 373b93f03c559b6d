// The desktop's opener through xdg-open: an xdg-open of the test's own on PATH, or none.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "Platform/Desktop/XdgOpener.h"
#include "Shared/DescriptorLimit.h"
#include "tests/Support/FakeXdgOpen.h"

namespace veltrune::desktop {
namespace {

using ::veltrune::testing::FakeXdgOpen;

// A bound for a loaded machine on waits for what must come; they end as soon as it does.
constexpr int kWaitMs = veltrune::testing::kMustHappenWithinMs;

// This process's descriptor limits as they were when it was made, put back when it ends, however
// the test ends.
class SavedDescriptorLimits {
 public:
  SavedDescriptorLimits() : saved_(::getrlimit(RLIMIT_NOFILE, &limits_) == 0) {}
  SavedDescriptorLimits(const SavedDescriptorLimits&) = delete;
  SavedDescriptorLimits& operator=(const SavedDescriptorLimits&) = delete;
  ~SavedDescriptorLimits() {
    if (saved_) ::setrlimit(RLIMIT_NOFILE, &limits_);
  }
  bool saved() const { return saved_; }
  const rlimit& limits() const { return limits_; }

 private:
  rlimit limits_{};
  bool saved_;
};

// xdg-open answers with its exit code: 0 opened, anything else (3: no browser or file manager is
// set up for the address) did not, however long it took to say so (6 to 7 s on a busy machine);
// a crash did not either, nor does a missing xdg-open. The caller never waits: the call returns
// before the opener has answered, and the answer comes once.
TEST(XdgOpener, AnswersWhatXdgOpenReportsWhenItEnds) {
  const QUrl web(QStringLiteral("https://wiki.example.test/a%20b?q=1"));
  struct Case {
    const char* name;
    std::optional<QByteArray> script;  // none: no xdg-open on PATH
    bool opened;
  };
  const Case cases[] = {
      {"no method available", QByteArray("exit 3"), false},
      {"opened", QByteArray("exit 0"), true},
      {"killed", QByteArray("kill -9 $$"), false},
      {"no xdg-open", std::nullopt, false},
      {"no method available, late", QByteArray("sleep 0.8; exit 3"), false},
      {"killed, late", QByteArray("sleep 0.8; kill -9 $$"), false},
      {"opened, late", QByteArray("sleep 0.8; exit 0"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdgOpen fake(c.script);
    XdgOpener opener;
    std::vector<bool> answers;
    opener.open(web, [&](bool opened) { answers.push_back(opened); });
    if (c.script) {
      EXPECT_TRUE(answers.empty()) << "answered before xdg-open ran";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, kWaitMs));
    EXPECT_EQ(answers, std::vector<bool>{c.opened});
    if (c.script) {
      EXPECT_EQ(fake.arguments(), QStringList{web.toString(QUrl::FullyEncoded)});
    }
    QTest::qWait(50);
    EXPECT_EQ(answers.size(), 1u);
  }
}

// Without a desktop's own opener xdg-open runs the browser in the foreground: a run still going
// after the foreground time has opened it, and how the browser ends later says nothing more. A
// folder goes as its path.
TEST(XdgOpener, ARunPastTheForegroundTimeCountsAsOpened) {
  // Runs until the test lets it end (at most about five minutes, so that none is left running),
  // then fails.
  FakeXdgOpen fake(QByteArray("i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done; exit 4"));
  constexpr std::chrono::milliseconds kForeground(300);
  XdgOpener opener(kForeground);
  std::vector<bool> answers;
  std::vector<qint64> answeredAfterMs;
  const QString folder = QStringLiteral("/srv/共享 文件夹");
  QElapsedTimer sinceOpen;
  sinceOpen.start();
  opener.open(QUrl::fromLocalFile(folder), [&](bool opened) {
    answers.push_back(opened);
    answeredAfterMs.push_back(sinceOpen.elapsed());
  });
  ASSERT_TRUE(fake.waitForRuns(1));
  EXPECT_EQ(fake.arguments(), QStringList{folder});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, kWaitMs));
  EXPECT_EQ(answers, std::vector<bool>{true});
  // Not before the foreground time (a loaded machine may start the run later than that, so this
  // is read from the answer's time, not from whether it had come when the run was seen).
  EXPECT_GE(answeredAfterMs.front(), kForeground.count());
  QFile go(fake.path(QStringLiteral("go")));
  ASSERT_TRUE(go.open(QIODevice::WriteOnly));
  go.close();
  QTest::qWait(300);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

// Children of this process that have ended and were never reaped.
int zombieChildren() {
  int zombies = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile children(tasks.filePath(task + QStringLiteral("/children")));
    if (!children.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& pid : children.readAll().split(' ')) {
      if (pid.trimmed().isEmpty()) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid.trimmed())));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray line = stat.readAll();
      const qsizetype close = line.lastIndexOf(')');
      if (close >= 0 && line.mid(close + 2, 1) == "Z") zombies += 1;
    }
  }
  return zombies;
}

QList<QProcess*> runsLeft() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return QCoreApplication::instance()->findChildren<QProcess*>(Qt::FindDirectChildrenOnly);
}

// Openers made and dropped at random moments, with runs that end at once, a little later, by a
// signal or never: each open is answered at most once (exactly once unless its run never ends),
// and every run that ended was reaped. Runs still going when the program ends are ended with it
// (as the application object deletes them), reaped, and answer nothing more.
TEST(XdgOpener, OpenersDroppedAtRandomMomentsAnswerOnceAndLeaveNoRunBehind) {
  FakeXdgOpen fake(QByteArray(
      "case \"$1\" in *0) exit 0;; *1) exit 3;; *2) sleep 0.003; exit 0;; *3) kill -9 $$;; *4) exec sleep 30;; esac"));
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay(0, 5);
  std::map<int, int> answers;  // open → answers heard
  int opened = 0;
  int neverEnding = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto opener = std::make_unique<XdgOpener>(std::chrono::milliseconds(1 + delay(random)));
    const int runs = 1 + round % 2;
    for (int i = 0; i < runs; ++i, ++opened) {
      const int id = opened;
      // A few runs never end on their own; the rest are spread over the other endings.
      const int ending = round % 40 == 0 && i == 0 ? 4 : id % 4;
      if (ending == 4) neverEnding += 1;
      answers[id];
      opener->open(QUrl(QStringLiteral("https://t.example.test/%1%2").arg(id).arg(ending)),
                   [&answers, id](bool) { answers[id] += 1; });
    }
    if (const int ms = delay(random); ms > 0) QTest::qWait(ms);
    opener.reset();
  }
  const auto settled = [&] {
    int waiting = 0;
    for (const auto& [id, heard] : answers) waiting += heard == 0;
    return waiting == 0 && runsLeft().size() == static_cast<qsizetype>(neverEnding);
  };
  // Runs past their foreground time answer true while they go on.
  ASSERT_TRUE(QTest::qWaitFor(settled, veltrune::testing::kMustHappenWithinMs));
  QTest::qWait(20);
  EXPECT_EQ(zombieChildren(), 0);

  // The program ends: what the application object still owns goes with it.
  const QList<QProcess*> left = runsLeft();
  std::vector<qint64> pids;
  for (QProcess* run : left) pids.push_back(run->processId());
  qDeleteAll(left);
  for (const qint64 pid : pids) {
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid))) << "run " << pid << " left behind";
  }
  QTest::qWait(20);
  EXPECT_EQ(zombieChildren(), 0);
  for (const auto& [id, heard] : answers) EXPECT_EQ(heard, 1) << "open " << id;
  EXPECT_EQ(fake.arguments().size(), opened);
}

// The program raises its soft descriptor limit to the hard one for the share (often 524,288 on a
// desktop). xdg-open, and the browser or file manager it starts, get the limit the program
// started with: many programs still use select() or close every possible descriptor at start.
TEST(XdgOpener, XdgOpenGetsTheDescriptorLimitTheProgramStartedWith) {
  const SavedDescriptorLimits saved;
  ASSERT_TRUE(saved.saved());
  const rlimit before = saved.limits();
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 256) GTEST_SKIP() << "hard limit too low to raise";
  // The limit this test's program "started with": below the hard one, so that there is a raise.
  rlimit start = before;
  start.rlim_cur = std::min<rlim_t>(before.rlim_max - 1, 1000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  raiseDescriptorLimit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  const rlim_t expected = startDescriptorLimit();
  EXPECT_EQ(expected, start.rlim_cur);

  FakeXdgOpen fake(QByteArray("ulimit -Sn > \"$(dirname \"$0\")/limit\"; ulimit -Hn >> \"$(dirname \"$0\")/limit\"; exit 0"));
  XdgOpener opener;
  std::vector<bool> answers;
  opener.open(QUrl(QStringLiteral("https://wiki.example.test/")), [&](bool opened) { answers.push_back(opened); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, kWaitMs));
  EXPECT_EQ(answers, std::vector<bool>{true});
  QFile seen(fake.path(QStringLiteral("limit")));
  ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = seen.readAll().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0].trimmed().toStdString(), std::to_string(expected)) << "soft limit";
  // The hard limit stays: the child may raise its own soft one as we did.
  const std::string hard = raised.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(raised.rlim_max);
  EXPECT_EQ(lines[1].trimmed().toStdString(), hard) << "hard limit";
  // The program itself keeps the raised one.
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, raised.rlim_cur);
}

TEST(XdgOpener, AnInvalidTargetIsAnsweredAtOnceWithoutARun) {
  FakeXdgOpen fake(QByteArray("exit 0"));
  XdgOpener opener;
  std::vector<bool> answers;
  for (const QUrl& target : {QUrl(), QUrl(QStringLiteral("http://exa mple.test/"), QUrl::StrictMode)}) {
    opener.open(target, [&](bool opened) { answers.push_back(opened); });
  }
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  QTest::qWait(100);
  EXPECT_TRUE(fake.arguments().isEmpty());
}

}  // namespace
}  // namespace veltrune::desktop
