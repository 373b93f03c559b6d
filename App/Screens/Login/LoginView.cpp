/*
 * Builds the login screen and runs both ways of signing in: e-mail and password through the API
 * port, and single sign-on through the sign-on port, which holds the organisation text, the
 * waiting and busy flags and the error. Handlers change a few state fields (edition, open
 * platform, error, login running, two-factor shown) and then call refresh, which copies that state
 * and the port's onto the widgets. The password form and the sign-on panel share one column, and
 * whether a platform is set decides which one shows. A password login answers through a callback
 * that is moved to the main thread before it touches the screen.
 */
#include "App/Screens/Login/LoginView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include "App/Core/AppLog.h"
#include "App/Core/AppSettings.h"
#include "App/Screens/Login/RegisterView.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/OpenOrTell.h"

namespace veltrune::screens {

namespace {

// The right side: the window background behind the form column.
class FormSide : public QWidget {
 public:
  explicit FormSide(QWidget* parent) : QWidget(parent) { style::declareFill(this, style::windowBackground); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The colour is looked up from the current palette at each paint, so a palette change shows
    // with the next repaint and nothing is cached.
    QPainter(this).fillRect(rect(), style::windowBackground(palette()));
  }
};

// A widget holding `child` with `top` pixels above it, so a hidden block takes its gap along.
QWidget* spaced(QWidget* child, int top, QWidget* parent) {
  // Callers must show and hide the returned box, not the child: hiding only the child would leave
  // the top margin behind as an empty gap.
  auto* box = new QWidget(parent);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, top, 0, 0);
  v->setSpacing(0);
  child->setParent(box);
  v->addWidget(child);
  return box;
}

QString personalSubtitle() { return QStringLiteral("使用你的Quorlane账号登录"); }
QString teamSubtitle() { return QStringLiteral("使用企业身份或管理员分配的员工账号登录"); }

}  // namespace

