#pragma once
// Puts the logs, team-navigation and settings pages and the diagnosis and site-detail sheets into
// the screens' context, over what PagesContext gives them.
//
// Threads: main thread.

#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Models/ScreenContext.h"

namespace veltrune::screens {

// Adds the logs, team-navigation and settings pages to `context.pageFactory` (other pages still
// go to the factory it had) and the two sheets to showDiagnosis / showSiteDetail.
void installPages(ScreenContext& context, const PagesContext& pages);

}  // namespace veltrune::screens
