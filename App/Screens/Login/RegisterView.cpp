/*
 * Builds both pages of the dialog up front, the form and the success page, and swaps them by
 * visibility. A submit checks the fields locally, sets the busy flag and sends the account call;
 * the completion returns to the main thread before it touches the dialog, then clears the flag and
 * shows either an error or the success page. refresh() derives the button and the visible page
 * from isRegistering_ and isDone_, so it has to run after either changes, while setError() keeps
 * the error line in step by itself.
 */
#include "App/Screens/Login/RegisterView.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/Core/AppLog.h"
#include "App/Screens/Login/LoginControls.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Style.h"

namespace veltrune::screens {

namespace {

// Takes an edit that has no parent yet and makes the card own it. The echo mode must already be
// set, because the bullet styling is chosen from it here and not revisited.
QWidget* labeledField(const QString& symbol, QLineEdit* edit, QWidget* parent) {
  auto* box = new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.5); }, parent);
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(8, 8, 8, 8);
  h->setSpacing(8);
  h->addWidget(new SymbolView(symbol, 14, ColorRole::secondary, box, 16));
  edit->setParent(box);
  edit->setFrame(false);
  QPalette pal = edit->palette();
  // The frame is off and the base is transparent so that the card's half-transparent fill shows
  // behind the text.
  pal.setColor(QPalette::Base, Qt::transparent);
  edit->setPalette(pal);
  if (edit->echoMode() == QLineEdit::Password) useSmallBullets(edit);
  h->addWidget(edit, 1);
  return box;
}

// The result has no parent; the caller must pass it on to labeledField(), which gives it an owner.
QLineEdit* edit(const QString& name, const QString& placeholder, bool secure) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  e->setPlaceholderText(placeholder);
  e->setFont(style::body());
  if (secure) e->setEchoMode(QLineEdit::Password);
  return e;
}

QWidget* checkRow(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  // Top alignment keeps the symbol beside the first line when the text wraps.
  h->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 14, ColorRole::accent, row), 0, Qt::AlignTop);
  auto* label = new TextLabel(text, style::body(), ColorRole::primary, row);
  label->setWrap(true);
  h->addWidget(label, 1);
  return row;
}

}  // namespace

RegisterView::RegisterView(AccountApi& api, QWidget* parent) : QDialog(parent), api_(api) {
  setObjectName(QStringLiteral("registerView"));
  setWindowTitle(QStringLiteral("注册账号"));
  setFixedWidth(380);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->setSpacing(16);
  // Ties the dialog's size to the layout's hint, so it grows or shrinks when the error line
  // appears or the pages swap.
  outer->setSizeConstraint(QLayout::SetFixedSize);

  form_ = new QWidget(this);
  // The dialog's width less the two side margins: 380 - 2 * 24 = 332. The success page uses the
  // same width, so the swap changes only the height.
  form_->setFixedWidth(380 - 48);
  auto* v = new QVBoxLayout(form_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);
  auto* title = new TextLabel(QStringLiteral("注册账号"), style::headline(), ColorRole::primary, form_);
  title->setAlignment(Qt::AlignCenter);
  v->addWidget(title);
  userName_ = edit(QStringLiteral("userName"), QStringLiteral("用户名"), false);
  email_ = edit(QStringLiteral("email"), QStringLiteral("邮箱"), false);
  password_ = edit(QStringLiteral("password"), QStringLiteral("密码"), true);
  confirm_ = edit(QStringLiteral("confirmPassword"), QStringLiteral("确认密码"), true);
  v->addWidget(labeledField(QStringLiteral("person"), userName_, form_));
  v->addWidget(labeledField(QStringLiteral("envelope"), email_, form_));
  v->addWidget(labeledField(QStringLiteral("lock"), password_, form_));
  v->addWidget(labeledField(QStringLiteral("lock"), confirm_, form_));
  error_ = new ErrorText({}, form_);
  error_->setObjectName(QStringLiteral("registerError"));
  error_->hide();
  v->addWidget(error_);
  registerButton_ = new QPushButton(QStringLiteral("注册"), form_);
  registerButton_->setObjectName(QStringLiteral("registerButton"));
  registerButton_->setDefault(true);
  registerButton_->setAutoDefault(true);
  registerButton_->setMinimumHeight(30);
  registerButton_->setFont(style::body());
  v->addWidget(registerButton_);
  auto* toLogin = new LinkButton(QStringLiteral("已有账号？去登录"), style::body(), form_);
  toLogin->setObjectName(QStringLiteral("backToLogin"));
  v->addWidget(toLogin, 0, Qt::AlignHCenter);
  outer->addWidget(form_);

  done_ = new QWidget(this);
  done_->setObjectName(QStringLiteral("registerDone"));
  done_->setFixedWidth(380 - 48);
  auto* d = new QVBoxLayout(done_);
  d->setContentsMargins(0, 0, 0, 0);
  d->setSpacing(12);
  auto* doneTitle = new TextLabel(QStringLiteral("注册成功"), style::headline(), ColorRole::primary, done_);
  doneTitle->setAlignment(Qt::AlignCenter);
  d->addWidget(doneTitle);
  d->addWidget(new TextLabel(QStringLiteral("已经为你准备好这些，登录就能直接用："), style::callout(), ColorRole::primary, done_));
  d->addWidget(checkRow(QStringLiteral("管理员账号，可在Quorlane控制台管理你的私有网络。"), done_));
  d->addWidget(checkRow(QStringLiteral("一个默认虚拟网络，接入其中的客户端与站点会自动组网。"), done_));
  d->addWidget(checkRow(QStringLiteral("一个客户端账号，登录同一账号的设备可通过虚拟 IP 互访。"), done_));
  d->addSpacing(8);
  auto* goLogin = new QPushButton(QStringLiteral("去登录"), done_);
  goLogin->setObjectName(QStringLiteral("goLogin"));
  goLogin->setMinimumHeight(30);
  d->addWidget(goLogin);
  done_->hide();
  outer->addWidget(done_);

  connect(registerButton_, &QPushButton::clicked, this, &RegisterView::submit);
  // Leaving from the form ends the dialog as rejected; leaving from the success page ends it as
  // accepted.
  connect(toLogin, &QPushButton::clicked, this, &QDialog::reject);
  connect(goLogin, &QPushButton::clicked, this, &QDialog::accept);
}

