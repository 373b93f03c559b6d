#include "App/Screens/Style/OpenOrTell.h"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include "App/Core/AppLog.h"
#include "App/Core/Notifications.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

QString notOpenedText(const QUrl& url) {
  if (url.isLocalFile()) return QStringLiteral("没能打开文件管理器（系统里没有设置默认的文件管理器）。文件夹位置：");
  return QStringLiteral("没能打开浏览器（系统里没有设置默认浏览器）。请复制下面的地址，在浏览器中打开：");
}

QString shownAddress(const QUrl& url) {
  if (url.isLocalFile()) return url.toLocalFile();
  return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

namespace {

const QString kBesideName = QStringLiteral("openFailedNote");
const QString kOnWindowName = QStringLiteral("openFailedWindowNote");

// The address as the user copies it: a folder's path, a web address whole.
QString copiedAddress(const QUrl& url) {
  return url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
}

// The window that holds `widget`, and the window that holds that one (a sheet's main window).
QWidget* outermostWindow(QWidget* widget) {
  QWidget* window = widget != nullptr ? widget->window() : nullptr;
  while (window != nullptr && window->parentWidget() != nullptr) window = window->parentWidget()->window();
  return window;
}

// On the screen and taking the keys: not hidden, not minimised, not behind another program.
bool inFront(const QWidget* window) {
  return window != nullptr && window->isVisible() && !window->isMinimized() && window->isActiveWindow();
}

// One note per window: a new one replaces either kind.
void closeNotes(QWidget* window) {
  for (const QString& name : {kBesideName, kOnWindowName}) {
    if (auto* old = window->findChild<QFrame*>(name, Qt::FindDirectChildrenOnly)) {
      old->close();
      old->setObjectName(QString());  // closed; deleted once the loop runs
    }
  }
}

// The sentence and the address, selectable, as both notes show them.
QLineEdit* fillNote(QFrame* note, QBoxLayout* layout, const QUrl& url) {
  auto* text = new TextLabel(notOpenedText(url), style::callout(), ColorRole::primary, note);
  text->setObjectName(QStringLiteral("openFailedText"));
  text->setWrap(true);
  layout->addWidget(text);
  auto* address = new QLineEdit(copiedAddress(url), note);
  address->setObjectName(QStringLiteral("openFailedAddress"));
  address->setReadOnly(true);
  layout->addWidget(address);
  return address;
}

// Selected whole, ready to copy, with the start of the address in view.
void selectWhole(QLineEdit* address) {
  const int length = static_cast<int>(address->text().size());
  address->setSelection(length, -length);
}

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

// The note across a window's top: over the page, centred, kept in place and on top of the
// window's other children as the window changes (a view built later is made above it).
class WindowNote : public QFrame {
 public:
  WindowNote(const QUrl& url, QWidget* window) : QFrame(window) {
    setObjectName(kOnWindowName);
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 8, 10);
    layout->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    layout->addLayout(top);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    top->addLayout(column, 1);
    address_ = fillNote(this, column, url);
    // Only a click puts the keys here: the note never takes them from what the user is doing.
    address_->setFocusPolicy(Qt::ClickFocus);
    auto* close = new IconButton(QStringLiteral("xmark.circle.fill"), 16, this);
    close->setObjectName(QStringLiteral("openFailedClose"));
    close->setToolTip(QStringLiteral("关闭"));
    close->setAccessibleName(QStringLiteral("关闭"));
    close->setFocusPolicy(Qt::ClickFocus);
    connect(close, &QAbstractButton::clicked, this, &QWidget::close);
    top->addWidget(close, 0, Qt::AlignTop);
    window->installEventFilter(this);
    place();
    show();
    selectWhole(address_);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget()) {
      switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::ChildAdded:
        case QEvent::ChildPolished:
          place();
          break;
        default:
          break;
      }
    }
    return QFrame::eventFilter(watched, event);
  }

 private:
  void place() {
    constexpr int kMargin = 12;
    const QWidget* window = parentWidget();
    const int width = std::clamp(window->width() - 2 * kMargin, 1, 560);
    setFixedWidth(width);
    adjustSize();
    move((window->width() - width) / 2, kMargin);
    raise();
  }

  QLineEdit* address_;
};

