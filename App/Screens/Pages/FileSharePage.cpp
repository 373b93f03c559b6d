#include "App/Screens/Pages/FileSharePage.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Screens/Style/OpenOrTell.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

FileSharePage::FileSharePage(FileSharePort& share, DesktopActions& desktop, QWidget* parent)
    : QWidget(parent), share_(share), desktop_(desktop) {
  setObjectName(QStringLiteral("fileSharePage"));
  chooser_ = [](QWidget* owner, const QString& start) {
    return QFileDialog::getExistingDirectory(owner, QStringLiteral("选择…"), start, QFileDialog::ShowDirsOnly);
  };

  QVBoxLayout* column = makePageColumn(this, 16);
  auto* card = new Card(6, Card::quaternaryFill(0.4), column->parentWidget());
  card->setObjectName(QStringLiteral("card"));
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(16, 16, 16, 16);
  cardColumn->setSpacing(10);

  auto* switchRow = new QHBoxLayout;
  const QString title = QStringLiteral("开启文件共享");
  switchRow->addWidget(new TextLabel(title, style::body(), ColorRole::primary, card));
  switchRow->addStretch(1);
  switch_ = new Switch(Switch::Size::regular, card);
  switch_->setObjectName(QStringLiteral("shareSwitch"));
  switch_->setAccessibleName(title);
  switchRow->addWidget(switch_);
  cardColumn->addLayout(switchRow);

  auto* note = new TextLabel(
      QStringLiteral("开启后，同一组网内的其他成员可以通过浏览器访问下面这个目录里的文件，不需要口令。"),
      style::caption(), ColorRole::secondary, card);
  note->setObjectName(QStringLiteral("note"));
  note->setWrap(true);
  cardColumn->addWidget(note);
  cardColumn->addWidget(new Hairline(Qt::Horizontal, 0.12, card));

  // The path takes the row's free width itself and is shortened in the middle only when even
  // that is too little.
  auto* folderRow = new QHBoxLayout;
  folderRow->setSpacing(8);
  folderRow->addWidget(new TextLabel(QStringLiteral("共享目录"), style::body(), ColorRole::secondary, card));
  path_ = new TextLabel({}, style::body(), ColorRole::primary, card);
  path_->setObjectName(QStringLiteral("folderPath"));
  path_->setElide(Qt::ElideMiddle);
  path_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  folderRow->addWidget(path_, 1);
  open_ = new QPushButton(QStringLiteral("打开"), card);
  open_->setObjectName(QStringLiteral("openButton"));
  open_->setAutoDefault(false);
  folderRow->addWidget(open_);
  choose_ = new QPushButton(QStringLiteral("选择…"), card);
  choose_->setObjectName(QStringLiteral("chooseButton"));
  choose_->setAutoDefault(false);
  folderRow->addWidget(choose_);
  cardColumn->addLayout(folderRow);
  cardColumn->addWidget(new Hairline(Qt::Horizontal, 0.12, card));

  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(new TextLabel(QStringLiteral("状态"), style::body(), ColorRole::secondary, card));
  statusRow->addStretch(1);
  status_ = new TextLabel({}, style::body(), ColorRole::secondary, card);
  status_->setObjectName(QStringLiteral("statusLabel"));
  statusRow->addWidget(status_);
  cardColumn->addLayout(statusRow);

  error_ = new TextLabel({}, style::caption(), ColorRole::red, card);
  error_->setObjectName(QStringLiteral("errorLabel"));
  error_->setWrap(true);
  cardColumn->addWidget(error_);

  column->insertWidget(0, card);

  shownEnabled_ = share_.shareEnabled();
  connect(switch_, &QAbstractButton::toggled, this, [this](bool on) { share_.setShareEnabled(on); });
  connect(&share_, &FileSharePort::changed, this, &FileSharePage::shareChanged);
  connect(&share_, &FileSharePort::runningChanged, this, &FileSharePage::refresh);
  connect(open_, &QPushButton::clicked, this, &FileSharePage::openFolder);
  connect(choose_, &QPushButton::clicked, this, &FileSharePage::chooseFolder);
  refresh();
}

void FileSharePage::shareChanged() {
  refresh();
  // Whoever flips the setting (this switch or the tray panel's), the server follows it while
  // the page is shown.
  const bool enabled = share_.shareEnabled();
  if (enabled == shownEnabled_) return;
  shownEnabled_ = enabled;
  share_.apply();
}

void FileSharePage::refresh() {
  {
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(share_.shareEnabled());
  }
  const QString path = QDir::toNativeSeparators(share_.directoryPath());
  path_->setText(path);
  // The whole path (a folder of more than 1024 characters is cut there, to fit a screen).
  path_->setToolTip(style::plainToolTip(path, 1024));
  if (share_.isServing()) {
    status_->setText(QStringLiteral("正在监听 %1 端口").arg(share_.port()));
    status_->setRole(ColorRole::green);
  } else if (share_.isRunning()) {
    // On, but only members reach the share, and there is no overlay address to reach it on yet.
    status_->setText(QStringLiteral("已开启，等待组网连接"));
    status_->setRole(ColorRole::secondary);
  } else {
    status_->setText(QStringLiteral("未开启"));
    status_->setRole(ColorRole::secondary);
  }
  const QString message = share_.errorMessage();
  error_->setText(message);
  error_->setVisible(!message.isEmpty());
}

void FileSharePage::openFolder() {
  const QString path = share_.directoryPath();
  QDir().mkpath(path);  // a failure shows up when the file manager opens the folder
  // Without a file manager the note under "打开" names the folder instead.
  openFolderOrTell(desktop_, path, open_);
}

void FileSharePage::chooseFolder() {
  // The dialog starts at the folder that is shared now, or at home while that does not exist.
  const QString current = share_.directoryPath();
  const QString chosen = chooser_(this, QDir(current).exists() ? current : QDir::homePath());
  if (chosen.isEmpty()) return;
  share_.setChosenDirectory(chosen);
  if (share_.isRunning()) {
    share_.stop();
    share_.start();
  }
}

}  // namespace veltrune::screens
