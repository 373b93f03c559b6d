#include "App/Screens/Home/MembersSection.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <string_view>
#include <utility>
#include <unordered_map>

#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Models/Ports.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

namespace {
constexpr int kMinColumn = 300;
constexpr int kGap = 8;
constexpr int kPad = 12;
// Between the cards and a scroll bar that shows in the right padding.
constexpr int kBarGap = 2;
}  // namespace

MemberGrid::MemberGrid(Factory factory, QWidget* parent) : QWidget(parent), factory_(std::move(factory)) {
  setObjectName(QStringLiteral("memberGrid"));
  // A timer, not a queued call: the paint of what the last pass made (and anything else queued)
  // goes first, so a pass's cards show before the next pass makes more.
  passTimer_.setSingleShot(true);
  passTimer_.setInterval(0);
  connect(&passTimer_, &QTimer::timeout, this, &MemberGrid::buildPass);
}

void MemberGrid::setMembers(const std::vector<network::MemberCard>& members) {
  if (members == members_) return;
  std::unordered_map<std::string_view, std::size_t> built;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (cards_[i]) built.emplace(members_[i].id, i);
  }
  std::vector<MemberCardView*> next(members.size(), nullptr);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto found = built.find(members[i].id);
    if (found == built.end()) continue;
    MemberCardView*& card = cards_[found->second];
    built.erase(found);  // a second member of the same id gets a card of its own
    if (card->setMember(members[i])) next[i] = card;
    else delete card;  // made again, in the new shape, once it is near the view
    card = nullptr;
  }
  for (auto* card : cards_) delete card;
  cards_ = std::move(next);
  members_ = members;
  orderTabStops();
  relayout();
}

bool MemberGrid::updateMember(std::size_t index, const network::MemberCard& member) {
  if (index >= members_.size() || members_[index].id != member.id) return false;
  if (members_[index] == member) return true;
  members_[index] = member;
  MemberCardView*& card = cards_[index];
  if (card && !card->setMember(member)) {
    const QRect place = card->geometry();
    delete card;
    card = makeCard(index, place);
    orderTabStops();
  }
  return true;
}

MemberCardView* MemberGrid::makeCard(std::size_t index, const QRect& place) {
  MemberCardView* card = std::exchange(spare_, nullptr);
  if (card && !card->setMember(members_[index])) {
    delete card;
    card = nullptr;
  }
  if (!card) card = factory_(members_[index], this);
  ++cardsMade_;
  card->setGeometry(place);
  card->show();
  return card;
}

// Cards are made in the order the view asks for them (visible rows first, those below before
// those above) and kept across new lists in another order; Tab goes through the cards' controls
// in list order all the same.
void MemberGrid::orderTabStops() {
  QWidget* previous = nullptr;
  for (MemberCardView* card : cards_) {
    if (!card) continue;
    for (QWidget* stop : card->findChildren<QWidget*>()) {
      if (!(stop->focusPolicy() & Qt::TabFocus)) continue;
      if (previous) QWidget::setTabOrder(previous, stop);
      previous = stop;
    }
  }
}

int MemberGrid::builtCount() const {
  int n = 0;
  for (auto* card : cards_) n += card != nullptr;
  return n;
}

int MemberGrid::rowHeight() {
  if (cardHeight_ == 0 && !members_.empty()) {
    // Every card has the same rows, so one measures them all; the card measured is kept, hidden,
    // to be the next one shown.
    spare_ = factory_(members_.front(), this);
    cardHeight_ = spare_->sizeHint().height();
  }
  return cardHeight_;
}

QSize MemberGrid::sizeHint() const {
  const int rows = (int(members_.size()) + columns_ - 1) / columns_;
  const int h = rows == 0 ? 0 : kPad * 2 + rows * cardHeight_ + (rows - 1) * kGap;
  return {kMinColumn + kPad * 2, h};
}

void MemberGrid::setScrollBarWidth(int width) {
  if (width == scrollBarWidth_) return;
  scrollBarWidth_ = width;
  relayout();
}

int MemberGrid::available() const {
  const int rightPad = scrollBarWidth_ > 0 ? qMax(kBarGap, kPad - scrollBarWidth_) : kPad;
  return qMax(1, width() - kPad - rightPad);
}

int MemberGrid::columnWidth() const { return qMax(1, (available() - (columns_ - 1) * kGap) / columns_); }

void MemberGrid::relayout() {
  columns_ = qMax(1, (available() + kGap) / (kMinColumn + kGap));
  const int h = rowHeight();
  const int rows = (int(members_.size()) + columns_ - 1) / columns_;
  setMinimumHeight(rows == 0 ? 0 : kPad * 2 + rows * h + (rows - 1) * kGap);
  const int colWidth = columnWidth();
  for (size_t i = 0; i < cards_.size(); ++i) {
    if (cards_[i]) cards_[i]->setGeometry(place(i, h, colWidth));
  }
  updateGeometry();
}

