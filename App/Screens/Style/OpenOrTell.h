#pragma once
// "Open, or tell the user": every link, folder and sign-on page the screens open goes through
// here. When the desktop opens nothing (no browser or file manager is registered, as on a bare
// window manager), a small note right under the widget that was clicked says so and holds the
// address as selectable text, so the user can copy it into a browser by hand.
//
// Threads: main thread.

#include <QString>
#include <QUrl>
#include <functional>

class QWidget;

namespace veltrune::screens {

class DesktopActions;

// Opens `url` with `open` (the desktop's opener); true when it was opened. Otherwise shows the
// note under `anchor` (when there is one) and returns false.
bool openOrTell(const QUrl& url, QWidget* anchor, const std::function<bool(const QUrl&)>& open);
// The same through the screens' desktop port; an address the port refuses to open (not http or
// https, or unparsable) is ignored silently, as the screens always did with it.
bool openOrTell(DesktopActions& desktop, const QString& address, QWidget* anchor);

// The note itself, for callers that learn of the failure later (single sign-on): the sentence
// for a web address or a local folder, and the address to copy.
void tellNotOpened(const QUrl& url, QWidget* anchor);
// The sentence of that note.
QString notOpenedText(const QUrl& url);

}  // namespace veltrune::screens
