#include "App/Screens/Style/OpenOrTell.h"

#include <algorithm>

#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

QString notOpenedText(const QUrl& url) {
  if (url.isLocalFile()) return QStringLiteral("没能打开文件管理器（系统里没有设置默认的文件管理器）。文件夹位置：");
  return QStringLiteral("没能打开浏览器（系统里没有设置默认浏览器）。请复制下面的地址，在浏览器中打开：");
}

namespace {

// The note's top-left: under the anchor, flush with its left edge, or above it where the screen
// has no room below; always whole inside `area` (the screen without its panels), so that its
// sentence and the address show in full.
QPoint notePosition(const QRect& anchor, const QSize& note, const QRect& area) {
  constexpr int kGap = 4;
  const int x = std::clamp(anchor.left(), area.left(), std::max(area.left(), area.right() + 1 - note.width()));
  int y = anchor.bottom() + 1 + kGap;
  if (y + note.height() > area.bottom() + 1) {
    const int above = anchor.top() - kGap - note.height();
    // Where neither side has the room, the side with more of it.
    if (above >= area.top() || anchor.top() - area.top() > area.bottom() - anchor.bottom()) y = above;
  }
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - note.height()));
  return {x, y};
}

}  // namespace

void tellNotOpened(const QUrl& url, QWidget* anchor) {
  if (anchor == nullptr) return;
  QWidget* window = anchor->window();
  // One note per window: a second failure replaces the first.
  if (auto* old = window->findChild<QFrame*>(QStringLiteral("openFailedNote"), Qt::FindDirectChildrenOnly)) {
    old->close();
  }
  auto* note = new QFrame(window, Qt::Popup);
  note->setObjectName(QStringLiteral("openFailedNote"));
  note->setAttribute(Qt::WA_DeleteOnClose);
  note->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(note);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(6);
  auto* text = new TextLabel(notOpenedText(url), style::callout(), ColorRole::primary, note);
  text->setObjectName(QStringLiteral("openFailedText"));
  text->setWrap(true);
  layout->addWidget(text);
  auto* address = new QLineEdit(url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded), note);
  address->setObjectName(QStringLiteral("openFailedAddress"));
  address->setReadOnly(true);
  layout->addWidget(address);
  const QRect at(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
  QScreen* screen = QGuiApplication::screenAt(at.center());
  if (screen == nullptr) screen = anchor->screen();
  const QRect area = screen->availableGeometry();
  note->setFixedWidth(std::min(std::max(320, anchor->width()), area.width()));
  note->adjustSize();
  // Placed by its frame, where the platform draws one round a popup (made now, so it is known).
  note->createWinId();
  note->move(notePosition(at, note->frameGeometry().size(), area));
  note->show();
  address->setFocus();
  // Selected whole, ready to copy, with the start of the address in view.
  address->setSelection(static_cast<int>(address->text().size()), -static_cast<int>(address->text().size()));
}

void openOrTell(const QUrl& url, QWidget* anchor, const Opener& open) {
  if (!open) {
    tellNotOpened(url, anchor);
    return;
  }
  open(url, [url, anchor = QPointer<QWidget>(anchor)](bool opened) {
    if (!opened && anchor) tellNotOpened(url, anchor);
  });
}

void openOrTell(DesktopActions& desktop, const QString& address, QWidget* anchor) {
  const QUrl url(address, QUrl::StrictMode);
  if (!isWebAddress(url)) return;
  openOrTell(url, anchor, [&desktop, address](const QUrl&, OpenDone done) { desktop.openUrl(address, std::move(done)); });
}

}  // namespace veltrune::screens
