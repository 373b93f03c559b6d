/*
 * Answers one-line JSON requests about the program's own widgets by walking Qt's live widget list,
 * and turns clicks and typing into injected X input. A line arriving on a connection goes through
 * serve() to handle(), which finds the shown widgets, picks one, works out a global point and then
 * reads or acts there. It all runs in slots on the driver's thread, so a request sees the widgets
 * between two events, never halfway through one. No widget is remembered between requests, so each
 * request searches afresh.
 */
#include "tests/SystemE2E/MemberDriver.h"

#include <linux/input-event-codes.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <optional>
#include <utility>

#include "App/Screens/Style/Widgets.h"
#include "Platform/Input/InputSink.h"

namespace veltrune::e2e {
namespace {

QString textOf(const QWidget* w) {
  // A message box gives both its texts, joined by a newline, so an alert's heading and its details
  // can be searched in one string.
  if (auto* m = qobject_cast<const QMessageBox*>(w)) return m->text() + QLatin1Char('\n') + m->informativeText();
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* t = qobject_cast<const screens::TextLabel*>(w)) return t->text();
  return {};
}

// isVisible() stays true for a widget in a minimized window, so the window's state is asked as
// well.
bool shown(const QWidget* w) {
  return w->isVisible() && !w->window()->isMinimized();
}

// Whether `w` or a shown descendant shows text containing `needle`.
bool shows(const QWidget* w, const QString& needle) {
  // Every string contains the empty one, so a request with `within` but no `containing` accepts
  // each shown widget of that name.
  if (textOf(w).contains(needle)) return true;
  for (const QWidget* child : w->findChildren<QWidget*>())
    if (shown(child) && textOf(child).contains(needle)) return true;
  return false;
}

// The shown widgets called `name`; with `within`, only those inside a shown widget of that name
// that shows `containing`.
QList<QWidget*> findShown(const QJsonObject& r) {
  const QString name = r.value(QStringLiteral("name")).toString();
  const QString within = r.value(QStringLiteral("within")).toString();
  const QString containing = r.value(QStringLiteral("containing")).toString();
  QList<QWidget*> scopes;
  if (!within.isEmpty()) {
    for (QWidget* w : QApplication::allWidgets())
      if (w->objectName() == within && shown(w) && shows(w, containing)) scopes.push_back(w);
  }
  QList<QWidget*> found;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() != name || !shown(w)) continue;
    // A widget is not its own ancestor, so the scope widget itself is not found, only what lies
    // inside it.
    if (!within.isEmpty() &&
        std::none_of(scopes.begin(), scopes.end(), [w](QWidget* s) { return s->isAncestorOf(w); }))
      continue;
    found.push_back(w);
  }
  return found;
}

// The children are found at any depth and keyed by object name. When two shown ones share a name,
// the later replaces the earlier; to tell such widgets apart, search for them by name, which lists
// each.
QJsonObject describe(const QWidget* w) {
  QJsonObject children;
  for (const QWidget* child : w->findChildren<QWidget*>()) {
    if (child->objectName().isEmpty() || !shown(child)) continue;
    QJsonObject c{{QStringLiteral("text"), textOf(child)}, {QStringLiteral("enabled"), child->isEnabled()}};
    children.insert(child->objectName(), c);
  }
  QJsonObject d{{QStringLiteral("text"), textOf(w)},
                {QStringLiteral("enabled"), w->isEnabled()},
                {QStringLiteral("children"), children}};
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) d.insert(QStringLiteral("checked"), b->isChecked());
  return d;
}

QJsonObject fail(const QString& why) { return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}}; }

// The evdev key of a character on a US layout, and whether it needs shift.
std::optional<std::pair<uint16_t, bool>> keyOf(QChar c) {
  static const char* const rows[] = {"1234567890-=", "qwertyuiop", "asdfghjkl", "zxcvbnm,./"};
  static const uint16_t firsts[] = {KEY_1, KEY_Q, KEY_A, KEY_Z};
  static const char* const shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM<>?"};
  const char ch = c.toLatin1();
  for (int row = 0; row < 4; ++row) {
    for (int i = 0; rows[row][i]; ++i) {
      // Works because evdev numbers the keys of a row consecutively. '@' is at index 1 of the
      // first shifted row, so it becomes KEY_1 + 1, which is KEY_2, with shift. Both tables must
      // keep the same length and order in each row.
      if (rows[row][i] == ch) return std::pair{uint16_t(firsts[row] + i), false};
      if (shifted[row][i] == ch) return std::pair{uint16_t(firsts[row] + i), true};
    }
  }
  if (ch == ' ') return std::pair{uint16_t(KEY_SPACE), false};
  return std::nullopt;
}

}  // namespace

MemberDriver::MemberDriver(const QString& socketPath, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), input_(makeXTestInputSink()) {
  // A socket file left by an earlier run would make listen() fail, so it goes first. The access
  // option must also be set before listen() to take effect.
  QFile::remove(socketPath);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath)) qFatal("driver: cannot listen on %s", qPrintable(socketPath));
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
  });
}