// No message hides the line altogether, so it takes no room in the layout.
void RegisterView::setError(std::optional<QString> message) {
  errorMessage_ = std::move(message);
  error_->setMessage(errorMessage_.value_or(QString()));
  error_->setVisible(errorMessage_.has_value());
}

void RegisterView::refresh() {
  registerButton_->setText(isRegistering_ ? QStringLiteral("注册中") : QStringLiteral("注册"));
  registerButton_->setEnabled(!isRegistering_);
  form_->setVisible(!isDone_);
  done_->setVisible(isDone_);
}

void RegisterView::submit() {
  // The button is disabled during a call, but submit() is public, so the flag is what keeps a
  // second request from starting.
  if (isRegistering_) return;
  setError(std::nullopt);
  const QString userName = userName_->text();
  const QString email = email_->text();
  const QString password = password_->text();
  if (userName.isEmpty() || email.isEmpty() || password.isEmpty()) {
    setError(QStringLiteral("请填写完整的注册信息。"));
    return;
  }
  // Both failed checks return before isRegistering_ is set, so the button stays usable without a
  // refresh().
  if (password != confirm_->text()) {
    setError(QStringLiteral("两次输入的密码不一致。"));
    return;
  }
  isRegistering_ = true;
  refresh();
  // The dialog may be destroyed while the call is under way; the guard then turns null instead of
  // dangling.
  QPointer<RegisterView> guard(this);
  // Name and e-mail lose blanks at both ends, so " ann " is sent as "ann"; the password goes
  // exactly as typed, since blanks may belong to it.
  api_.registerAccount(trimSpacesTabs(userName).toStdString(), trimSpacesTabs(email).toStdString(),
                       password.toStdString(), std::string(), 3,
                       [guard](api::ApiResult<api::Done> result) {
                         // The completion may run on any thread. The result is moved into the
                         // queued function because the parameter is gone by the time that runs,
                         // and the guard is tested there, on the thread that owns the dialog.
                         onMainThread([guard, result = std::move(result)] {
                           // A failure is logged even when the sheet has closed meanwhile.
                           if (!result.ok()) {
                             appLog(LogEntry::Level::error,
                                    QStringLiteral("注册失败：") +
                                        QString::fromStdString(result.error().localizedDescription()));
                           }
                           if (guard) guard->handleRegisterResult(result);
                         });
                       });
}

void RegisterView::handleRegisterResult(const api::ApiResult<api::Done>& result) {
  // Cleared on success and failure alike, so a failed attempt can be repeated with the fields
  // still filled in.
  isRegistering_ = false;
  if (!result.ok()) {
    // The user sees a general sentence; the detailed error goes only to the log, written by the
    // completion in submit().
    setError(QStringLiteral("注册失败，请稍后重试。"));
  } else {
    isDone_ = true;
  }
  refresh();
}

}  // namespace veltrune::screens
