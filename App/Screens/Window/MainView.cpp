/*
 * Builds a draggable split with the page list and account menu on one side and the current page
 * under its heading on the other. The app model holds the current page. A click in the list
 * reaches selectionChanged(), which hands the page to the model, and the model's signal leads to
 * pageChanged(), which moves the highlight and swaps the page widget. Since moving the highlight
 * is itself a selection change, syncing_ stops that from going round again. The account lines take
 * a separate path, from loginChanged to refreshAccount().
 */
#include "App/Screens/Window/MainView.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Pages/FileSharePage.h"
#include "App/Screens/Pages/RemoteDesktopView.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

// Sidebar order: these four take rows 0 to 3, the gap takes row 4 and kSecondGroup rows 5 and 6.
// Home has to stay first, because rowOf() falls back to row 0.
const AppPage MainView::kFirstGroup[4] = {AppPage::home, AppPage::remoteDesktop, AppPage::fileShare,
                                          AppPage::teamNav};
const AppPage MainView::kSecondGroup[2] = {AppPage::logs, AppPage::settings};

namespace {

// Holds the page as an int. The gap row has no value under this role, and that absence is how the
// delegate and rowOf() recognise it.
constexpr int kPageRole = Qt::UserRole + 1;
constexpr int kRowHeight = 32;  // 22 of symbol frame or text, 5 above and below

// A sidebar row: symbol centred in a 22-wide frame, 10 apart from the title; a rounded
// highlight behind the selected row. The separator row between the groups draws nothing.
class SidebarDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return {180, index.data(kPageRole).isValid() ? kRowHeight : 14};
  }
  // Symbol and text colours are worked out against `behind`, the opaque colour under the row, so
  // any new highlight has to go through it too or the contrast is measured against the wrong
  // colour.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!index.data(kPageRole).isValid()) return;
    const auto page = AppPage(index.data(kPageRole).toInt());
    const QPalette& pal = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(option.rect).adjusted(8, 1, -8, -1);
    QColor behind = style::windowBackground(pal);
    if (selected || (option.state & QStyle::State_MouseOver)) {
      QPainterPath path;
      path.addRoundedRect(r, 6, 6);
      // Selection wins over hover. The translucent highlight is blended into the background first,
      // so the colour painted is the same one the contrast is computed from.
      behind = style::over(selected ? style::withAlpha(style::accent(pal), 0.22) : style::quaternary(pal), behind);
      p->fillPath(path, behind);
    }
    // For a row starting at 0, r begins at 8 and x is 16. The 15-wide symbol then sits at 19.5,
    // centred in its 22, and the title starts at 48.
    const int x = int(r.left()) + 8;
    const QColor iconColor = style::readable(style::accent(pal), behind, style::kSymbolContrast);
    const QPixmap icon = style::symbol(pageSymbol(page), 15, iconColor, p->device()->devicePixelRatioF());
    p->drawPixmap(QPointF(x + (22 - 15) / 2.0, r.center().y() - 7.5), icon);
    p->setPen(style::readable(style::primary(pal), behind, style::kTextContrast));
    p->setFont(style::font(13.5));
    p->drawText(QRectF(x + 22 + 10, r.top(), r.right() - x - 32, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                pageTitle(page));
    p->restore();
  }
};

// A page the program runs without: its heading stands above it like every page's.
class Placeholder : public QWidget {
 public:
  explicit Placeholder(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("placeholderPage"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(new TextLabel(QStringLiteral("即将推出"), style::body(), ColorRole::secondary, this));
    v->addStretch(1);
  }
};

}  // namespace