// The edition is read from the settings before the body runs, because buildPasswordForm hands it
// to the tabs as their first selection. The final refresh has to come after both builders, since
// it touches widgets that each of them creates.
LoginView::LoginView(const ScreenContext& context, QWidget* parent)
    : QWidget(parent),
      ctx_(context),
      edition_(editionFromRaw(ctx_.settings->loginEdition())) {
  setObjectName(QStringLiteral("loginView"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  brand_ = new BrandPanel(this);
  brand_->setFixedWidth(340);
  row->addWidget(brand_);

  auto* side = new FormSide(this);
  // Only this side has a stretch factor, so it takes all the width beyond the fixed 340 of the
  // brand panel. In a window 1000 wide it gets 660, and the equal stretches around the 320 column
  // leave 170 on its left and right.
  row->addWidget(side, 1);
  auto* grid = new QVBoxLayout(side);
  grid->setContentsMargins(0, 16, 0, 16);
  auto* centre = new QHBoxLayout;
  grid->addStretch(1);
  grid->addLayout(centre);
  grid->addStretch(1);
  auto* column = new QWidget(side);
  column->setObjectName(QStringLiteral("formColumn"));
  formColumn_ = column;
  column->setFixedWidth(320);
  centre->addStretch(1);
  centre->addWidget(column);
  centre->addStretch(1);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  passwordForm_ = new QWidget(column);
  passwordForm_->setObjectName(QStringLiteral("passwordForm"));
  ssoPanel_ = new QWidget(column);
  ssoPanel_->setObjectName(QStringLiteral("ssoPanel"));
  columnLayout->addWidget(passwordForm_);
  columnLayout->addWidget(ssoPanel_);
  buildPasswordForm(passwordForm_);
  buildSsoPanel(ssoPanel_);

  connect(ctx_.sso, &SsoPort::tabRequestsChanged, this, &LoginView::openSsoPanel);
  // The start of waiting opens the panel even if the user is on the password form. The end of
  // waiting only refreshes the panel's contents, so the panel stays open and shows the entry
  // fields, with an error if the port has one.
  connect(ctx_.sso, &SsoPort::waitingChanged, this, [this](bool waiting) {
    if (waiting) openSsoPanel();
    refreshSso();
  });
  connect(ctx_.sso, &SsoPort::changed, this, &LoginView::refreshSso);
  refresh();
}

void LoginView::buildPasswordForm(QWidget* form) {
  auto* v = new QVBoxLayout(form);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  header_ = new Header(QStringLiteral("登录"), {}, form);
  v->addWidget(header_);
  v->addSpacing(22);
  tabs_ = new EditionTabs(edition_, form);
  v->addWidget(tabs_);
  v->addSpacing(22);
  // setSelection emits nothing, so the call to it in refresh does not come back here and
  // setEdition cannot loop through refresh.
  connect(tabs_, &EditionTabs::selected, this, &LoginView::setEdition);

  // Team only: the sign-on buttons and the divider.
  auto* team = new QWidget(form);
  auto* tv = new QVBoxLayout(team);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->setSpacing(0);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  for (SsoPlatform platform : {SsoPlatform::feishu, SsoPlatform::dingtalk}) {
    auto* b = new AuthOutlineButton(platformDisplayName(platform) + QStringLiteral("登录"), team);
    b->setObjectName(QStringLiteral("sso_") + platformRawValue(platform));
    b->setBadge(platform);
    // The platform is captured by value, since the loop variable is gone by the time a button is
    // clicked.
    connect(b, &QPushButton::clicked, this, [this, platform] { selectPlatform(platform); });
    buttons->addWidget(b, 1);
  }
  tv->addLayout(buttons);
  tv->addSpacing(20);
  tv->addWidget(new DividerLabel(QStringLiteral("或使用员工账号"), team));
  tv->addSpacing(20);
  teamBlock_ = new RevealBox(team, 0, kFormSlideMs, form);
  teamBlock_->setObjectName(QStringLiteral("teamBlock"));
  v->addWidget(teamBlock_);

  userName_ = new QLineEdit;
  userName_->setObjectName(QStringLiteral("userName"));
  userName_->setPlaceholderText(QStringLiteral("邮箱"));
  password_ = new QLineEdit;
  password_->setObjectName(QStringLiteral("password"));
  password_->setPlaceholderText(QStringLiteral("密码"));
  password_->setEchoMode(QLineEdit::Password);
  twoFactor_ = new QLineEdit;
  twoFactor_->setObjectName(QStringLiteral("twoFactor"));
  twoFactor_->setPlaceholderText(QStringLiteral("双因子认证码"));
  auto* fields = new QVBoxLayout;
  fields->setSpacing(12);
  fields->addWidget(new AuthField(QStringLiteral("envelope"), userName_, form));
  fields->addWidget(new AuthField(QStringLiteral("lock"), password_, form));
  useSmallBullets(password_);
  v->addLayout(fields);
  // The two-factor box brings its own gap, so it slides in from under the password box.
  twoFactorBox_ = new RevealBox(new AuthField(QStringLiteral("shield.lefthalf.filled"), twoFactor_), 12, kFormSlideMs, form);
  twoFactorBox_->setObjectName(QStringLiteral("twoFactorBox"));
  v->addWidget(twoFactorBox_);
  // The sign-in button is the form's default action: Return anywhere in the form signs in,
  // except in the e-mail field, where it moves on to the password.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), form);
    // The shortcut fires only while focus is inside this form, so Return in the sign-on panel
    // reaches that panel's own shortcut instead. Return and the keypad's Enter are separate keys
    // in Qt, hence one shortcut for each.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      if (userName_->hasFocus()) setFocusField(Field::password);
      else login();
    });
  }

  v->addSpacing(14);
  auto* options = new QHBoxLayout;
  options->setSpacing(0);
  rememberBox_ = new CheckBox(QStringLiteral("记住账号"), form);
  rememberBox_->setObjectName(QStringLiteral("rememberMe"));
  rememberBox_->setFont(style::callout());
  options->addWidget(rememberBox_);
  options->addStretch(1);
  auto* twoFactorLink = new LinkButton(QStringLiteral("双因子认证"), style::callout(), form);
  twoFactorLink->setObjectName(QStringLiteral("showTwoFactor"));
  twoFactorLink_ = twoFactorLink;
  options->addWidget(twoFactorLink);
  options->addSpacing(8);
  auto* forgot = new LinkButton(QStringLiteral("忘记密码？"), style::callout(), form);
  // openForgotPassword finds this link by its object name, so the text here and in that lookup
  // must stay the same.
  forgot->setObjectName(QStringLiteral("forgotPassword"));
  options->addWidget(forgot);
  v->addLayout(options);
  connect(twoFactorLink, &QPushButton::clicked, this, &LoginView::showTwoFactor);
  connect(forgot, &QPushButton::clicked, this, &LoginView::openForgotPassword);

  error_ = new ErrorText({}, form);
  errorBox_ = spaced(error_, 14, form);
  errorBox_->setObjectName(QStringLiteral("loginError"));
  v->addWidget(errorBox_);

  v->addSpacing(18);
  loginButton_ = new AuthPrimaryButton(QStringLiteral("登录"), form);
  loginButton_->setObjectName(QStringLiteral("loginButton"));
  v->addWidget(loginButton_);
  connect(loginButton_, &QPushButton::clicked, this, &LoginView::login);

  auto* reg = new QWidget(form);
  auto* rh = new QHBoxLayout(reg);
  rh->setContentsMargins(0, 0, 0, 0);
  rh->setSpacing(4);
  rh->addStretch(1);
  rh->addWidget(new TextLabel(QStringLiteral("还没有账号？"), style::callout(), ColorRole::secondary, reg));
  auto* registerLink = new LinkButton(QStringLiteral("注册"), style::callout(), reg);
  registerLink->setObjectName(QStringLiteral("registerLink"));
  rh->addWidget(registerLink);
  rh->addStretch(1);
  connect(registerLink, &QPushButton::clicked, this, &LoginView::showRegister);
  registerRow_ = new RevealBox(reg, 28, kFormSlideMs, form);
  registerRow_->setObjectName(QStringLiteral("registerRow"));
  v->addWidget(registerRow_);
}