void MemberGrid::ensureBuilt(const QRect& visible) {
  visible_ = visible;
  haveVisible_ = true;
  if (!passTimer_.isActive()) passTimer_.start();
}

QRect MemberGrid::place(std::size_t index, int rowHeight, int colWidth) const {
  const int row = int(index) / columns_;
  const int col = int(index) % columns_;
  return {kPad + col * (colWidth + kGap), kPad + row * (rowHeight + kGap), colWidth, rowHeight};
}

void MemberGrid::buildPass() {
  if (members_.empty() || !haveVisible_) return;
  const int h = rowHeight();
  const int colWidth = columnWidth();
  const int rows = (int(members_.size()) + columns_ - 1) / columns_;
  const int pitch = h + kGap;
  // The rows that meet a rectangle, clamped to the list: [first, last], empty when first > last.
  const auto rowsOf = [&](int top, int bottom) {
    const int above = top - kPad - h;  // a row meets the rectangle once its bottom reaches `top`
    const int first = above <= 0 ? 0 : (above + pitch - 1) / pitch;
    const int last = qMin(rows - 1, bottom < kPad ? -1 : (bottom - kPad) / pitch);
    return std::pair{first, last};
  };
  const auto [shownFirst, shownLast] = rowsOf(visible_.top(), visible_.bottom());
  // One screenful of rows above and below is built ahead, so scrolling shows no gaps.
  const auto [aheadFirst, aheadLast] = rowsOf(visible_.top() - visible_.height(), visible_.bottom() + visible_.height());
  // Visible rows top to bottom, then the rows below them, then those above, nearest first.
  std::vector<int> order;
  for (int r = shownFirst; r <= shownLast; ++r) order.push_back(r);
  for (int r = qMax(aheadFirst, shownLast + 1); r <= aheadLast; ++r) order.push_back(r);
  for (int r = qMin(aheadLast, shownFirst - 1); r >= aheadFirst; --r) order.push_back(r);

  const int perPass = columns_ * ((kCardsPerPass + columns_ - 1) / columns_);
  int made = 0;
  for (const int r : order) {
    const std::size_t end = qMin(members_.size(), std::size_t(r + 1) * std::size_t(columns_));
    for (std::size_t i = std::size_t(r) * std::size_t(columns_); i < end; ++i) {
      if (cards_[i]) continue;
      // What this pass had to leave, the next one makes.
      if (made == perPass) {
        orderTabStops();
        return ensureBuilt(visible_);
      }
      cards_[i] = makeCard(i, place(i, h, colWidth));
      ++made;
    }
  }
  if (made > 0) orderTabStops();
}

void MemberGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// --- MembersSection

namespace {

class ViewportWatcher : public QObject {
 public:
  ViewportWatcher(QScrollArea* area, MemberGrid* grid) : QObject(area), area_(area), grid_(grid) {}
  void build() {
    const QPoint offset(area_->horizontalScrollBar()->value(), area_->verticalScrollBar()->value());
    grid_->ensureBuilt(QRect(offset, area_->viewport()->size()));
  }
  // The grid lays its columns out beside the vertical scroll bar as it is now. The scroll area
  // shows and hides the bar's container; either changes the grid's width too, and this filter
  // sees the grid's resize before the grid does.
  void syncScrollBar() {
    QScrollBar* bar = area_->verticalScrollBar();
    QWidget* shown = bar->parentWidget() ? bar->parentWidget() : bar;
    grid_->setScrollBarWidth(shown->isVisibleTo(area_) ? bar->sizeHint().width() : 0);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched != area_->viewport() && watched != grid_) {
      if (type == QEvent::Show || type == QEvent::Hide) syncScrollBar();
      return false;
    }
    if (watched == grid_ && type == QEvent::Resize) syncScrollBar();
    if (type == QEvent::Resize || type == QEvent::Show || type == QEvent::LayoutRequest) build();
    return false;
  }

 private:
  QScrollArea* area_;
  MemberGrid* grid_;
};

}  // namespace

