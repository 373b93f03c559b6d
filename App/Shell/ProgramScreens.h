#pragma once
// The screens' part of the program's wiring: adapters over the models the shell holds, and the
// main window's two root views and the tray panel built on them.

#include "App/Core/VeltruneApp.h"

namespace veltrune {
class AppSettings;
class SsoService;
namespace api {
class APIClient;
}
}  // namespace veltrune

namespace veltrune::screens {

// For VeltruneApp::Options::views: the views over `models` (the shell's). Without a sign-on
// service the sign-on panel starts nothing; without the network model and the installer the
// shell keeps its signed-in placeholder. The adapters and the screens' context live as children of `owner`.
VeltruneApp::Views makeProgramViews(ProgramModels& models, std::function<void()> showMainWindow,
                                    QObject* owner, AppSettings& settings, api::APIClient& client,
                                    SsoService* sso);

}  // namespace veltrune::screens
