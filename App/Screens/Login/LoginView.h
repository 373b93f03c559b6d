#pragma once
// The main window's content while no login is held: the brand panel and, on the right, the
// password form or the enterprise sign-on panel. All state but the edition lives as long as the
// screen; the program builds a new one each time the login screen is shown.

#include <QPointer>
#include <QWidget>
#include <optional>

#include "App/Screens/Login/LoginControls.h"
#include "App/Screens/Login/RegisterView.h"
#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Motion.h"

class QCheckBox;
class QLineEdit;

namespace veltrune::screens {

class LoginView : public QWidget {
  Q_OBJECT
 public:
  enum class Field { userName, password, twoFactor, org };

  // Needs app, settings, sso, api and desktop of `context`; without a network model a login
  // starts no automatic connect.
  explicit LoginView(const ScreenContext& context, QWidget* parent = nullptr);

  // The password form.
  void login();
  void handleLoginResult(const api::ApiResult<LoginData>& result, const QString& email);
  void showTwoFactor();
  void openForgotPassword();
  void showRegister();

  // The sign-on panel.
  void selectPlatform(SsoPlatform platform);
  void leaveSso();
  void cancelSsoWaiting();
  void startSso();
  void openSsoPanel();

  LoginEdition edition() const { return edition_; }
  void setEdition(LoginEdition edition);
  std::optional<SsoPlatform> ssoPlatform() const { return ssoPlatform_; }
  bool isLoggingIn() const { return isLoggingIn_; }
  std::optional<QString> errorMessage() const { return errorMessage_; }
  bool rememberMe() const;
  RegisterView* registerSheet() const { return register_; }
  const BrandContent& brandContent() const;

  // The form column's motion (ease-in-out): the sign-on panel and the password form cross-fade;
  // the two-factor box and the edition's blocks slide in and out.
  static constexpr int kPanelFadeMs = 200;
  static constexpr int kFormSlideMs = 180;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildPasswordForm(QWidget* form);
  void buildSsoPanel(QWidget* panel);
  void handleAppear();
  void restoreRememberedAccount();
  void rememberAccount(const QString& email);
  void setError(std::optional<QString> message);
  void setFocusField(Field field);
  void refresh();
  void refreshSso();

  ScreenContext ctx_;
  LoginEdition edition_;
  std::optional<SsoPlatform> ssoPlatform_;
  bool showsTwoFactor_ = false;
  bool isLoggingIn_ = false;
  bool appeared_ = false;
  std::optional<QString> errorMessage_;
  QPointer<RegisterView> register_;

  BrandPanel* brand_;
  QWidget* passwordForm_;
  QWidget* ssoPanel_;
  Header* header_;
  EditionTabs* tabs_;
  QWidget* formColumn_;
  RevealBox* teamBlock_;
  QLineEdit* userName_;
  QLineEdit* password_;
  QLineEdit* twoFactor_;
  RevealBox* twoFactorBox_;
  QCheckBox* rememberBox_;
  QWidget* twoFactorLink_;
  QWidget* errorBox_;
  ErrorText* error_;
  AuthPrimaryButton* loginButton_;
  RevealBox* registerRow_;

  PlatformBadge* ssoBadge_;
  Header* ssoHeader_;
  QWidget* ssoWaiting_;
  QWidget* ssoLinkBox_;
  QLineEdit* ssoLink_;
  QWidget* ssoEntry_;
  AuthField* orgBox_;
  QLineEdit* org_;
  QWidget* ssoErrorBox_;
  ErrorText* ssoError_;
  AuthPrimaryButton* continueButton_;
};

}  // namespace veltrune::screens
