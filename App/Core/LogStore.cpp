#include "App/Core/LogStore.h"

#include <QCoreApplication>
#include <QLocale>
#include <QThread>
#include <algorithm>

namespace veltrune {

QString levelText(LogEntry::Level level) {
  switch (level) {
    case LogEntry::Level::debug:
      return QStringLiteral("调试");
    case LogEntry::Level::info:
      return QStringLiteral("信息");
    case LogEntry::Level::warning:
      return QStringLiteral("警告");
    case LogEntry::Level::error:
      return QStringLiteral("错误");
  }
  return QStringLiteral("信息");
}

std::optional<LogEntry::Level> levelFromText(const QString& text) {
  for (const auto level : {LogEntry::Level::debug, LogEntry::Level::info, LogEntry::Level::warning,
                           LogEntry::Level::error}) {
    if (levelText(level) == text) return level;
  }
  return std::nullopt;
}

QString LogEntry::timeText() const {
  const QLocale locale;
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // The locale's short form has hour and minute; seconds go right after the minutes, keeping the
  // locale's separator, order and day-period marker.
  if (!format.contains(QLatin1Char('s'))) {
    const qsizetype minutes = format.lastIndexOf(QLatin1String("mm"));
    if (minutes >= 0) {
      const qsizetype hour = format.indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive);
      QString separator = QStringLiteral(":");
      if (hour >= 0) {
        qsizetype end = hour;
        while (end < format.size() && format[end].toLower() == QLatin1Char('h')) ++end;
        if (end < minutes) separator = format.mid(end, minutes - end);
      }
      format.insert(minutes + 2, separator + QStringLiteral("ss"));
    } else {
      format = QStringLiteral("HH:mm:ss");
    }
  }
  return locale.toString(timestamp.toLocalTime().time(), format);
}

LogStore::LogStore(QObject* parent) : QObject(parent) {}

LogStore& LogStore::shared() {
  static LogStore* const store = [] {
    auto* created = new LogStore;
    if (auto* app = QCoreApplication::instance(); app && created->thread() != app->thread()) {
      created->moveToThread(app->thread());
    }
    return created;
  }();
  return *store;
}

void LogStore::setEntries(QList<LogEntry> entries) {
  entries_ = std::move(entries);
  emit entriesChanged();
}

void LogStore::append(LogEntry::Level level, const QString& message, const QDateTime& date) {
  entries_.append(LogEntry{QUuid::createUuid(), date, level, message});
  const qsizetype count = entries_.size();
  // Only a late entry costs a sort; the check looks at the entry before it alone.
  if (count >= 2 && entries_[count - 2].timestamp > date) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.timestamp < b.timestamp; });
  }
  if (count > kCapacity) entries_.remove(0, count - kCapacity);
  emit entriesChanged();
}

}  // namespace veltrune
