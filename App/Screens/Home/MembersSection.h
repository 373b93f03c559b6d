#pragma once
// The lower part of the home page: the members of the network as cards in a grid of columns at
// least 300 wide, with the diagnosis and refresh buttons. Cards are built only for the rows near
// the visible part of the scroll view, so a long list stays cheap to show and to update.

#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <vector>

#include "App/Network/NetworkRules.h"

class QPushButton;
class QStackedWidget;

namespace veltrune::screens {

class MemberCardView;
class NetworkPort;
class TextLabel;

// Cards are made once per member and kept while the member stays in the list: a new list or a
// changed member updates the cards in place, so a probe result costs one card's texts, not the
// grid (a large organisation's member list takes hundreds of results per refresh).
class MemberGrid : public QWidget {
  Q_OBJECT
 public:
  using Factory = std::function<MemberCardView*(const network::MemberCard&, QWidget* parent)>;
  MemberGrid(Factory factory, QWidget* parent = nullptr);
  // A new list: cards of members that stay (by id) are kept and show their member's new state,
  // cards of members that left are deleted; cards of new members are made when they come near
  // the view.
  void setMembers(const std::vector<network::MemberCard>& members);
  // Member `index` of the list changed in place. False, with nothing changed, when the grid
  // holds another list (no member of that id at `index`): then the caller sets the whole list.
  bool updateMember(std::size_t index, const network::MemberCard& member);
  // Has the cards made whose rows meet `visible` (in this widget's coordinates), and those of a
  // screenful of rows above and below it. They are made in passes of the event loop of their
  // own, a few rows a pass, the visible rows first, top to bottom: showing a list (or jumping far
  // down it) never holds the screen for long, and each pass's cards are painted before the next
  // pass makes more.
  void ensureBuilt(const QRect& visible);
  // The least number of cards one pass makes (whole rows, so a pass makes at least one row).
  static constexpr int kCardsPerPass = 3;
  int columns() const { return columns_; }
  // The width of the scroll bar beside the grid while it shows (0 while it does not). The bar
  // takes the place of the grid's right padding, so it costs the columns only what it is wider
  // than that: two columns of 300 still fit where the window's default size leaves them room.
  void setScrollBarWidth(int width);
  int builtCount() const;
  // Cards made since the grid was created (a card that had to be made anew counts again).
  int cardsMade() const { return cardsMade_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  int rowHeight();
  // The width the columns share, and one column's.
  int available() const;
  int columnWidth() const;
  MemberCardView* makeCard(std::size_t index, const QRect& place);
  void orderTabStops();
  // Makes the cards still missing near visible_, as many as one pass may, and asks for another
  // pass while any remain.
  void buildPass();
  QRect place(std::size_t index, int rowHeight, int columnWidth) const;

  Factory factory_;
  std::vector<network::MemberCard> members_;
  std::vector<MemberCardView*> cards_;
  // The card rowHeight() measured, not placed yet: the next card made is this one.
  MemberCardView* spare_ = nullptr;
  int columns_ = 1;
  int scrollBarWidth_ = 0;
  int cardHeight_ = 0;
  int cardsMade_ = 0;
  // What ensureBuilt was last asked to show; empty before the first call.
  QRect visible_;
  bool haveVisible_ = false;
  QTimer passTimer_;
};

class MembersSection : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> onDiagnosis;
    std::function<void(const network::MemberCard&)> onDetail;
    std::function<void(const network::MemberCard&, QWidget* clicked)> onFileShare;
    std::function<void(const network::MemberCard&)> onRemoteDesktop;
  };
  MembersSection(NetworkPort& network, Actions actions, QWidget* parent = nullptr);

  enum class Content { loading, error, grid, empty };
  Content content() const { return content_; }
  MemberGrid* grid() const { return grid_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void memberChanged(int index);

  NetworkPort& network_;
  Actions actions_;
  Content content_ = Content::empty;
  QPushButton* refresh_;
  QStackedWidget* stack_;
  TextLabel* error_;
  QScrollArea* scroll_;
  MemberGrid* grid_;
};

}  // namespace veltrune::screens
