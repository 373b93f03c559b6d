#pragma once
// One card of the team navigation grid: a badge, the link's name and its whole address; the
// whole rounded card is the button. Hovering deepens the fill and draws an accent border.

#include <QAbstractButton>
#include <QVariantAnimation>

#include "Records/TeamNav.h"

namespace veltrune::screens {

class LinkCard : public QAbstractButton {
  Q_OBJECT
 public:
  LinkCard(const TeamNavLink& link, QWidget* parent = nullptr);
  const TeamNavLink& link() const { return link_; }
  // The badge: the link's own initial when it has one, else the first character of its name.
  QString badgeText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void setHovering(bool on);

  TeamNavLink link_;
  bool hovering_ = false;
  qreal hoverAmount_ = 0;  // 0 to 1, animated
  QVariantAnimation hover_;
};

}  // namespace veltrune::screens
