// Appends log entries at a fixed rate to an open logs page and measures the main thread: the time
// each append takes (store, page update, text edit) and the longest stall of the event loop
// (the largest gap between the starts of two timer ticks beyond the tick interval: appending,
// painting and anything else the main thread did in between).
// The same load runs against a text that is rebuilt whole on every entry, for comparison.
//
//   logs_page_bench [--entries N] [--rate PER_SECOND] [--mode incremental|full|both]
//                   [--full-entries N]
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "App/Core/LogStore.h"
#include "App/Screens/Models/Ports.h"
#include "App/Screens/Pages/LogTextView.h"
#include "App/Screens/Pages/LogsView.h"
#include "App/Screens/Style/Style.h"

namespace {

using veltrune::LogEntry;
using veltrune::LogStore;
using namespace veltrune::screens;

class NoDesktop : public DesktopActions {
 public:
  void openUrl(const QString&, OpenDone done) override {
    if (done) done(false);
  }
  void openFolder(const QString&, OpenDone done) override {
    if (done) done(false);
  }
  void copyText(const QString&) override {}
  void showMainWindow() override {}
  void quit() override {}
};

struct Figures {
  std::vector<double> appendMs;
  double longestGapMs = 0;
  double wallSeconds = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// A message like the tunnel's records: varying length, Chinese and ASCII.
QString message(int i) {
  static const char* const texts[] = {"隧道：收到 %1 字节，转发到 10.8.0.%2", "节点 上海-01 心跳正常（序号 %1，延迟 %2 ms）",
                                      "远程桌面：frame %1 encoded in %2 ms", "获取组网成员失败：The request timed out. (%1/%2)"};
  return QString::fromUtf8(texts[i % 4]).arg(i).arg(i % 250);
}

Figures run(bool incremental, int entries, int rate) {
  LogStore store;
  NoDesktop desktop;
  QWidget* shown = nullptr;
  LogTextView* full = nullptr;
  if (incremental) {
    shown = new LogsView(store, desktop);
  } else {
    // The baseline: the whole text rebuilt on every change of the log.
    full = new LogTextView;
    QObject::connect(&store, &LogStore::entriesChanged, full, [&store, full] {
      std::vector<const LogEntry*> all;
      for (const LogEntry& e : store.entries()) all.push_back(&e);
      full->rebuild(all);
      full->verticalScrollBar()->setValue(full->verticalScrollBar()->maximum());
    });
    shown = full;
  }
  shown->resize(760, 520);
  shown->show();

  Figures figures;
  figures.appendMs.reserve(std::size_t(entries));
  QElapsedTimer wall, gap;
  const int intervalMs = std::max(1, 1000 / rate);
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(intervalMs);
  int i = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // A stall: the main thread did not come back to the log for longer than one interval
    // (appending, painting or anything else on it).
    if (gap.isValid()) figures.longestGapMs = std::max(figures.longestGapMs, double(gap.nsecsElapsed()) / 1e6 - intervalMs);
    gap.start();
    // The offered load stays at `rate`: a late tick appends every entry that is due by now.
    const qint64 due = std::min<qint64>(entries, wall.elapsed() * rate / 1000 + 1);
    while (i < due) {
      QElapsedTimer one;
      one.start();
      const auto level = i % 10 == 0 ? LogEntry::Level::warning : (i % 3 == 0 ? LogEntry::Level::debug : LogEntry::Level::info);
      store.append(level, message(i), QDateTime::currentDateTime());
      figures.appendMs.push_back(double(one.nsecsElapsed()) / 1e6);
      ++i;
    }
    if (i >= entries) {
      timer.stop();
      QCoreApplication::quit();
    }
  });
  wall.start();
  timer.start();
  QCoreApplication::exec();
  figures.wallSeconds = double(wall.elapsed()) / 1000.0;
  delete shown;
  return figures;
}

void report(const char* name, const Figures& f, int rate) {
  double total = 0;
  for (double v : f.appendMs) total += v;
  std::printf("%-12s entries %zu at %d/s: wall %.1f s; per entry mean %.3f ms, p50 %.3f ms, p99 %.3f ms, "
              "max %.3f ms; longest event-loop stall %.1f ms\n",
              name, f.appendMs.size(), rate, f.wallSeconds, total / double(f.appendMs.size()),
              percentile(f.appendMs, 0.5), percentile(f.appendMs, 0.99),
              *std::max_element(f.appendMs.begin(), f.appendMs.end()), f.longestGapMs);
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 10000, fullEntries = 3000, rate = 1000;
  std::string mode = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entries")) entries = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--full-entries")) fullEntries = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rate")) rate = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  style::applyApplicationFont();
  if (mode == "incremental" || mode == "both") report("incremental", run(true, entries, rate), rate);
  if (mode == "full" || mode == "both") report("full", run(false, fullEntries, rate), rate);
  return 0;
}