void logNotOpened(const QUrl& url) {
  // appLog takes the host out of a web address.
  const QString what = url.isLocalFile() ? QStringLiteral("没能打开文件管理器：") : QStringLiteral("没能打开浏览器：");
  appLog(LogEntry::Level::warning, what + shownAddress(url));
}

// The desktop notification for a user away from the window. Without a notification server the
// note waits on the window, and the log has the failure.
void postNotOpened(const NotOpened& failure) {
  NotificationPoster& poster = notificationPoster();
  if (!poster.isAvailable()) return;
  if (failure.url.isLocalFile()) {
    poster.post(QStringLiteral("没能打开文件管理器"),
                QStringLiteral("系统里没有设置默认的文件管理器。文件夹位置：") + shownAddress(failure.url));
  } else if (failure.signOn) {
    poster.post(QStringLiteral("没能打开浏览器"),
                QStringLiteral("系统里没有设置默认浏览器。授权链接在登录界面上，请复制到浏览器中打开。"));
  } else {
    poster.post(QStringLiteral("没能打开浏览器"),
                QStringLiteral("系统里没有设置默认浏览器。请在主界面复制地址，在浏览器中打开：") + shownAddress(failure.url));
  }
}

void notifyNotOpened(const NotOpened& failure) {
  notificationPoster().whenKnown([failure] { postNotOpened(failure); });
}

}  // namespace

void showNoteBeside(const QUrl& url, QWidget* anchor) {
  if (anchor == nullptr) return;
  QWidget* window = anchor->window();
  closeNotes(window);
  auto* note = new QFrame(window, Qt::Popup);
  note->setObjectName(kBesideName);
  note->setAttribute(Qt::WA_DeleteOnClose);
  note->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(note);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(6);
  QLineEdit* address = fillNote(note, layout, url);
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
  selectWhole(address);
}

void showNoteOnWindow(const QUrl& url, QWidget* window) {
  if (window == nullptr) return;
  closeNotes(window);
  new WindowNote(url, window);
}

void tellNotOpened(NotOpened failure) {
  QWidget* window = failure.window ? failure.window.data() : outermostWindow(failure.anchor);
  if (!failure.signOn) {
    logNotOpened(failure.url);
    QWidget* anchor = failure.anchor;
    if (anchor != nullptr && anchor->isVisible() && inFront(anchor->window())) {
      showNoteBeside(failure.url, anchor);
    } else {
      showNoteOnWindow(failure.url, window);
    }
  }
  if (!inFront(window)) notifyNotOpened(failure);
}

void openOrTell(const QUrl& url, QWidget* anchor, const Opener& open) {
  NotOpened failure{url, anchor, outermostWindow(anchor)};
  if (!open) {
    tellNotOpened(std::move(failure));
    return;
  }
  open(url, [failure = std::move(failure)](bool opened) {
    if (!opened) tellNotOpened(failure);
  });
}

void openOrTell(DesktopActions& desktop, const QString& address, QWidget* anchor) {
  const QUrl url(address, QUrl::StrictMode);
  if (!isWebAddress(url)) {
    // Not for a browser: an unset address, or a link of another kind from the server.
    appLog(LogEntry::Level::warning, address.trimmed().isEmpty()
                                         ? QStringLiteral("没有打开链接：地址没有设置")
                                         : QStringLiteral("没有打开链接（不是 http 或 https 地址）：") + shownAddress(url));
    return;
  }
  openOrTell(url, anchor, [&desktop, address](const QUrl&, OpenDone done) { desktop.openUrl(address, std::move(done)); });
}

void openFolderOrTell(DesktopActions& desktop, const QString& path, QWidget* anchor) {
  openOrTell(QUrl::fromLocalFile(path), anchor,
             [&desktop](const QUrl& folder, OpenDone done) { desktop.openFolder(folder.toLocalFile(), std::move(done)); });
}

}  // namespace veltrune::screens
