#pragma once
// This device's name and persistent identifier, and the display name of a member's platform.

#include <QString>
#include <optional>

namespace veltrune {

class AppSettings;

class DidManager {
 public:
  // Never empty: the pretty host name (PRETTY_HOSTNAME of /etc/machine-info), else the host
  // name, else "Linux".
  static QString deviceName();
  // The rule above over the two names as found (either may be missing or empty).
  static QString deviceNameFrom(const std::optional<QString>& prettyName,
                                const std::optional<QString>& hostName);
  // PRETTY_HOSTNAME of a machine-info text (shell-style quoting undone), if present.
  static std::optional<QString> prettyHostNameFrom(const QString& machineInfo);

  // The settings' deviceUUID, made once (an upper-case UUID, 36 characters) and stored when no
  // text is stored; a stored text, the empty one included, is returned as it is and never
  // rewritten. Main thread.
  static QString deviceUUID(AppSettings& settings);
};

// "未知" for the empty text; "macOS", "iOS", "Android", "Windows" or "Linux" by the first key the
// lower-cased text contains (darwin, mac, ios, iphone, ipad, android, win, linux, in this order);
// else the text unchanged.
QString platformDisplayName(const QString& platform);

}  // namespace veltrune
