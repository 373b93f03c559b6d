#pragma once
// The home page: greeting, the organisation's notes in a one-line banner, the status card with
// the connect button, the last connect error and the members. It keeps only view state; each
// showing starts afresh (notes fetched again, rotation from the first note).

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <vector>

#include <QDialog>

#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Models/ScreenContext.h"

class QPushButton;

namespace veltrune::screens {

class Card;
class MembersSection;
class NoteLine;
class TextLabel;

// "早上好" 5–11, "下午好" 12–17, "晚上好" otherwise; then "，" and the name, or "！" without one.
QString greetingText(const QDateTime& now, const QString& displayName);

class HomeView : public QWidget {
  Q_OBJECT
 public:
  // Needs app, network, installer, api and desktop of `context`.
  explicit HomeView(const ScreenContext& context, QWidget* parent = nullptr);

  void toggleConnection();
  void checkExtensionAlert();
  void installerStateChanged();
  void openFileShare(const network::MemberCard& member, QWidget* clicked = nullptr);
  void showRemoteDesktop(const network::MemberCard& member);
  void showDetail(const network::MemberCard& member);

  QString greeting() const;
  bool isShowingExtensionAlert() const { return extensionSheet_ != nullptr; }
  QDialog* extensionSheet() const { return extensionSheet_; }
  RemoteDesktopPinSheet* pinSheet() const { return pinSheet_; }
  MembersSection* members() const { return members_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void startNotes();
  // The note the banner shows, or nothing while it is hidden.
  std::optional<QString> bannerText() const;
  // The banner turns to the next note on each of noteTimer_'s timeouts: every noteIntervalMs
  // while the page is shown with two or more notes.
  void advanceNote();
  void showExtensionSheet();
  // The open sheet's body: the failure's text while the installer has failed, else the steps.
  void fillExtensionSheet();
  void closeExtensionSheet();

  ScreenContext ctx_;
  std::vector<QString> notes_;
  int noteIndex_ = 0;
  quint64 notesRun_ = 0;  // a fetch that returns after the page left belongs to an older run
  QTimer noteTimer_{this};  // "noteTimer", a child, so the page's tests can find it
  QTimer clock_;
  QPointer<QDialog> extensionSheet_;
  // What the open sheet's body shows: a failure's text, or the steps (none); unset before it is made.
  std::optional<std::optional<QString>> shownBody_;
  QPointer<RemoteDesktopPinSheet> pinSheet_;

  Card* banner_;
  NoteLine* bannerText_;
  TextLabel* greeting_;
  TextLabel* metrics_[4];
  QPushButton* connect_;
  QWidget* errorLine_;
  TextLabel* errorText_;
  MembersSection* members_;
};

}  // namespace veltrune::screens
