#include "App/Network/TunnelLogLevelWatch.h"

#include <QSocketNotifier>

namespace veltrune::network {

TunnelLogLevelWatch::TunnelLogLevelWatch(QObject* parent)
    : QObject(parent), watch_(TunnelLog::sharedSettingsPath()) {
  if (watch_.active()) {
    notifier_ = new QSocketNotifier(watch_.descriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
      if (watch_.takeChanges()) TunnelLog::reloadConfiguredLevel();
    });
  }
  TunnelLog::reloadConfiguredLevel();
}

TunnelLogLevelWatch::~TunnelLogLevelWatch() {
  // The notifier goes before the descriptor it watches.
  delete notifier_;
}

}  // namespace veltrune::network
