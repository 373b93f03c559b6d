#pragma once
// "Open, or tell the user": every link, folder and sign-on page the program opens goes through
// here, so that a failure is never silent. The desktop may answer seconds after the click (a
// real xdg-open takes 6 to 9 s on a busy machine), by when the user may have gone to another page
// (which rebuilt the one clicked), closed the window to the tray, or gone to another program.
// When nothing opened the address (no browser or file manager is set up, as on a bare window
// manager, or no xdg-open at all), the failure is always written to the app log, and told:
// - beside what was clicked, while it is still on the screen in the active window: a small note
//   right under it (above it at the screen's foot, always inside the screen) that holds the
//   address as selectable text, ready to copy into a browser by hand;
// - else on the window it was clicked in: the same note across the window's top, which takes no
//   keyboard focus and stays until closed or replaced (a hidden window shows it when it comes
//   back);
// - and, while that window is not in front (hidden to the tray, minimised, another program
//   active), through a desktop notification as well. Never as a window of its own on the desktop.
//
// Threads: main thread.

#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

#include "App/Screens/Models/Ports.h"

class QWidget;

namespace veltrune::screens {

// Opens a URL and tells `done`, once, whether anything opened it (the screens' desktop port, or a
// test's stand-in).
using Opener = std::function<void(const QUrl& url, OpenDone done)>;

// Opens `url` with `open` (a web address, or a file URL for a folder); when it reports that
// nothing opened it, tells the user as above, with `anchor` as what was clicked (may be null).
void openOrTell(const QUrl& url, QWidget* anchor, const Opener& open);
// A web address through the screens' desktop port. One the port refuses to open (not http or
// https, or unparsable) is logged and not opened.
void openOrTell(DesktopActions& desktop, const QString& address, QWidget* anchor);
// A local folder through the screens' desktop port.
void openFolderOrTell(DesktopActions& desktop, const QString& path, QWidget* anchor);

// A failure to open, as the teller needs it.
struct NotOpened {
  QUrl url;
  // What was clicked; null, or gone by now, when there is nothing to show the note beside.
  QPointer<QWidget> anchor;
  // The window it was clicked in (the outermost one: the main window for a page, also when the
  // page is in a sheet); null when there is none.
  QPointer<QWidget> window;
  // The sign-on's authorization page: its address carries the sign-on's state, and the sign-on
  // service has logged the failure (without the address) and shows the link on its panel. Only a
  // user away from the window is told more, and without the address.
  bool signOn = false;
};

// Logs and tells one failure as above. The window that counts is `failure.window`, or the
// anchor's outermost window when that is unset.
void tellNotOpened(NotOpened failure);

// The note beside `anchor` alone (what tellNotOpened shows while the anchor is in front): a
// popup under the anchor, or above it, whole inside the screen, with the keyboard focus in its
// address. One note per window: it replaces the window's earlier note.
void showNoteBeside(const QUrl& url, QWidget* anchor);
// The note across the top of `window` alone: a child of the window, never a window of its own,
// taking no focus. It replaces the window's earlier note.
void showNoteOnWindow(const QUrl& url, QWidget* window);

// The sentence of the notes, for a web address or a local folder.
QString notOpenedText(const QUrl& url);
// What the log and a desktop notification show of an address: a folder's path; a web address
// without its user name, password, query and fragment, which may carry a key (the log's redaction
// takes the host out as well).
QString shownAddress(const QUrl& url);

}  // namespace veltrune::screens