// Defined here, where InputSink is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
MemberDriver::~MemberDriver() = default;

void MemberDriver::serve(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    // One readyRead may bring several lines or only part of one. Whole lines are answered in
    // order, and a partial one stays buffered until its newline comes.
    while (socket->canReadLine()) {
      const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
      QJsonObject reply = handle(request);
      socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    }
  });
}

// The order of the checks matters: shot and alerts need no widget, find succeeds with an empty
// list, and everything after that needs a match. An unknown command is therefore reported only
// once a widget has been found.
QJsonObject MemberDriver::handle(const QJsonObject& r) {
  const QString cmd = r.value(QStringLiteral("cmd")).toString();
  if (cmd == QLatin1String("shot")) {
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
    if (!picture.save(r.value(QStringLiteral("path")).toString(), "PNG")) return fail(QStringLiteral("cannot save"));
    return {{QStringLiteral("ok"), true}};
  }
  if (cmd == QLatin1String("alerts")) {
    QJsonArray alerts;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) && shown(w)) alerts.append(textOf(w));
    return {{QStringLiteral("ok"), true}, {QStringLiteral("alerts"), alerts}};
  }
  const QList<QWidget*> found = findShown(r);
  if (cmd == QLatin1String("find")) {
    QJsonArray widgets;
    for (QWidget* w : found) widgets.append(describe(w));
    return {{QStringLiteral("ok"), true}, {QStringLiteral("widgets"), widgets}};
  }
  if (found.isEmpty()) return fail(QStringLiteral("no shown widget ") + r.value(QStringLiteral("name")).toString());
  QWidget* target = found.first();
  QPoint at = target->mapToGlobal(target->rect().center());
  // A check box reacts only on its box and text, which sit at its leading edge when a layout
  // stretches it.
  if (qobject_cast<QCheckBox*>(target)) at = target->mapToGlobal(QPoint(target->height() / 2, target->height() / 2));
  if (r.contains(QStringLiteral("item"))) {
    auto* list = qobject_cast<QListWidget*>(target);
    // A target that is not a list gives no items, so the return below comes before `list` is used.
    const auto items = list ? list->findItems(r.value(QStringLiteral("item")).toString(), Qt::MatchExactly)
                            : QList<QListWidgetItem*>{};
    if (items.isEmpty()) return fail(QStringLiteral("no such item"));
    // Scroll first: the item's rectangle is relative to the viewport and moves with scrolling.
    list->scrollToItem(items.first());
    at = list->viewport()->mapToGlobal(list->visualItemRect(items.first()).center());
  }
  if (cmd == QLatin1String("pixel")) {
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    // Uses the global point as an image index, which fits a primary screen that starts at 0,0 with
    // a scale of 1.
    const QColor c = screen.pixelColor(at);
    return {{QStringLiteral("ok"), true}, {QStringLiteral("rgb"), QJsonArray{c.red(), c.green(), c.blue()}}};
  }
  if (!input_) return fail(QStringLiteral("no XTest on this display"));
  if (cmd == QLatin1String("click") || cmd == QLatin1String("type")) {
    // The click lands wherever the X server finds the point: refuse when another window covers
    // the widget, instead of clicking that one.
    if (!target->window()->windowHandle() || !target->window()->windowHandle()->isExposed())
      return fail(QStringLiteral("not on the screen yet"));
    // A hit on a descendant counts, as with a list item, where the point lies on the list's
    // viewport. Null means that none of this program's widgets is at that point.
    QWidget* hit = QApplication::widgetAt(at);
    if (hit != target && !target->isAncestorOf(hit))
      return fail(QStringLiteral("covered by ") + (hit ? hit->window()->objectName() + QLatin1Char('/') +
                                                             QString::fromLatin1(hit->metaObject()->className())
                                                       : QStringLiteral("another program")));
    input_->movePointer(at.x(), at.y());
    input_->button(1, true);
    input_->button(1, false);
  }
  if (cmd == QLatin1String("type")) {
    for (const QChar c : r.value(QStringLiteral("text")).toString()) {
      const auto key = keyOf(c);
      if (!key) return fail(QStringLiteral("cannot type ") + c);
      // Shift is held for this one key only: 'A' becomes shift down, A down, A up, shift up.
      if (key->second) input_->key(KEY_LEFTSHIFT, true);
      input_->key(key->first, true);
      input_->key(key->first, false);
      if (key->second) input_->key(KEY_LEFTSHIFT, false);
    }
  } else if (cmd != QLatin1String("click")) {
    return fail(QStringLiteral("unknown command ") + cmd);
  }
  input_->flush();
  // Says that the input was sent, not that the widget has reacted: its events are handled after
  // this slot returns, so the caller has to wait for the effect.
  return {{QStringLiteral("ok"), true}};
}

}  // namespace veltrune::e2e
