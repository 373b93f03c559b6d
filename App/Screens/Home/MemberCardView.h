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

// "http://" + address + ":30000" for a member with an overlay address; nothing otherwise.
std::optional<QString> fileShareUrl(const network::MemberCard& member);

class MemberCardView : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> onDetail;
    std::function<void(QWidget* clicked)> onFileShare;
    std::function<void()> onRemoteDesktop;
  };
  MemberCardView(const network::MemberCard& member, Actions actions, QWidget* parent = nullptr);
  const network::MemberCard& member() const { return member_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  network::MemberCard member_;
  Actions actions_;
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
