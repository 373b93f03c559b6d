#include "App/Screens/Pages/TeamNavView.h"

#include <QGridLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "App/Core/MainThread.h"
#include "App/Screens/Models/Ports.h"
#include "App/Screens/Pages/LinkCard.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Screens/Style/OpenOrTell.h"

namespace veltrune::screens {


TeamNavView::TeamNavView(TeamNavSource& source, DesktopActions& desktop, const SiteAddresses& addresses,
                         QWidget* parent)
    : QWidget(parent), source_(source), desktop_(desktop), addresses_(addresses) {
  setObjectName(QStringLiteral("teamNavPage"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

std::vector<TeamNavLink> TeamNavView::builtInLinks(const SiteAddresses& addresses) {
  return {TeamNavLink{"Quorlane官网", addresses.website.toStdString(), "官"},
          TeamNavLink{"Quorlane控制台", addresses.console.toStdString(), "控"}};
}

void TeamNavView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The page loads when it appears; the main window builds it afresh each time it is chosen.
  if (!loadedOnce_) {
    loadedOnce_ = true;
    load();
  }
}

void TeamNavView::load() {
  if (loading_) return;
  loading_ = true;
  failed_ = false;
  rebuild();
  // Always through the main thread's queue, also when the source completes at once.
  auto deliver = onMainThread(this, [](TeamNavView* view, api::ApiResult<TeamNav> result) { view->apply(result); });
  source_.fetchTeamNav([deliver](api::ApiResult<TeamNav> result) mutable { deliver(std::move(result)); });
}

void TeamNavView::apply(const api::ApiResult<TeamNav>& result) {
  loading_ = false;
  if (result) nav_ = result.value();
  else if (!nav_) failed_ = true;
  rebuild();
}

TeamNavView::Content TeamNavView::content() const {
  if (nav_) {
    if (!nav_->team) return Content::intro;
    return nav_->links.empty() ? Content::empty : Content::grid;
  }
  return failed_ ? Content::failed : Content::progress;
}

void TeamNavView::open(const QString& address, QWidget* clicked) { openOrTell(desktop_, address, clicked); }

void TeamNavView::rebuild() {
  const Content now = content();
  // The same content with the same data stays as it is (a reload that changed nothing).
  std::vector<TeamNavLink> links;
  if (now == Content::grid) links = nav_->links;
  if (now == Content::intro) links = builtInLinks(addresses_);
  const bool introChanged = now == Content::intro && body_ && body_->property("intro").toString() !=
                                                                   QString::fromStdString(nav_->introURL);
  if (body_ && shownContent_ == now && links == shownLinks_ && !introChanged) return;
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  shownLinks_ = links;
  shownContent_ = now;
  QWidget* body = nullptr;
  switch (now) {
    case Content::grid:
      body = makeScrollArea(makeGrid(links, nullptr), this);
      break;
    case Content::empty:
      body = makeMessage(QStringLiteral("square.grid.2x2"), QStringLiteral("管理员还没添加导航"), false);
      break;
    case Content::failed:
      body = makeMessage(QStringLiteral("exclamationmark.triangle"), QStringLiteral("加载失败"), true);
      break;
    case Content::progress: {
      body = new QWidget(this);
      auto* l = new QVBoxLayout(body);
      l->addWidget(new Spinner(16, ColorRole::secondary, body), 0, Qt::AlignCenter);
      break;
    }
    case Content::intro: {
      auto* inner = new QWidget;
      auto* l = new QVBoxLayout(inner);
      l->setContentsMargins(0, 0, 0, 0);
      l->setSpacing(16);
      l->addWidget(makeGrid(links, inner));
      l->addWidget(makeIntroCard(inner));
      l->addStretch(1);
      body = makeScrollArea(inner, this);
      body->setProperty("intro", QString::fromStdString(nav_->introURL));
      break;
    }
  }
  body->setObjectName(QStringLiteral("teamNavContent"));
  body_ = body;
  layout()->addWidget(body);
  body->show();
}

QWidget* TeamNavView::makeGrid(const std::vector<TeamNavLink>& links, QWidget* parent) {
  auto* grid = new QWidget(parent);
  grid->setObjectName(QStringLiteral("linkGrid"));
  auto* g = new QGridLayout(grid);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(12);
  g->setVerticalSpacing(12);
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto* card = new LinkCard(links[i], grid);
    const QString url = QString::fromStdString(links[i].url);
    connect(card, &QAbstractButton::clicked, this, [this, url, card] { open(url, card); });
    g->addWidget(card, int(i / 2), int(i % 2));
  }
  if (parent == nullptr) {
    // The grid alone in its scroll view: cards stay at the top.
    auto* outer = new QWidget;
    auto* l = new QVBoxLayout(outer);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(grid);
    l->addStretch(1);
    return outer;
  }
  return grid;
}

QWidget* TeamNavView::makeMessage(const QString& symbol, const QString& title, bool retry) {
  auto* box = new QWidget(this);
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 40);
  l->setSpacing(0);
  l->addStretch(1);
  l->addWidget(new SymbolView(symbol, 44, ColorRole::accent, box), 0, Qt::AlignHCenter);
  l->addSpacing(4 + 12);
  auto* t = new TextLabel(title, style::font(15, QFont::DemiBold), ColorRole::primary, box);
  t->setObjectName(QStringLiteral("teamNavMessage"));
  l->addWidget(t, 0, Qt::AlignHCenter);
  if (retry) {
    l->addSpacing(12 + 6);
    auto* button = new QPushButton(QStringLiteral("重试"), box);
    button->setObjectName(QStringLiteral("teamNavRetry"));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, &TeamNavView::load);
    l->addWidget(button, 0, Qt::AlignHCenter);
  }
  l->addStretch(1);
  return box;
}

QWidget* TeamNavView::makeIntroCard(QWidget* parent) {
  auto* card = new Card(10, [](const QPalette& p) { return style::withAlpha(style::accent(p), 0.08); }, parent);
  card->setObjectName(QStringLiteral("teamIntroCard"));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(14);
  row->addWidget(new SymbolView(QStringLiteral("square.grid.2x2.fill"), 28, ColorRole::accent, card));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(new TextLabel(QStringLiteral("还没开通团队版"), style::font(14, QFont::DemiBold), ColorRole::primary, card));
  auto* text = new TextLabel(QStringLiteral("开通后可以把公司内部系统放到这里，员工打开客户端点一下就进。"), style::caption(),
                             ColorRole::secondary, card);
  text->setWrap(true);
  texts->addWidget(text);
  row->addLayout(texts, 1);
  row->addSpacing(12);
  auto* learn = new ProminentButton(QStringLiteral("了解团队版"), 28, card);
  learn->setObjectName(QStringLiteral("learnTeam"));
  learn->setAutoDefault(false);
  const QString intro = QString::fromStdString(nav_->introURL);
  learn->setEnabled(!intro.isEmpty());
  connect(learn, &QPushButton::clicked, this, [this, intro, learn] { open(intro, learn); });
  row->addWidget(learn, 0, Qt::AlignVCenter);
  return card;
}

}  // namespace veltrune::screens