void LoginView::buildSsoPanel(QWidget* panel) {
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* back = new LinkButton(QStringLiteral("返回"), style::callout(), panel);
  back->setObjectName(QStringLiteral("ssoBack"));
  back->setSymbol(QStringLiteral("chevron.left"));
  connect(back, &QPushButton::clicked, this, &LoginView::leaveSso);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), panel);
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  // leaveSso is shared with the back link and works while the browser is being waited for as well,
  // when it also ends the waiting.
  connect(escape, &QShortcut::activated, this, &LoginView::leaveSso);
  v->addWidget(back, 0, Qt::AlignLeft);
  v->addSpacing(24);
  // The platform given here is only a starting value; refreshSso sets the real one on the badge
  // and fills in the empty header below.
  ssoBadge_ = new PlatformBadge(SsoPlatform::feishu, 44, panel);
  v->addWidget(ssoBadge_);
  v->addSpacing(16);
  ssoHeader_ = new Header({}, {}, panel);
  ssoHeader_->setObjectName(QStringLiteral("ssoHeader"));
  v->addWidget(ssoHeader_);
  v->addSpacing(24);

  ssoWaiting_ = new QWidget(panel);
  ssoWaiting_->setObjectName(QStringLiteral("ssoWaiting"));
  auto* wv = new QVBoxLayout(ssoWaiting_);
  wv->setContentsMargins(0, 0, 0, 0);
  wv->setSpacing(0);
  auto* box = new Card(10, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.35); }, ssoWaiting_);
  auto* bv = new QVBoxLayout(box);
  bv->setContentsMargins(12, 24, 12, 24);
  bv->setSpacing(10);
  bv->addWidget(new Spinner(28, ColorRole::secondary, box), 0, Qt::AlignHCenter);
  auto* waitTitle = new TextLabel(QStringLiteral("等待浏览器授权…"), style::headline(), ColorRole::primary, box);
  waitTitle->setAlignment(Qt::AlignCenter);
  bv->addWidget(waitTitle);
  auto* waitHint = new TextLabel(QStringLiteral("在浏览器中完成授权后，会自动回到这里"), style::callout(), ColorRole::secondary, box);
  waitHint->setAlignment(Qt::AlignCenter);
  bv->addWidget(waitHint);
  // No browser opened the authorization page: the address to copy into one by hand.
  ssoLinkBox_ = new QWidget(box);
  ssoLinkBox_->setObjectName(QStringLiteral("ssoBrowserLinkBox"));
  auto* lv = new QVBoxLayout(ssoLinkBox_);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(6);
  auto* linkHint = new TextLabel(QStringLiteral("没能打开浏览器。请复制下面的链接，在浏览器中打开并完成授权："),
                                 style::callout(), ColorRole::red, ssoLinkBox_);
  linkHint->setWrap(true);
  lv->addWidget(linkHint);
  ssoLink_ = new QLineEdit(ssoLinkBox_);
  ssoLink_->setObjectName(QStringLiteral("ssoBrowserLink"));
  // Read-only still lets the user select and copy the address, which a disabled field would not.
  ssoLink_->setReadOnly(true);
  lv->addWidget(ssoLink_);
  ssoLinkBox_->hide();
  bv->addWidget(ssoLinkBox_);
  wv->addWidget(box);
  wv->addSpacing(18);
  auto* cancel = new AuthOutlineButton(QStringLiteral("取消"), ssoWaiting_);
  cancel->setObjectName(QStringLiteral("ssoCancel"));
  connect(cancel, &QPushButton::clicked, this, &LoginView::cancelSsoWaiting);
  wv->addWidget(cancel);
  v->addWidget(ssoWaiting_);

  ssoEntry_ = new QWidget(panel);
  ssoEntry_->setObjectName(QStringLiteral("ssoEntry"));
  auto* ev = new QVBoxLayout(ssoEntry_);
  ev->setContentsMargins(0, 0, 0, 0);
  ev->setSpacing(0);
  org_ = new QLineEdit;
  org_->setObjectName(QStringLiteral("org"));
  org_->setPlaceholderText(QStringLiteral("企业标识"));
  org_->setText(ctx_.sso->org());
  orgBox_ = new AuthField(QStringLiteral("building.2"), org_, ssoEntry_);
  ev->addWidget(orgBox_);
  // textEdited is emitted for the user's typing but not for setText, so when refreshSso writes the
  // port's value into the field it is not sent back to the port.
  connect(org_, &QLineEdit::textEdited, this, [this](const QString& text) { ctx_.sso->setOrg(text); });
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), ssoEntry_);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      // The shortcut does not go through the button, so disabling the button while busy does not
      // stop Return; the busy state has to be checked again here.
      if (!ctx_.sso->isBusy()) startSso();
    });
  }
  ssoError_ = new ErrorText({}, ssoEntry_);
  ssoErrorBox_ = spaced(ssoError_, 14, ssoEntry_);
  ssoErrorBox_->setObjectName(QStringLiteral("ssoError"));
  ev->addWidget(ssoErrorBox_);
  ev->addSpacing(18);
  continueButton_ = new AuthPrimaryButton(QStringLiteral("继续"), ssoEntry_);
  continueButton_->setObjectName(QStringLiteral("ssoContinue"));
  connect(continueButton_, &QPushButton::clicked, this, &LoginView::startSso);
  ev->addWidget(continueButton_);
  ev->addSpacing(14);
  auto* hint = new TextLabel(QStringLiteral("企业标识可以向公司的 IT 管理员获取"), style::callout(), ColorRole::secondary, ssoEntry_);
  hint->setAlignment(Qt::AlignCenter);
  ev->addWidget(hint);
  v->addWidget(ssoEntry_);
}