MembersSection::MembersSection(NetworkPort& network, Actions actions, QWidget* parent)
    : QWidget(parent), network_(network), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("membersSection"));
  style::declareFill(this, Card::quaternaryFill(0.4));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 12);
  header->addWidget(new TextLabel(QStringLiteral("组网成员"), style::bodyBold(), ColorRole::primary, this));
  header->addStretch(1);
  auto* diagnosis = new QPushButton(QStringLiteral("网络诊断"), this);
  diagnosis->setObjectName(QStringLiteral("diagnosisButton"));
  diagnosis->setFlat(true);
  refresh_ = new QPushButton(QStringLiteral("刷新"), this);
  refresh_->setObjectName(QStringLiteral("refreshButton"));
  refresh_->setFlat(true);
  for (auto* b : {diagnosis, refresh_}) {
    b->setFont(style::body());
    b->setCursor(Qt::PointingHandCursor);
    header->addWidget(b);
  }
  v->addLayout(header);
  v->addWidget(new Hairline(Qt::Horizontal, 0.12, this));
  connect(diagnosis, &QPushButton::clicked, this, [this] { if (actions_.onDiagnosis) actions_.onDiagnosis(); });
  connect(refresh_, &QPushButton::clicked, this, [this] { network_.refreshMembers(); });

  stack_ = new QStackedWidget(this);
  // Loading.
  auto* loading = new QWidget(stack_);
  auto* lv = new QVBoxLayout(loading);
  lv->setContentsMargins(16, 16, 16, 16);
  lv->addWidget(new Spinner(16, ColorRole::secondary, loading), 0, Qt::AlignHCenter | Qt::AlignTop);
  lv->addStretch(1);
  stack_->addWidget(loading);
  // Error.
  auto* errorPage = new QWidget(stack_);
  auto* ev = new QVBoxLayout(errorPage);
  ev->setContentsMargins(16, 16, 16, 16);
  error_ = new TextLabel({}, style::body(), ColorRole::red, errorPage);
  error_->setObjectName(QStringLiteral("membersError"));
  error_->setWrap(true);
  error_->setAlignment(Qt::AlignHCenter);
  ev->addWidget(error_);
  ev->addStretch(1);
  stack_->addWidget(errorPage);
  // Grid.
  scroll_ = new QScrollArea(stack_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  grid_ = new MemberGrid([this](const network::MemberCard& m, QWidget* parent) {
    MemberCardView::Actions a;
    a.onDetail = [this](const network::MemberCard& shown) { if (actions_.onDetail) actions_.onDetail(shown); };
    a.onFileShare = [this](const network::MemberCard& shown, QWidget* clicked) {
      if (actions_.onFileShare) actions_.onFileShare(shown, clicked);
    };
    a.onRemoteDesktop = [this](const network::MemberCard& shown) {
      if (actions_.onRemoteDesktop) actions_.onRemoteDesktop(shown);
    };
    return new MemberCardView(m, std::move(a), parent);
  });
  scroll_->setWidget(grid_);
  // After setWidget, which gives the grid an opaque background: the section's own fill shows.
  grid_->setAutoFillBackground(false);
  auto* watcher = new ViewportWatcher(scroll_, grid_);
  scroll_->viewport()->installEventFilter(watcher);
  grid_->installEventFilter(watcher);
  if (QWidget* barBox = scroll_->verticalScrollBar()->parentWidget()) barBox->installEventFilter(watcher);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, watcher, [watcher] { watcher->build(); });
  stack_->addWidget(scroll_);
  // Empty.
  auto* emptyPage = new QWidget(stack_);
  auto* mv = new QVBoxLayout(emptyPage);
  mv->setContentsMargins(16, 16, 16, 16);
  auto* empty = new TextLabel(QStringLiteral("暂无组网成员"), style::body(), ColorRole::tertiary, emptyPage);
  empty->setObjectName(QStringLiteral("membersEmpty"));
  empty->setAlignment(Qt::AlignCenter);
  mv->addWidget(empty);
  mv->addStretch(1);
  stack_->addWidget(emptyPage);
  v->addWidget(stack_, 1);

  connect(&network_, &NetworkPort::membersChanged, this, &MembersSection::refresh);
  connect(&network_, &NetworkPort::memberChanged, this, &MembersSection::memberChanged);
  refresh();
}

void MembersSection::memberChanged(int index) {
  if (content_ != Content::grid) return;
  const auto& members = network_.members();
  if (index < 0 || std::size_t(index) >= members.size()) return;
  if (!grid_->updateMember(std::size_t(index), members[std::size_t(index)])) refresh();
}

void MembersSection::refresh() {
  refresh_->setEnabled(!network_.isMembersLoading());
  const auto& members = network_.members();
  if (network_.isMembersLoading() && members.empty()) {
    content_ = Content::loading;
  } else if (const auto error = network_.membersErrorMessage()) {
    content_ = Content::error;
    error_->setText(*error);
  } else if (!members.empty()) {
    content_ = Content::grid;
  } else {
    content_ = Content::empty;
  }
  // Both sides lvalues: the list is not copied on its way to the grid (a temporary on one side
  // would copy every member, thousands of them, on each refresh).
  static const std::vector<network::MemberCard> none;
  grid_->setMembers(content_ == Content::grid ? members : none);
  stack_->setCurrentIndex(int(content_));
  if (content_ == Content::grid) {
    const QPoint offset(0, scroll_->verticalScrollBar()->value());
    grid_->ensureBuilt(QRect(offset, scroll_->viewport()->size()));
  }
}

void MembersSection::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, Card::quaternaryFill(0.4)(palette()));
}

}  // namespace veltrune::screens
