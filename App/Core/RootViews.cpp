#include "App/Core/RootViews.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/Core/ApiClient.h"
#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/MainThread.h"

namespace veltrune {

LoginPlaceholder::LoginPlaceholder(AppModel& app, AppSettings& settings, api::APIClient& client,
                                   QWidget* parent)
    : QWidget(parent), app_(app), settings_(settings), client_(client) {
  setObjectName(QStringLiteral("loginView"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  auto* heading = new QLabel(QStringLiteral("登录"), this);
  heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(heading);
  auto* form = new QFormLayout;
  email_ = new QLineEdit(settings_.userName(), this);
  email_->setObjectName(QStringLiteral("email"));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("邮箱"), email_);
  form->addRow(QStringLiteral("密码"), password_);
  layout->addLayout(form);
  button_ = new QPushButton(QStringLiteral("登录"), this);
  button_->setObjectName(QStringLiteral("signIn"));
  button_->setDefault(true);
  layout->addWidget(button_);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("error"));
  error_->setTextFormat(Qt::PlainText);  // server texts are never markup
  error_->setWordWrap(true);
  layout->addWidget(error_);
  layout->addStretch();
  connect(button_, &QPushButton::clicked, this, &LoginPlaceholder::signIn);
  connect(password_, &QLineEdit::returnPressed, this, &LoginPlaceholder::signIn);
}

void LoginPlaceholder::signIn() {
  const QString email = email_->text().trimmed();
  if (email.isEmpty() || password_->text().isEmpty()) {
    error_->setText(QStringLiteral("请输入邮箱和密码"));
    return;
  }
  button_->setEnabled(false);
  error_->clear();
  settings_.setUserName(email);
  client_.login(email.toStdString(), password_->text().toStdString(), "", 3,
                onMainThread(this, [](LoginPlaceholder* self, api::ApiResult<LoginData> result) {
                  self->button_->setEnabled(true);
                  if (!result) {
                    self->error_->setText(
                        QString::fromStdString(result.error().localizedDescription()));
                    return;
                  }
                  self->password_->clear();
                  self->app_.login(result.value());
                }));
}

MainPlaceholder::MainPlaceholder(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName(QStringLiteral("mainView"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("account"));
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  layout->addWidget(title_);
  auto* logout = new QPushButton(QStringLiteral("退出登录"), this);
  logout->setObjectName(QStringLiteral("logout"));
  layout->addWidget(logout, 0, Qt::AlignCenter);
  layout->addStretch();
  connect(logout, &QPushButton::clicked, this, [this] { app_.logout(); });
  connect(&app_, &AppModel::loginDataChanged, this, &MainPlaceholder::refresh);
  refresh();
}

void MainPlaceholder::refresh() { title_->setText(app_.displayName()); }

}  // namespace veltrune
