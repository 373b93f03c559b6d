#pragma once
// One entry of the program's in-app log.

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

namespace veltrune {

struct LogEntry {
  // The texts are what the logs page shows and filters on; there is no order between levels.
  enum class Level { debug, info, warning, error };

  QUuid id;
  QDateTime timestamp;
  Level level = Level::info;
  QString message;  // already redacted, without the level

  // The time of day in the user's locale: hour (with the day-period marker where the locale
  // uses a 12-hour clock), minute and second; no date.
  QString timeText() const;
};

// "调试", "信息", "警告" or "错误".
QString levelText(LogEntry::Level level);
// The level whose text this is, exactly; nothing for any other text.
std::optional<LogEntry::Level> levelFromText(const QString& text);

}  // namespace veltrune

Q_DECLARE_METATYPE(veltrune::LogEntry)
