/*
 * Filters the store's entries by the chosen level and hands them to the text view. Changes of the
 * store, the level and the auto-scroll setting all end in refresh, which filters the whole store
 * again and leaves it to the text view to find what differs. Copying runs the same filter, so it
 * takes what the level lets through, not just the lines scrolled into view.
 */
#include "App/Screens/Pages/LogsView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/Core/LogStore.h"
#include "App/Screens/Models/Ports.h"
#include "App/Screens/Pages/LogTextView.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

namespace {
// Segment ids: 0 all, then the levels; debug has no segment of its own.
constexpr int kAll = 0;
// The ids follow the order of the picker's labels in the constructor; both mappings here must
// change along with it.
std::optional<LogEntry::Level> levelOfSegment(int id) {
  switch (id) {
    case 1: return LogEntry::Level::info;
    case 2: return LogEntry::Level::warning;
    case 3: return LogEntry::Level::error;
    default: return std::nullopt;
  }
}
int segmentOf(std::optional<LogEntry::Level> level) {
  if (!level) return kAll;
  switch (*level) {
    case LogEntry::Level::info: return 1;
    case LogEntry::Level::warning: return 2;
    case LogEntry::Level::error: return 3;
    // No segment stands for debug alone, so it maps to the one that also shows debug entries.
    case LogEntry::Level::debug: return kAll;
  }
  return kAll;
}
}  // namespace

LogsView::LogsView(LogStore& store, DesktopActions& desktop, QWidget* parent)
    : QWidget(parent), store_(store), desktop_(desktop) {
  setObjectName(QStringLiteral("logsPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* toolbar = new QHBoxLayout;
  toolbar->setSpacing(8);
  toolbar->addWidget(new TextLabel(QStringLiteral("级别"), style::body(), ColorRole::primary, this));
  // The segmented picker, 280 wide in all.
  auto* segments = new SegmentedControl(
      {QStringLiteral("全部"), QStringLiteral("信息"), QStringLiteral("警告"), QStringLiteral("错误")}, this);
  segments->setObjectName(QStringLiteral("levelPicker"));
  segments->setFixedWidth(280);
  levels_ = segments->group();
  for (int i = 0; i < 4; ++i) {
    QAbstractButton* b = segments->segment(i);
    b->setObjectName(QStringLiteral("level%1").arg(i));
    b->setFocusPolicy(Qt::TabFocus);
  }
  levels_->button(kAll)->setChecked(true);
  toolbar->addWidget(segments);
  toolbar->addStretch(1);
  autoScrollBox_ = new CheckBox(QStringLiteral("自动滚动"), this);
  autoScrollBox_->setObjectName(QStringLiteral("autoScroll"));
  autoScrollBox_->setChecked(true);
  toolbar->addWidget(autoScrollBox_);
  auto* copy = new QPushButton(QStringLiteral("复制"), this);
  copy->setObjectName(QStringLiteral("copyLogs"));
  copy->setAutoDefault(false);
  auto* clear = new QPushButton(QStringLiteral("清空"), this);
  clear->setObjectName(QStringLiteral("clearLogs"));
  clear->setAutoDefault(false);
  toolbar->addWidget(copy);
  toolbar->addWidget(clear);
  column->addLayout(toolbar);
  column->addSpacing(12);

  auto* card = new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.4); }, this);
  auto* cv = new QVBoxLayout(card);
  cv->setContentsMargins(0, 0, 0, 0);
  text_ = new LogTextView(card);
  cv->addWidget(text_);
  column->addWidget(card, 1);

  // idClicked comes from clicks only, so the setChecked in setLevel doesn't lead back here.
  connect(levels_, &QButtonGroup::idClicked, this, [this](int id) { setLevel(levelOfSegment(id)); });
  connect(autoScrollBox_, &QCheckBox::toggled, this, &LogsView::setAutoScroll);
  connect(copy, &QPushButton::clicked, this, &LogsView::copyVisible);
  connect(clear, &QPushButton::clicked, this, &LogsView::clearLogs);
  connect(&store_, &LogStore::entriesChanged, this, &LogsView::refresh);
  // Shows what the store already holds; the signal reports later changes only.
  refresh();
}

void LogsView::setLevel(std::optional<LogEntry::Level> level) {
  // Debug turns into "all levels" before the comparison, so asking for it while all are shown
  // changes nothing.
  if (level == LogEntry::Level::debug) level.reset();
  if (level_ == level) return;
  level_ = level;
  levels_->button(segmentOf(level))->setChecked(true);
  refresh();
}

void LogsView::setAutoScroll(bool on) {
  if (autoScroll_ == on) return;
  // Set before the box is: setChecked emits toggled, which calls this method again, and that inner
  // call then returns at the check above. Otherwise the two would go through the refresh twice.
  autoScroll_ = on;
  autoScrollBox_->setChecked(on);
  refresh();
}

// The pointers lead into the store's own entries, in its order. Use them at once and don't keep
// them across a change of the store; the text view remembers ids for that reason.
std::vector<const LogEntry*> LogsView::filteredEntries() const {
  const auto& all = store_.entries();
  std::vector<const LogEntry*> shown;
  shown.reserve(std::size_t(all.size()));
  for (const LogEntry& entry : all) {
    if (!level_ || entry.level == *level_) shown.push_back(&entry);
  }
  return shown;
}

QString LogsView::visibleText() const {
  QStringList lines;
  for (const LogEntry* entry : filteredEntries()) lines.append(LogTextView::lineText(*entry));
  return lines.join(QLatin1Char('\n'));
}

void LogsView::copyVisible() { desktop_.copyText(visibleText()); }

// The text is not touched here; it follows through the entriesChanged connection.
void LogsView::clearLogs() { store_.setEntries({}); }

// With auto-scroll on this also moves to the end, so ticking the box jumps there without waiting
// for a new entry.
void LogsView::refresh() { text_->refresh(filteredEntries(), autoScroll_); }

}  // namespace veltrune::screens
