/*
 * Passes changes on to the file share as signals: two settings keys are relayed from AppSettings,
 * while login state and overlay address are stored by their setters.
 */
#include "App/FileShare/AppFileShareContext.h"

namespace veltrune::fileshare {

AppFileShareContext::AppFileShareContext(AppSettings& settings, QObject* parent)
    : FileShareContext(parent), settings_(settings) {
  connect(&settings_, &AppSettings::changed, this, [this](AppSettings::Key key) {
    if (key == AppSettings::Key::fileShareEnabled) emit shareEnabledChanged(settings_.fileShareEnabled());
    if (key == AppSettings::Key::fileShareDirectory) emit chosenDirectoryChanged(settings_.fileShareDirectory());
  });
}

void AppFileShareContext::setLoginHeld(bool held) {
  if (held == loginHeld_) return;
  // Stored before the signal, so a slot that calls loginHeld() already reads the new value.
  loginHeld_ = held;
  emit loginHeldChanged(held);
}

void AppFileShareContext::setOverlayAddress(const QString& address) {
  if (address == overlayAddress_) return;
  overlayAddress_ = address;
  emit overlayAddressChanged(address);
}

}  // namespace veltrune::fileshare