// ctx_.app is used here without a check, so it must be set. The rows go in before the selection
// signal is connected, so filling the list cannot change the page.
MainView::MainView(const ScreenContext& context, QWidget* parent) : QWidget(parent), ctx_(context) {
  setObjectName(QStringLiteral("mainView"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The two columns in a split the user can drag: the sidebar between 208 and 280, 224 at first.
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName(QStringLiteral("split"));
  // Without this a drag could collapse the sidebar to nothing in spite of its minimum width.
  split->setChildrenCollapsible(false);
  split->setHandleWidth(1);
  row->addWidget(split);

  auto* sidebarColumn = new QWidget(split);
  sidebarColumn->setObjectName(QStringLiteral("sidebarColumn"));
  sidebarColumn->setMinimumWidth(208);
  sidebarColumn->setMaximumWidth(280);
  sidebarColumn->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  // The column's trailing hairline separates it from the detail column (the split's handle is
  // a one-pixel grip without a colour of its own).
  auto* sidebarRow = new QHBoxLayout(sidebarColumn);
  sidebarRow->setContentsMargins(0, 0, 0, 0);
  sidebarRow->setSpacing(0);
  auto* sidebarBody = new QWidget(sidebarColumn);
  sidebarRow->addWidget(sidebarBody, 1);
  sidebarRow->addWidget(new Hairline(Qt::Vertical, 0.12, sidebarColumn));
  auto* sv = new QVBoxLayout(sidebarBody);
  sv->setContentsMargins(0, 0, 0, 0);
  sv->setSpacing(0);
  sidebar_ = new QListWidget(sidebarBody);
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setItemDelegate(new SidebarDelegate(sidebar_));
  sidebar_->setMouseTracking(true);
  // With list and viewport unfilled, the window's background shows through, which is what the
  // delegate takes as the colour behind a plain row.
  sidebar_->viewport()->setAutoFillBackground(false);
  sidebar_->setAutoFillBackground(false);
  sidebar_->setSpacing(0);
  sidebar_->setContentsMargins(0, 8, 0, 0);
  auto addPage = [this](AppPage page) {
    auto* item = new QListWidgetItem(pageTitle(page), sidebar_);
    item->setData(kPageRole, int(page));
  };
  for (AppPage p : kFirstGroup) addPage(p);
  auto* gap = new QListWidgetItem(sidebar_);
  // The gap can be neither clicked nor reached by keyboard, so selectionChanged() does not read a
  // page from a row that has none.
  gap->setFlags(Qt::NoItemFlags);
  for (AppPage p : kSecondGroup) addPage(p);
  sv->addWidget(sidebar_, 1);
  sv->addWidget(new Hairline(Qt::Horizontal, 0.12, sidebarBody));

  // The account menu.
  account_ = new QToolButton(sidebarBody);
  account_->setObjectName(QStringLiteral("accountMenu"));
  account_->setAutoRaise(true);
  account_->setPopupMode(QToolButton::InstantPopup);
  account_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  account_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  account_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  // The button has no text of its own; these children are its face. They handle no mouse events,
  // so a press on them passes on to the button and opens the menu.
  auto* label = new QHBoxLayout(account_);
  label->setContentsMargins(14, 10, 14, 10);
  label->setSpacing(10);
  label->addWidget(new SymbolView(QStringLiteral("person.crop.circle"), 20, ColorRole::accent, account_));
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  name_ = new TextLabel({}, style::font(12.5, QFont::Medium), ColorRole::primary, account_);
  name_->setObjectName(QStringLiteral("accountName"));
  name_->setElide(Qt::ElideRight);
  email_ = new TextLabel({}, style::font(11), ColorRole::secondary, account_);
  email_->setObjectName(QStringLiteral("accountEmail"));
  email_->setElide(Qt::ElideMiddle);
  lines->addWidget(name_);
  lines->addWidget(email_);
  label->addLayout(lines, 1);
  auto* menu = new QMenu(account_);
  menu->setObjectName(QStringLiteral("accountMenuPopup"));
  auto* logout = menu->addAction(QStringLiteral("退出登录"));
  logout->setObjectName(QStringLiteral("logoutAction"));
  auto* quit = menu->addAction(QStringLiteral("退出程序"));
  quit->setObjectName(QStringLiteral("quitAction"));
  connect(logout, &QAction::triggered, this, [this] { ctx_.app->logout(); });
  connect(quit, &QAction::triggered, this, [this] { ctx_.desktop->quit(); });
  account_->setMenu(menu);
  sv->addWidget(account_);
  split->addWidget(sidebarColumn);

  // Every page the same way: 16 from the column's edges, its title as the heading at the top
  // (where the Mac shows it inline in the window's toolbar), the page 16 below it.
  auto* detail = new QWidget(split);
  detail->setObjectName(QStringLiteral("detailColumn"));
  detail_ = new QVBoxLayout(detail);
  detail_->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  detail_->setSpacing(0);
  heading_ = new TextLabel({}, style::bodyBold(), ColorRole::primary, detail);
  heading_->setObjectName(QStringLiteral("pageHeading"));
  heading_->setElide(Qt::ElideRight);
  detail_->addWidget(heading_);
  detail_->addSpacing(kPageMargin);
  split->addWidget(detail);
  // Extra width from enlarging the window goes to the detail column; the sidebar keeps its own.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({224, 10000});

  connect(sidebar_, &QListWidget::itemSelectionChanged, this, &MainView::selectionChanged);
  connect(ctx_.app, &AppModelPort::pageChanged, this, &MainView::pageChanged);
  connect(ctx_.app, &AppModelPort::loginChanged, this, &MainView::refreshAccount);
  // The signals tell only of later changes, so the present account and page are fetched once here.
  refreshAccount();
  pageChanged();
}

QString MainView::title() const { return pageTitle(ctx_.app->page()); }

// The isValid() test matters: an invalid value reads as 0 and could pass for a page. A page
// without a row gives row 0, home.
int MainView::rowOf(AppPage page) const {
  for (int i = 0; i < sidebar_->count(); ++i) {
    const QVariant v = sidebar_->item(i)->data(kPageRole);
    if (v.isValid() && AppPage(v.toInt()) == page) return i;
  }
  return 0;
}

void MainView::selectionChanged() {
  if (syncing_) return;
  const auto selected = sidebar_->selectedItems();
  // A cleared selection means the home page.
  const AppPage page = selected.isEmpty() ? AppPage::home : AppPage(selected.first()->data(kPageRole).toInt());
  ctx_.app->setPage(page);
  // If home was already the page, the model may have no change to report, so the highlight is
  // restored directly. A second run for the same page returns early.
  if (selected.isEmpty()) pageChanged();
}

void MainView::pageChanged() {
  const AppPage page = ctx_.app->page();
  // setCurrentRow() emits the selection change before it returns, so the flag needs to cover just
  // this call.
  syncing_ = true;
  sidebar_->setCurrentRow(rowOf(page));
  syncing_ = false;
  // Comes after the row is set, so a lost highlight returns even when the page stays.
  if (page_ && page == shown_) return;
  if (page_) {
    // Hiding frees the old page's room in the column at once. Deletion waits for the event loop,
    // because the change may have started in one of that page's own handlers.
    page_->hide();
    page_->deleteLater();
  }
  QWidget* built = nullptr;
  // A page whose ports are not set falls through to the factory, and a null result from there ends
  // in the placeholder.
  if (page == AppPage::home) built = new HomeView(ctx_, this);
  else if (page == AppPage::remoteDesktop && ctx_.remoteDesktop && ctx_.settings) built = new RemoteDesktopView(ctx_, this);
  else if (page == AppPage::fileShare && ctx_.fileShare && ctx_.desktop) built = new FileSharePage(*ctx_.fileShare, *ctx_.desktop, this);
  else if (ctx_.pageFactory) built = ctx_.pageFactory(page, this);
  if (!built) built = new Placeholder(this);
  page_ = built;
  shown_ = page;
  heading_->setText(pageTitle(page));
  detail_->addWidget(built, 1);
  emit titleChanged(pageTitle(page));
}

void MainView::refreshAccount() {
  name_->setText(ctx_.app->displayName());
  const QString email = ctx_.app->userEmail();
  email_->setText(email);
  email_->setVisible(!email.isEmpty());
  email_->setToolTip(style::plainToolTip(email));
  account_->setFixedHeight(email.isEmpty() ? 20 + 20 : 20 + 20 + email_->sizeHint().height() + 1);
}

}  // namespace veltrune::screens
