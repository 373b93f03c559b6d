/*
 * Wraps the context's page factory in one that tries three pages of its own first and passes what
 * it can't build to the factory that was there before. The two sheet openers are replaced only
 * when what they need is present; otherwise the context keeps those it had. The installed
 * functions work on copies, so the context's pointers must be set before the call.
 */
#include "App/Screens/Pages/InstallPages.h"

#include "App/Core/LogStore.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Pages/LogsView.h"
#include "App/Screens/Pages/SettingsView.h"
#include "App/Screens/Pages/TeamNavView.h"
#include "App/Screens/Sheets/DiagnosisSheet.h"
#include "App/Screens/Sheets/SiteDetailSheet.h"

namespace veltrune::screens {

void installPages(ScreenContext& context, const PagesContext& pages) {
  // Both copies are taken before pageFactory is replaced: a factory that called back through
  // `context` would call itself without end.
  const ScreenContext base = context;
  auto other = context.pageFactory;
  context.pageFactory = [base, pages, other](AppPage page, QWidget* parent) -> QWidget* {
    switch (page) {
      case AppPage::logs:
        if (pages.logStore && base.desktop) return new LogsView(*pages.logStore, *base.desktop, parent);
        break;
      case AppPage::teamNav:
        if (pages.teamNav && base.desktop) return new TeamNavView(*pages.teamNav, *base.desktop, pages.addresses, parent);
        break;
      case AppPage::settings:
        if (base.app && base.installer && base.settings && base.desktop && pages.launchAtLogin)
          return new SettingsView(*base.app, *base.installer, *base.settings, *pages.launchAtLogin, *base.desktop,
                                  pages, parent);
        break;
      default:
        break;
    }
    return other ? other(page, parent) : nullptr;
  };
  if (pages.makeDiagnosis && base.desktop) {
    context.showDiagnosis = [pages, desktop = base.desktop](QWidget* parent) {
      auto* sheet = new DiagnosisSheet(pages.makeDiagnosis(nullptr), *desktop, parent);
      // open() returns at once, so nothing here waits to delete the sheet; it deletes itself on
      // closing.
      sheet->setAttribute(Qt::WA_DeleteOnClose);
      sheet->setWindowModality(Qt::WindowModal);
      sheet->open();
    };
  }
  if (pages.siteChecks) {
    context.showSiteDetail = [checks = pages.siteChecks](const network::MemberCard& member, QWidget* parent) {
      auto* sheet = new SiteDetailSheet(member, *checks, parent);
      sheet->setAttribute(Qt::WA_DeleteOnClose);
      sheet->setWindowModality(Qt::WindowModal);
      sheet->open();
    };
  }
}

}  // namespace veltrune::screens
