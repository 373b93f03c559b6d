#pragma once
// "Open, or tell the user": every link, folder and sign-on page the screens open goes through
// here. When the desktop opens nothing (no browser or file manager is set up, as on a bare
// window manager, or no xdg-open at all), a small note right under the widget that was clicked
// (above it at the screen's foot, always inside the screen) says so and holds the address as selectable text, so the user can copy it into a browser by
// hand. The desktop may answer later than the click: the note then comes when it answers, as long
// as the widget is still there.
//
// Threads: main thread.

#include <QString>
#include <QUrl>
#include <functional>

#include "App/Screens/Models/Ports.h"

class QWidget;

namespace veltrune::screens {

// Opens a URL and tells `done`, once, whether anything opened it (the screens' desktop port, or a
// test's stand-in).
using Opener = std::function<void(const QUrl& url, OpenDone done)>;

// Opens `url` with `open`; when it reports that nothing opened it, shows the note under `anchor`
// (when there is one still).
void openOrTell(const QUrl& url, QWidget* anchor, const Opener& open);
// The same through the screens' desktop port; an address the port refuses to open (not http or
// https, or unparsable) is ignored silently, as the screens always did with it.
void openOrTell(DesktopActions& desktop, const QString& address, QWidget* anchor);

// The note itself, for callers that learn of the failure later (single sign-on): the sentence
// for a web address or a local folder, and the address to copy.
void tellNotOpened(const QUrl& url, QWidget* anchor);
// The sentence of that note.
QString notOpenedText(const QUrl& url);

}  // namespace veltrune::screens