// An open sign-on panel counts as team whatever the edition says, so the brand panel keeps the
// team texts for as long as a platform is set.
const BrandContent& LoginView::brandContent() const {
  return (ssoPlatform_ || edition_ == LoginEdition::team) ? BrandContent::team()
                                                          : BrandContent::personal();
}

bool LoginView::rememberMe() const { return rememberBox_->isChecked(); }

// Derives the widgets from the state fields, so it can be called at any time and repeated without
// harm. Callers must change the fields first; a field changed afterwards stays unseen until the
// next refresh.
void LoginView::refresh() {
  const bool team = edition_ == LoginEdition::team;
  brand_->setContent(brandContent());
  header_->setSubtitle(team ? teamSubtitle() : personalSubtitle());
  tabs_->setSelection(edition_);
  // The sign-on buttons and the register row are opposites: team reveals the first and personal
  // the second, never both.
  teamBlock_->setRevealed(team);
  registerRow_->setRevealed(!team);
  twoFactorBox_->setRevealed(showsTwoFactor_);
  twoFactorLink_->setVisible(!showsTwoFactor_);
  errorBox_->setVisible(errorMessage_.has_value());
  error_->setMessage(errorMessage_.value_or(QString()));
  // Disabling the button covers clicks only. Return still reaches login through the shortcut,
  // which is why login checks isLoggingIn_ itself.
  loginButton_->setEnabled(!isLoggingIn_);
  loginButton_->setBusy(isLoggingIn_);
  loginButton_->setText(isLoggingIn_ ? QStringLiteral("登录中") : QStringLiteral("登录"));
  const bool panelOpen = ssoPlatform_.has_value();
  // True only when the panel's state differs from the wanted one, so an ordinary refresh does not
  // start a fade. Hidden (true) with a platform set (true) opens it; shown (false) with none set
  // (false) closes it. The constructor's refresh takes the second case, as the panel has not been
  // hidden by then. isHidden tells whether the panel itself was hidden, so it gives the right
  // answer even before the window is shown.
  if (ssoPanel_->isHidden() == panelOpen) {
    motion::crossFade(formColumn_, kPanelFadeMs, [&] {
      passwordForm_->setVisible(!panelOpen);
      ssoPanel_->setVisible(panelOpen);
    });
  }
  refreshSso();
}

