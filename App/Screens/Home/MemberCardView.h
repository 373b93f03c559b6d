#pragma once
// One member of the network as a card, with its actions; and the sheet that asks for a peer's
// remote-desktop PIN. Member names and addresses come from the server: shown as plain text.

#include <QDialog>
#include <functional>

#include "App/Network/NetworkRules.h"

class QLineEdit;
class QPushButton;

namespace veltrune::screens {

class IconButton;
class StatusDot;
class TextLabel;

// "http://" + address + ":30000" for a member with an overlay address; nothing otherwise.
std::optional<QString> fileShareUrl(const network::MemberCard& member);

// A card is kept while its member stays in the list and shows each new state of that member in
// place; the actions always get the member as the card shows it now.
class MemberCardView : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(const network::MemberCard&)> onDetail;
    std::function<void(const network::MemberCard&, QWidget* clicked)> onFileShare;
    std::function<void(const network::MemberCard&)> onRemoteDesktop;
  };
  MemberCardView(const network::MemberCard& member, Actions actions, QWidget* parent = nullptr);
  const network::MemberCard& member() const { return member_; }
  // Shows `member` instead. False, with nothing changed, when it needs a card of another shape
  // (a device's footer where a site's was, or the "本机" badge come or gone).
  bool setMember(const network::MemberCard& member);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showMember();

  network::MemberCard member_;
  Actions actions_;
  TextLabel* title_;
  TextLabel* kind_;
  StatusDot* statusDot_;
  TextLabel* status_;
  TextLabel* networkLabel_;
  TextLabel* networkValue_;
  TextLabel* lastActive_;
  TextLabel* detailLabel_;
  TextLabel* detail_;
  // Device footer.
  IconButton* share_ = nullptr;
  IconButton* remote_ = nullptr;
  // Site footer.
  StatusDot* probeDot_ = nullptr;
  TextLabel* probe_ = nullptr;
  QPushButton* details_ = nullptr;
};

class RemoteDesktopPinSheet : public QDialog {
  Q_OBJECT
 public:
  using Open = std::function<void(const QString& host, const QString& pin, const QString& name)>;
  RemoteDesktopPinSheet(const network::MemberCard& member, Open open, QWidget* parent = nullptr);

  void connectViewer();
  void cancel();
  QPushButton* connectButton() const { return connect_; }
  QLineEdit* pinField() const { return pin_; }

 private:
  void refresh();

  network::MemberCard member_;
  Open open_;
  QLineEdit* pin_;
  QPushButton* connect_;
};

}  // namespace veltrune::screens
