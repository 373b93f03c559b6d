#pragma once
// The team navigation page: the organisation's links as a grid of cards that open in the
// browser, or, without the team edition, two built-in links and a card about the team edition.
// The links are loaded each time the page is built; a failed reload keeps what is shown.
//
// Threads: main thread; the load's completion may come on any thread and is moved here.

#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "App/Core/ApiError.h"
#include "App/Screens/Models/PagesContext.h"
#include "Records/TeamNav.h"

class QPushButton;
class QStackedLayout;

namespace veltrune::screens {

class DesktopActions;

class TeamNavView : public QWidget {
  Q_OBJECT
 public:
  // What the page shows, decided from nav and failed.
  enum class Content { grid, empty, intro, failed, progress };

  // `addresses` gives the built-in links' addresses. Starts a load when first shown.
  TeamNavView(TeamNavSource& source, DesktopActions& desktop, const SiteAddresses& addresses,
              QWidget* parent = nullptr);

  // The maker's website ("官") and the management console ("控").
  static std::vector<TeamNavLink> builtInLinks(const SiteAddresses& addresses);

  // Starts a load unless one is under way.
  void load();
  // One load's result, on the main thread.
  void apply(const api::ApiResult<TeamNav>& result);

  Content content() const;
  const std::optional<TeamNav>& nav() const { return nav_; }
  // The links of the grid on screen (empty when no grid is shown).
  const std::vector<TeamNavLink>& shownLinks() const { return shownLinks_; }
  // Opens `address` when it parses (the desktop opens only http and https).
  void open(const QString& address, QWidget* clicked = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  QWidget* makeGrid(const std::vector<TeamNavLink>& links, QWidget* parent);
  QWidget* makeMessage(const QString& symbol, const QString& title, bool retry);
  QWidget* makeIntroCard(QWidget* parent);

  TeamNavSource& source_;
  DesktopActions& desktop_;
  SiteAddresses addresses_;
  std::optional<TeamNav> nav_;
  bool loading_ = false;
  bool failed_ = false;
  bool loadedOnce_ = false;
  std::vector<TeamNavLink> shownLinks_;
  QPointer<QWidget> body_;
  std::optional<Content> shownContent_;
};

}  // namespace veltrune::screens