void LoginView::refreshSso() {
  // With no platform set the panel is closed, so the fallback only gives the hidden badge and
  // header something valid to hold.
  const SsoPlatform platform = ssoPlatform_.value_or(SsoPlatform::feishu);
  const QString name = platformDisplayName(platform);
  ssoBadge_->setPlatform(platform);
  ssoHeader_->setTitle(name + QStringLiteral("登录"));
  ssoHeader_->setSubtitle(QStringLiteral("输入管理员提供的企业标识，在浏览器中完成") + name + QStringLiteral("授权"));
  const bool waiting = ctx_.sso->isWaiting();
  const bool busy = ctx_.sso->isBusy();
  // Exactly one of the two blocks shows: the spinner with its cancel button, or the organisation
  // entry.
  ssoWaiting_->setVisible(waiting);
  ssoEntry_->setVisible(!waiting);
  // A link counts only while waiting, so one the port still holds after a cancel does not bring
  // the box back.
  const auto link = waiting ? ctx_.sso->browserLink() : std::nullopt;
  ssoLinkBox_->setVisible(link.has_value());
  // The text is set only when it differs, because a refresh in between would otherwise undo a
  // selection the user has made in the field.
  if (link && ssoLink_->text() != *link) {
    ssoLink_->setText(*link);
    // Selected whole, ready to copy, with the start of the address in view.
    ssoLink_->setSelection(static_cast<int>(link->size()), -static_cast<int>(link->size()));
  }
  orgBox_->setEnabled(!busy);
  // setText moves the cursor to the end, so writing an equal text would make the cursor jump while
  // the user types in the middle of the word.
  if (org_->text() != ctx_.sso->org()) org_->setText(ctx_.sso->org());
  const auto error = ctx_.sso->errorMessage();
  ssoErrorBox_->setVisible(error.has_value());
  ssoError_->setMessage(error.value_or(QString()));
  continueButton_->setEnabled(!busy);
  continueButton_->setBusy(busy);
  continueButton_->setText(busy ? QStringLiteral("请稍候") : QStringLiteral("继续"));
}

