#include "App/Screens/Pages/FileSharePage.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "App/FileShare/FileShareContext.h"
#include "App/FileShare/FileShareServer.h"
#include "App/Screens/Style/OpenOrTell.h"

namespace veltrune::fileshare {

// One line of text shortened in the middle to the width it gets; the whole text as tooltip.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    updateElided();
  }
  QString fullText() const { return full_; }
  QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()}; }
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    updateElided();
  }

 private:
  void updateElided() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width())); }
  QString full_;
};

namespace {

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QLabel* secondary(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

void setCaption(QWidget* widget) {
  QFont font = widget->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  widget->setFont(font);
}

}  // namespace

FileSharePage::FileSharePage(FileShareServer& server, FileShareContext& context, QWidget* parent)
    : QWidget(parent), server_(server), context_(context) {
  opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  chooser_ = [](QWidget* owner) {
    return QFileDialog::getExistingDirectory(owner, QStringLiteral("选择…"), QString(),
                                             QFileDialog::ShowDirsOnly);
  };

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setSpacing(16);
  column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  auto* title = new QLabel(QStringLiteral("文件共享"), content);
  title->setObjectName(QStringLiteral("title"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title);

  auto* card = new QFrame(content);
  card->setObjectName(QStringLiteral("card"));
  // The faintest fill at 40 %: the text colour at a few percent over the page, so it works on
  // light and dark palettes alike.
  QColor fill = palette().color(QPalette::WindowText);
  fill.setAlphaF(0.06f);
  card->setStyleSheet(QStringLiteral("QFrame#card { background-color: rgba(%1, %2, %3, %4); border-radius: 6px; }")
                          .arg(fill.red())
                          .arg(fill.green())
                          .arg(fill.blue())
                          .arg(fill.alpha()));
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(16, 16, 16, 16);
  cardColumn->setSpacing(10);

  switch_ = new QCheckBox(QStringLiteral("开启文件共享"), card);
  switch_->setObjectName(QStringLiteral("shareSwitch"));
  cardColumn->addWidget(switch_);

  auto* note = secondary(
      QStringLiteral("开启后，同一组网内的其他成员可以通过浏览器访问下面这个目录里的文件，不需要口令。"), card);
  note->setObjectName(QStringLiteral("note"));
  note->setWordWrap(true);
  setCaption(note);
  cardColumn->addWidget(note);
  cardColumn->addWidget(divider(card));

  auto* folderRow = new QHBoxLayout();
  folderRow->addWidget(secondary(QStringLiteral("共享目录"), card));
  folderRow->addStretch(1);
  path_ = new ElidedLabel(card);
  path_->setObjectName(QStringLiteral("folderPath"));
  path_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  path_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  folderRow->addWidget(path_, 0);
  open_ = new QPushButton(QStringLiteral("打开"), card);
  open_->setObjectName(QStringLiteral("openButton"));
  folderRow->addWidget(open_);
  choose_ = new QPushButton(QStringLiteral("选择…"), card);
  choose_->setObjectName(QStringLiteral("chooseButton"));
  folderRow->addWidget(choose_);
  cardColumn->addLayout(folderRow);
  cardColumn->addWidget(divider(card));

  auto* statusRow = new QHBoxLayout();
  statusRow->addWidget(secondary(QStringLiteral("状态"), card));
  statusRow->addStretch(1);
  status_ = new QLabel(card);
  status_->setObjectName(QStringLiteral("statusLabel"));
  statusRow->addWidget(status_);
  cardColumn->addLayout(statusRow);

  error_ = new QLabel(card);
  error_->setObjectName(QStringLiteral("errorLabel"));
  error_->setWordWrap(true);
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet(QStringLiteral("color: #d70015;"));
  setCaption(error_);
  cardColumn->addWidget(error_);

  column->addWidget(card);
  column->addStretch(1);
  scroll->setWidget(content);

  connect(switch_, &QCheckBox::toggled, this, [this](bool on) { context_.setShareEnabled(on); });
  // Whoever flips the setting (this switch or the tray panel's), the server follows it while
  // the page is shown.
  connect(&context_, &FileShareContext::shareEnabledChanged, this, [this] {
    refresh();
    server_.apply();
  });
  connect(&context_, &FileShareContext::chosenDirectoryChanged, this, &FileSharePage::refresh);
  connect(&server_, &FileShareServer::runningChanged, this, &FileSharePage::refresh);
  connect(&server_, &FileShareServer::errorMessageChanged, this, &FileSharePage::refresh);
  connect(open_, &QPushButton::clicked, this, &FileSharePage::openFolder);
  connect(choose_, &QPushButton::clicked, this, &FileSharePage::chooseFolder);
  refresh();
}

void FileSharePage::refresh() {
  {
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(context_.shareEnabled());
  }
  path_->setFullText(QDir::toNativeSeparators(server_.directoryPath()));
  if (server_.isRunning()) {
    status_->setText(QStringLiteral("正在监听 %1 端口").arg(server_.port()));
    status_->setStyleSheet(QStringLiteral("color: #1a9c3c;"));
    status_->setForegroundRole(QPalette::WindowText);
  } else {
    status_->setText(QStringLiteral("未开启"));
    status_->setStyleSheet(QString());
    status_->setForegroundRole(QPalette::PlaceholderText);
  }
  const QString message = server_.errorMessage();
  error_->setText(message);
  error_->setVisible(!message.isEmpty());
}

void FileSharePage::openFolder() {
  const QString path = server_.directoryPath();
  QDir().mkpath(path);  // a failure shows up when the file manager opens the folder
  // Without a file manager the note under "打开" names the folder instead.
  screens::openOrTell(QUrl::fromLocalFile(path), open_, opener_);
}

void FileSharePage::chooseFolder() {
  const QString chosen = chooser_(this);
  if (chosen.isEmpty()) return;
  context_.setChosenDirectory(chosen);
  if (server_.isRunning()) {
    server_.stop();
    server_.start();
  }
}

}  // namespace veltrune::fileshare
