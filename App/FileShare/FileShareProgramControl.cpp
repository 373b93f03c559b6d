/*
 * Joins the file share server to the application: the context carries the settings and login
 * state, and attach() hands it to the server.
 */
#include "App/FileShare/FileShareProgramControl.h"

#include "App/Core/AppModel.h"

namespace veltrune::fileshare {

namespace {

FileShareServer::Options withInternalSettings(FileShareServer::Options options, const AppSettings& settings) {
  // The setting can only add loopback access, not withdraw what the options grant.
  options.allowLoopback = options.allowLoopback || settings.fileShareAllowLoopback();
  return options;
}

}  // namespace

FileShareProgramControl::FileShareProgramControl(AppSettings& settings, FileShareServer::Options options)
    : context_(std::make_unique<AppFileShareContext>(settings)),
      server_(std::make_unique<FileShareServer>(withInternalSettings(std::move(options), settings))) {}

FileShareProgramControl::~FileShareProgramControl() = default;

void FileShareProgramControl::attach(AppModel& app) {
  // Set before the server gets the context, since the signal reports only later changes.
  context_->setLoginHeld(app.isLoggedIn());
  QObject::connect(&app, &AppModel::loginDataChanged, context_.get(),
                   [this, &app] { context_->setLoginHeld(app.isLoggedIn()); });
  server_->attach(context_.get());
}

}  // namespace veltrune::fileshare