// The choice is stored at once, not at sign-in, so the next login screen starts on the same tab
// even if the user never signs in.
void LoginView::setEdition(LoginEdition edition) {
  edition_ = edition;
  ctx_.settings->setLoginEdition(editionRawValue(edition));
  refresh();
}

// Passing nothing clears the message and hides its box together with the gap above it.
void LoginView::setError(std::optional<QString> message) {
  errorMessage_ = std::move(message);
  refresh();
}

void LoginView::setFocusField(Field field) {
  switch (field) {
    case Field::userName: userName_->setFocus(); break;
    case Field::password: password_->setFocus(); break;
    case Field::twoFactor: twoFactor_->setFocus(); break;
    case Field::org: org_->setFocus(); break;
  }
}

void LoginView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events come again whenever the screen is hidden and shown. Without the flag each one
  // would restore the remembered e-mail over what the user has typed.
  if (!appeared_) {
    appeared_ = true;
    handleAppear();
  }
}

void LoginView::handleAppear() {
  restoreRememberedAccount();
  // The port's signals reach this screen only from its construction on. A sign-on that began,
  // failed or was asked for earlier is therefore picked up here from the port's present state.
  if (ctx_.sso->isWaiting() || ctx_.sso->errorMessage() || ctx_.sso->tabRequests() > 0) openSsoPanel();
}

void LoginView::restoreRememberedAccount() {
  rememberBox_->setChecked(ctx_.settings->rememberMe());
  // With the box off the field is left alone, even if the settings still hold a name.
  if (rememberBox_->isChecked()) userName_->setText(ctx_.settings->userName());
}

// Runs only after a successful sign-in, so ticking or clearing the box alone stores nothing. The
// e-mail is the trimmed text that was sent, not what the field holds by now.
void LoginView::rememberAccount(const QString& email) {
  const bool remember = rememberBox_->isChecked();
  ctx_.settings->setRememberMe(remember);
  // Switching the box off and signing in forgets the remembered e-mail.
  ctx_.settings->setUserName(remember ? email : QString());
}

void LoginView::login() {
  if (isLoggingIn_) return;
  // No refresh is needed at this point: both ways on from here, setError and the refresh below,
  // bring the cleared or new message to the screen.
  errorMessage_.reset();
  const QString email = trimSpacesTabs(userName_->text());
  // The e-mail is checked after trimming, so one made of spaces alone counts as missing. The
  // password is taken exactly as typed, since spaces may belong to it.
  if (email.isEmpty() || password_->text().isEmpty()) {
    setError(QStringLiteral("请填写邮箱和密码。"));
    return;
  }
  // Set before the request goes out, so a second Return or click while it runs ends at the first
  // line of this method.
  isLoggingIn_ = true;
  refresh();
  // The code is sent even if its box was never opened; it is then simply empty.
  const QString code = trimSpacesTabs(twoFactor_->text());
  // The screen can be destroyed before the answer arrives. The guard turns null in that case and
  // the result is dropped instead of being handed to a deleted object.
  QPointer<LoginView> guard(this);
  ctx_.api->login(email.toStdString(), password_->text().toStdString(), code.toStdString(), 3,
                  [guard, email](api::ApiResult<LoginData> result) {
                    // Widgets may be touched only on the main thread, so the guard is tested
                    // there, right before use. Testing it earlier would leave time for the screen
                    // to go away in between. The result is moved along because the callback's own
                    // copy ends with the callback.
                    onMainThread([guard, email, result = std::move(result)] {
                      if (guard) guard->handleLoginResult(result, email);
                    });
                  });
}

