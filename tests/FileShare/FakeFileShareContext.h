/*
 * Keeps the four share values in memory and follows one pattern in each setter: an equal value
 * returns early, a new one is stored and then emitted. A slot that calls the getter during the
 * signal therefore already reads the new value.
 */
#pragma once
// A context whose values the test sets directly.

#include "App/FileShare/FileShareContext.h"

namespace veltrune::fileshare {

class FakeFileShareContext : public FileShareContext {
 public:
  bool shareEnabled() const override { return enabled_; }
  void setShareEnabled(bool enabled) override {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    emit shareEnabledChanged(enabled);
  }
  QString chosenDirectory() const override { return directory_; }
  void setChosenDirectory(const QString& path) override {
    if (path == directory_) return;
    directory_ = path;
    emit chosenDirectoryChanged(path);
  }
  bool loginHeld() const override { return login_; }
  void setLoginHeld(bool held) {
    if (held == login_) return;
    login_ = held;
    emit loginHeldChanged(held);
  }
  QString overlayAddress() const override { return overlay_; }
  void setOverlayAddress(const QString& address) {
    if (address == overlay_) return;
    overlay_ = address;
    emit overlayAddressChanged(address);
  }

 private:
  // Setting one of these starting values first emits nothing, since it compares equal.
  bool enabled_ = false;
  QString directory_;
  bool login_ = false;
  QString overlay_;
};

}  // namespace veltrune::fileshare
