#pragma once
// The file share's context over the program's settings. The login state and the overlay address
// are handed in by the program's wiring (from the application model and the network model).
//
// Threads: main thread only.

#include "App/Core/AppSettings.h"
#include "App/FileShare/FileShareContext.h"

namespace veltrune::fileshare {

class AppFileShareContext : public FileShareContext {
  Q_OBJECT
 public:
  // `settings` must outlive this object.
  explicit AppFileShareContext(AppSettings& settings, QObject* parent = nullptr);

  bool shareEnabled() const override { return settings_.fileShareEnabled(); }
  void setShareEnabled(bool enabled) override { settings_.setFileShareEnabled(enabled); }
  QString chosenDirectory() const override { return settings_.fileShareDirectory(); }
  void setChosenDirectory(const QString& path) override { settings_.setFileShareDirectory(path); }
  bool loginHeld() const override { return loginHeld_; }
  QString overlayAddress() const override { return overlayAddress_; }

  void setLoginHeld(bool held);
  void setOverlayAddress(const QString& address);

 private:
  AppSettings& settings_;
  bool loginHeld_ = false;
  QString overlayAddress_;
};

}  // namespace veltrune::fileshare
