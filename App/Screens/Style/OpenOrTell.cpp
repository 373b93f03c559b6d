#include "App/Screens/Style/OpenOrTell.h"

#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

QString notOpenedText(const QUrl& url) {
  if (url.isLocalFile()) return QStringLiteral("没能打开文件管理器（系统里没有设置默认的文件管理器）。文件夹位置：");
  return QStringLiteral("没能打开浏览器（系统里没有设置默认浏览器）。请复制下面的地址，在浏览器中打开：");
}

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
  note->setFixedWidth(std::max(320, anchor->width()));
  note->adjustSize();
  note->move(anchor->mapToGlobal(QPoint(0, anchor->height() + 4)));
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