void LoginView::handleLoginResult(const api::ApiResult<LoginData>& result, const QString& email) {
  // Cleared before either branch, because setError and refresh both read it to enable the button
  // again and stop its spinner.
  isLoggingIn_ = false;
  if (!result.ok()) {
    // The exact cause goes to the log only; the user gets one general text for every kind of
    // failure.
    appLog(LogEntry::Level::error,
           QStringLiteral("登录失败：") + QString::fromStdString(result.error().localizedDescription()));
    setError(QStringLiteral("登录失败，请检查账号信息或网络连接后重试。"));
    return;
  }
  refresh();
  // Must come before the app's login below, since it reads the check box, which may be gone after
  // that call.
  rememberAccount(email);
  // The login may replace this screen; keep what the next step needs off `this`.
  NetworkPort* network = ctx_.network;
  ctx_.app->login(result.value());
  if (network) network->autoConnect();
}

void LoginView::showTwoFactor() {
  showsTwoFactor_ = true;
  refresh();
  // Focus comes after the refresh, because the field sits in a box that the refresh reveals.
  setFocusField(Field::twoFactor);
}

void LoginView::openForgotPassword() {
  // All trailing slashes are dropped so that the path, which brings its own, is joined with
  // exactly one: a base ending in "//" loses both.
  QString base = ctx_.consoleBaseUrl;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  openOrTell(*ctx_.desktop, base + QStringLiteral("/forgetPassword?business=1"),
             findChild<QWidget*>(QStringLiteral("forgotPassword")));
}

void LoginView::showRegister() {
  // A register window that is still there makes a further click do nothing, so two cannot be open
  // at once.
  if (register_) return;
  register_ = new RegisterView(*ctx_.api, this);
  register_->setAttribute(Qt::WA_DeleteOnClose);
  register_->setWindowModality(Qt::WindowModal);
  register_->open();
}

void LoginView::selectPlatform(SsoPlatform platform) {
  // Clears what an earlier attempt left in the port, which would otherwise appear under the
  // organisation field as soon as the panel opens.
  ctx_.sso->clearErrorMessage();
  ssoPlatform_ = platform;
  refresh();
  if (!ctx_.sso->isWaiting()) setFocusField(Field::org);
}

void LoginView::leaveSso() {
  if (!ssoPlatform_) return;
  ctx_.sso->clearPendingState();
  ctx_.sso->setWaiting(false);
  ctx_.sso->clearErrorMessage();
  // The platform must be cleared before setEdition, whose refresh reads it; the other way round
  // the panel would stay open. The edition is set to team so the user returns to the tab with the
  // sign-on buttons.
  ssoPlatform_.reset();
  setEdition(LoginEdition::team);
}

// Unlike leaveSso this keeps the platform, so the panel stays open and goes back to the
// organisation entry for another try.
void LoginView::cancelSsoWaiting() {
  ctx_.sso->clearPendingState();
  ctx_.sso->setWaiting(false);
  refresh();
}

// Takes the text from the port rather than the field; the two agree because each edit is passed on
// to the port as it is typed.
void LoginView::startSso() { ctx_.sso->start(ctx_.sso->org()); }

void LoginView::openSsoPanel() {
  // The field is set directly instead of through setEdition, which would refresh before the
  // platform below is chosen.
  edition_ = LoginEdition::team;
  ctx_.settings->setLoginEdition(editionRawValue(edition_));
  const auto reported = platformFromRaw(ctx_.sso->platform().value_or(QString()));
  // Remembered before the platform is set. If the panel was already open, the focus stays where
  // the user has it.
  const bool opening = !ssoPlatform_;
  if (!ssoPlatform_) {
    // On opening, anything but a reported dingtalk gives feishu, including no report or an unknown
    // name. With the panel already open, only a known and different platform replaces the current
    // one; no report leaves it as it is.
    ssoPlatform_ = reported == SsoPlatform::dingtalk ? SsoPlatform::dingtalk : SsoPlatform::feishu;
  } else if (reported && *reported != *ssoPlatform_) {
    ssoPlatform_ = reported;
  }
  refresh();
  // While waiting, the organisation field is hidden, so it is not given the focus.
  if (opening && !ctx_.sso->isWaiting()) setFocusField(Field::org);
}

}  // namespace veltrune::screens
