// The login screen, its sign-on panel and the registration sheet, under the offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QVariantAnimation>
#include <cmath>
#include <QLineEdit>
#include <QTest>

#include "App/Core/LogStore.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Login/RegisterView.h"
#include "App/Screens/Style/Motion.h"
#include "Fakes.h"
#include "tests/Support/LoggedMessages.h"
#include "tests/Support/ShowActive.h"

namespace veltrune::screens {
namespace {

using testing::World;
using testing::runQueued;
using testing::child;
using ::veltrune::testing::showActive;

// The cases build a fake World, put a view on it and drive it by typing, clicking or calling its
// methods, then read back the requests the fake API recorded, the list of calls to the services,
// the stored settings and the widgets found by object name. A login or registration stays in
// flight until the test runs the completion kept with the recorded request, and its result reaches
// the view through the event queue, so runQueued has to come before the checks. The motion cases
// switch animation on and mostly step it by setting its current time instead of waiting for the
// clock.
bool lastLogIs(const QString& message) {
  // A message may still be on its way through the event queue, so the queue is emptied before the
  // log is read.
  runQueued();
  const QStringList logged = ::veltrune::testing::loggedMessages();
  // The emptiness test has to come first, because last() may not be called on an empty list.
  return !logged.isEmpty() && logged.last() == message;
}

// One row of the table: what is typed, and either the error expected or the values the request
// must carry.
struct LoginCase {
  const char* name;
  QString userName, password;
  bool revealTwoFactor;
  // Typed only when revealTwoFactor is set; otherwise the field stays hidden and the request must
  // carry an empty code.
  QString twoFactor;
  const char* error;  // nullptr: a request is sent
  // Compared only when error is null, so the rows that expect an error leave these empty.
  std::string email, sentPassword, code;
};

class LoginValidation : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginValidation, SendsTrimmedValuesOrShowsTheError) {
  const LoginCase& c = GetParam();
  World w;
  LoginView view(w.context());
  // Needed for the visibility checks below: isVisible() is false for a child as long as its window
  // is not shown.
  view.show();
  child<QLineEdit>(&view, "userName")->setText(c.userName);
  child<QLineEdit>(&view, "password")->setText(c.password);
  if (c.revealTwoFactor) {
    view.showTwoFactor();
    child<QLineEdit>(&view, "twoFactor")->setText(c.twoFactor);
  }
  QTest::mouseClick(child<QPushButton>(&view, "loginButton"), Qt::LeftButton);
  if (c.error) {
    // A refused form must stop before the API, so it is not enough that the message appears.
    EXPECT_TRUE(w.api.logins.empty());
    EXPECT_EQ(view.errorMessage(), QString::fromUtf8(c.error));
    EXPECT_TRUE(child<QWidget>(&view, "loginError")->isVisible());
    EXPECT_FALSE(view.isLoggingIn());
  } else {
    ASSERT_EQ(w.api.logins.size(), 1u);
    EXPECT_EQ(w.api.logins[0].email, c.email);
    // The password goes out exactly as typed, unlike the email and the code, because spaces may
    // belong to it.
    EXPECT_EQ(w.api.logins[0].password, c.sentPassword);
    EXPECT_EQ(w.api.logins[0].passCode, c.code);
    EXPECT_EQ(w.api.logins[0].maxRetries, 3);
    EXPECT_FALSE(view.errorMessage());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginValidation,
    ::testing::Values(
        LoginCase{"trimmed", " \tUser@Example.COM  ", "pw", false, {}, nullptr, "User@Example.COM", "pw", ""},
        LoginCase{"spacesOnlyEmail", "   ", "pw", false, {}, "请填写邮箱和密码。", "", "", ""},
        LoginCase{"emptyPassword", "a@b.c", "", false, {}, "请填写邮箱和密码。", "", "", ""},
        LoginCase{"spacePassword", "a@b.c", " ", false, {}, nullptr, "a@b.c", " ", ""},
        LoginCase{"codeTrimmed", "a@b.c", "pw", true, QStringLiteral(" 123456\t"), nullptr, "a@b.c", "pw", "123456"},
        LoginCase{"passwordUntrimmed", "a@b.c", " p w ", false, {}, nullptr, "a@b.c", " p w ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one login from the click-free call of login() to the next login screen, which shares the
// same World and so sees what the first one stored.
TEST(LoginScreen, SuccessRemembersThenLogsInThenConnects) {
  World w;
  LoginView view(w.context());
  view.show();
  child<QCheckBox>(&view, "rememberMe")->setChecked(true);
  child<QLineEdit>(&view, "userName")->setText(QStringLiteral(" me@x.cn "));
  child<QLineEdit>(&view, "password")->setText(QStringLiteral("secret"));
  view.login();
  EXPECT_TRUE(view.isLoggingIn());
  auto* button = child<QPushButton>(&view, "loginButton");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("登录中"));
  view.login();  // busy: no second request
  // Still one request after two calls of login(): the busy state has to be checked in login()
  // itself, as a direct call goes past the disabled button.
  ASSERT_EQ(w.api.logins.size(), 1u);

  LoginData data;
  data.user.email = "me@x.cn";
  // The completion arrives on another thread.
  std::thread([&] { w.api.logins[0].completion(data); }).join();
  // The completion has already returned on its own thread, yet nothing has been called: it may
  // only post its result, and the services are reached when this thread runs its queue.
  EXPECT_TRUE(w.calls.empty());
  runQueued();
  // The order counts: the app must be logged in before the network is asked to connect.
  EXPECT_EQ(w.calls, (testing::Calls{"app.login", "network.autoConnect"}));
  EXPECT_TRUE(w.settings.rememberMe());
  EXPECT_EQ(w.settings.userName(), QStringLiteral("me@x.cn"));
  // Read from the store under its key as well, so that the name is known to have been written
  // there and not just kept in the settings object.
  EXPECT_EQ(w.store->value(QStringLiteral("UserName")).toString(), QStringLiteral("me@x.cn"));
  EXPECT_FALSE(view.isLoggingIn());

  // The next login screen shows the remembered account, not the password.
  LoginView next(w.context());
  next.show();
  EXPECT_TRUE(child<QCheckBox>(&next, "rememberMe")->isChecked());
  EXPECT_EQ(child<QLineEdit>(&next, "userName")->text(), QStringLiteral("me@x.cn"));
  EXPECT_TRUE(child<QLineEdit>(&next, "password")->text().isEmpty());
}

TEST(LoginScreen, RememberOffClearsTheRememberedAccount) {
  World w;
  // Set before the view is built, since the view fills its fields from the remembered values.
  w.settings.setRememberMe(true);
  w.settings.setUserName(QStringLiteral("old@x.cn"));
  LoginView view(w.context());
  view.show();
  EXPECT_EQ(child<QLineEdit>(&view, "userName")->text(), QStringLiteral("old@x.cn"));
  // Only the box changes here. The old name stays in the field and goes out with the request, so
  // the login is valid and its success is what forgets the account.
  child<QCheckBox>(&view, "rememberMe")->setChecked(false);
  child<QLineEdit>(&view, "password")->setText(QStringLiteral("pw"));
  view.login();
  w.api.logins[0].completion(LoginData{});
  runQueued();
  EXPECT_FALSE(w.settings.rememberMe());
  // QString() is null but compares equal to any empty string, so both a removed and an emptied
  // name pass.
  EXPECT_EQ(w.settings.userName(), QString());
  EXPECT_EQ(w.store->value(QStringLiteral("UserName")).toString(), QString());
  LoginView next(w.context());
  next.show();
  EXPECT_FALSE(child<QCheckBox>(&next, "rememberMe")->isChecked());
  EXPECT_TRUE(child<QLineEdit>(&next, "userName")->text().isEmpty());
}

TEST(LoginScreen, FailureShowsOneSentenceLogsTheCauseAndKeepsTheFields) {
  World w;
  LoginView view(w.context());
  view.show();
  child<QLineEdit>(&view, "userName")->setText(QStringLiteral("a@b.c"));
  child<QLineEdit>(&view, "password")->setText(QStringLiteral("pw"));
  view.login();
  // Run on this thread this time, but the outcome is still looked at only after the queue has run.
  w.api.logins[0].completion(api::errors::wrongCredentials());
  runQueued();
  EXPECT_TRUE(w.calls.empty());
  // The screen gets the same general sentence whatever went wrong, and the cause is found in the
  // log alone.
  EXPECT_EQ(view.errorMessage(), QStringLiteral("登录失败，请检查账号信息或网络连接后重试。"));
  EXPECT_TRUE(lastLogIs(QStringLiteral("登录失败：用户名或密码错误")));
  EXPECT_EQ(child<QLineEdit>(&view, "password")->text(), QStringLiteral("pw"));
  auto* button = child<QPushButton>(&view, "loginButton");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("登录"));
  // The next attempt clears the line first.
  view.login();
  // This second request is never answered, so the message must have been cleared when the attempt
  // began and not by its result.
  EXPECT_FALSE(view.errorMessage());
  EXPECT_FALSE(child<QWidget>(&view, "loginError")->isVisible());
}

TEST(LoginScreen, ReturnMovesOnFromTheEmailAndSignsInElsewhere) {
  World w;
  LoginView view(w.context());
  // A widget has the keyboard focus only in an active window, so show() would not be enough for
  // the hasFocus() check.
  ASSERT_TRUE(showActive(view));
  auto* email = child<QLineEdit>(&view, "userName");
  auto* password = child<QLineEdit>(&view, "password");
  email->setFocus();
  QTest::keyClicks(email, QStringLiteral("a@b.c"));
  QTest::keyClick(email, Qt::Key_Return);
  EXPECT_TRUE(password->hasFocus());
  // Return in the email field moves the focus and must not send a half-filled form.
  EXPECT_TRUE(w.api.logins.empty());
  QTest::keyClicks(password, QStringLiteral("pw"));
  auto* remember = child<QCheckBox>(&view, "rememberMe");
  // The check box stands for "elsewhere": Return has to sign in from a control that is no text
  // field, too.
  remember->setFocus();
  QTest::keyClick(remember, Qt::Key_Return);
  ASSERT_EQ(w.api.logins.size(), 1u);
  QTest::keyClick(password, Qt::Key_Return);  // busy: nothing more
  EXPECT_EQ(w.api.logins.size(), 1u);
}

TEST(LoginScreen, TwoFactorLinkRevealsTheFieldOnce) {
  World w;
  LoginView view(w.context());
  view.show();
  EXPECT_FALSE(child<QLineEdit>(&view, "twoFactor")->isVisible());
  EXPECT_TRUE(child<QWidget>(&view, "showTwoFactor")->isVisible());
  QTest::mouseClick(child<QPushButton>(&view, "showTwoFactor"), Qt::LeftButton);
  EXPECT_TRUE(child<QLineEdit>(&view, "twoFactor")->isVisible());
  // The link goes away once used, so it cannot be clicked a second time.
  EXPECT_FALSE(child<QWidget>(&view, "showTwoFactor")->isVisible());
}

TEST(LoginScreen, EditionIsStoredAndDecidesWhatIsShown) {
  World w;
  {
    LoginView view(w.context());
    view.show();
    EXPECT_EQ(view.edition(), LoginEdition::personal);
    EXPECT_TRUE(child<QWidget>(&view, "registerRow")->isVisible());
    EXPECT_FALSE(child<QWidget>(&view, "teamBlock")->isVisible());
    EXPECT_EQ(view.brandContent(), BrandContent::personal());
    EXPECT_EQ(child<TextLabel>(&view, "headerSubtitle")->text(), QStringLiteral("使用你的Quorlane账号登录"));
    QTest::mouseClick(child<QPushButton>(&view, "tabTeam"), Qt::LeftButton);
    // Written at the click itself; no login is needed for the choice to be kept.
    EXPECT_EQ(w.store->value(QStringLiteral("LoginEdition")).toString(), QStringLiteral("team"));
  }
  // The first view is gone by the end of the block above, so this one can know the team edition
  // only from the store.
  LoginView view(w.context());
  view.show();
  EXPECT_EQ(view.edition(), LoginEdition::team);
  EXPECT_FALSE(child<QWidget>(&view, "registerRow")->isVisible());
  EXPECT_TRUE(child<QWidget>(&view, "teamBlock")->isVisible());
  EXPECT_EQ(view.brandContent(), BrandContent::team());
  EXPECT_EQ(child<TextLabel>(&view, "tagline")->text(), QStringLiteral("随时随地，安全接入企业网络"));
  EXPECT_EQ(child<TextLabel>(&view, "headerSubtitle")->text(), QStringLiteral("使用企业身份或管理员分配的员工账号登录"));
}

// --- Motion (on for these tests only)

struct MotionOn {
  MotionOn() { motion::setEnabled(true); }
  // Motion is one switch for the whole process. It is put off here, not back to an earlier value,
  // so that the cases that run after this one find their changes landing at once.
  ~MotionOn() { motion::setEnabled(false); }
};

// Delivers only the waiting layout requests, without running the event loop, so no animation moves
// on by the clock meanwhile. It takes several rounds because laying out an inner widget can post a
// new request for the one around it.
void settleLayouts() {
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// A widget without an opacity effect counts as fully opaque. That is also its state after a fade,
// when the effect has been taken off.
qreal opacityOf(QWidget* w) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

// Motion on; layOut gives the screen a window's size and settles its layouts before the first frame.
class LoginMotion : public ::testing::Test {
 protected:
  static void layOut(LoginView& view) {
    view.resize(900, 620);
    view.show();
    settleLayouts();
  }

  // Declared before w on purpose: members are built in this order and destroyed in reverse, so
  // motion is on before the World exists and goes off after it has gone.
  MotionOn on;
  World w;
};

// Equality with easeInOut() alone would still pass if that function were changed, so two points of
// the curve are checked as well.
bool isDesignCurve(const QEasingCurve& curve) {
  // The ease-in-out Bézier: a quarter of the way in it has done about 13 %, half-way 50 %.
  return curve == motion::easeInOut() && std::abs(curve.valueForProgress(0.25) - 0.129) < 0.01 &&
         std::abs(curve.valueForProgress(0.5) - 0.5) < 0.01;
}

TEST_F(LoginMotion, TwoFactorBoxSlidesInFromTheTopWithAFade) {
  LoginView view(w.context());
  layOut(view);
  auto* box = child<RevealBox>(&view, "twoFactorBox");
  QWidget* button = child<QWidget>(&view, "loginButton");
  view.showTwoFactor();
  QVariantAnimation* slide = box->animation();
  ASSERT_EQ(slide->state(), QAbstractAnimation::Running);
  EXPECT_EQ(slide->duration(), 180);
  EXPECT_TRUE(isDesignCurve(slide->easingCurve()));
  EXPECT_TRUE(child<QLineEdit>(&view, "twoFactor")->isVisible());  // in the form at once

  // The field ends up 12 below the top of the box, and the other 38 reach from there to the bottom
  // edge: 50 in all.
  const int full = 12 + 38;
  // Jumps to the middle of the 180 ms without waiting. The new values are applied inside this
  // call, but the positions follow only once the layouts have been settled.
  slide->setCurrentTime(90);
  settleLayouts();
  QWidget* field = box->child();
  EXPECT_GT(box->height(), 0);
  EXPECT_LT(box->height(), full);
  EXPECT_LT(field->y(), 12);  // still partly above the box's top edge
  EXPECT_GT(opacityOf(field), 0.0);
  EXPECT_LT(opacityOf(field), 1.0);
  // Kept to compare with the end: the button has to be pushed down further in the second half as
  // well.
  const int buttonHalfway = button->y();

  // Setting the time to the full duration also stops the animation, so whatever it does on
  // finishing has been done when this returns.
  slide->setCurrentTime(180);
  settleLayouts();
  EXPECT_EQ(slide->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(box->height(), full);
  EXPECT_EQ(field->y(), 12);
  // The effect must be removed and not left at opacity 1, or the field would go on being painted
  // through it.
  EXPECT_EQ(field->graphicsEffect(), nullptr);
  EXPECT_GT(button->y(), buttonHalfway);  // what is below moved down with it
}

TEST_F(LoginMotion, EditionFadesTheBrandPanelAndSlidesTheBlocks) {
  LoginView view(w.context());
  layOut(view);
  // A QPointer, because this list is deleted during the test and the pointer has to turn null
  // then; a plain one would dangle.
  QPointer<QWidget> oldFeatures = child<QWidget>(&view, "features");
  auto* teamBlock = child<RevealBox>(&view, "teamBlock");
  auto* registerRow = child<RevealBox>(&view, "registerRow");
  QTest::mouseClick(child<QPushButton>(&view, "tabTeam"), Qt::LeftButton);

  // The feature lists: the new one fades in while the old one fades out where it stood.
  QWidget* newFeatures = child<QWidget>(&view, "features");
  // Changing the edition builds a new list instead of refilling the old one, so for a while both
  // exist.
  ASSERT_NE(newFeatures, oldFeatures.data());
  ASSERT_TRUE(oldFeatures);
  // Looks among the direct children only, so that a fade belonging to something deeper inside the
  // list is not taken for its own.
  auto* fadeIn = newFeatures->findChild<QVariantAnimation*>(QStringLiteral("fade"), Qt::FindDirectChildrenOnly);
  auto* fadeOut = oldFeatures->findChild<QVariantAnimation*>(QStringLiteral("fade"), Qt::FindDirectChildrenOnly);
  ASSERT_TRUE(fadeIn && fadeOut);
  EXPECT_EQ(fadeIn->duration(), 200);
  EXPECT_TRUE(isDesignCurve(fadeIn->easingCurve()));
  // 100 of 200 ms is half the time, and the curve is at 50 % there, so both lists must stand at
  // opacity 0.5 whichever way they fade.
  fadeIn->setCurrentTime(100);
  fadeOut->setCurrentTime(100);
  EXPECT_NEAR(opacityOf(newFeatures), 0.5, 0.01);
  EXPECT_NEAR(opacityOf(oldFeatures), 0.5, 0.01);
  // The tagline cross-fades from a picture of the old one.
  EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("fadeOverlay")), nullptr);
  EXPECT_EQ(child<TextLabel>(&view, "tagline")->text(), BrandContent::team().tagline);

  // The team block grows in and the register row shrinks away, in the same 0.18 s.
  EXPECT_TRUE(teamBlock->isVisible());
  // The row that is leaving has to stay visible while it shrinks; it is hidden only when its
  // animation ends, as checked below.
  EXPECT_TRUE(registerRow->isVisible());
  EXPECT_EQ(teamBlock->animation()->duration(), 180);
  EXPECT_EQ(registerRow->animation()->state(), QAbstractAnimation::Running);

  fadeIn->setCurrentTime(200);
  fadeOut->setCurrentTime(200);
  teamBlock->animation()->setCurrentTime(180);
  registerRow->animation()->setCurrentTime(180);
  // Lets what the end of the fades has queued take place before the old list is expected to be
  // gone.
  runQueued();
  EXPECT_FALSE(oldFeatures);  // gone once faded
  EXPECT_EQ(newFeatures->graphicsEffect(), nullptr);
  EXPECT_FALSE(registerRow->isVisible());
  // At the end the box is exactly as high as what it holds, so nothing stays cut off.
  EXPECT_EQ(teamBlock->height(), teamBlock->child()->height());
  // The tagline's cross-fade ends by itself.
  QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QWidget*>(QStringLiteral("fadeOverlay")) == nullptr, veltrune::testing::kMustHappenWithinMs);
  EXPECT_EQ(child<TextLabel>(&view, "tagline")->graphicsEffect(), nullptr);
}

TEST_F(LoginMotion, SignOnPanelCrossFadesWithThePasswordForm) {
  LoginView view(w.context());
  layOut(view);
  QWidget* column = child<QWidget>(&view, "formColumn");
  QWidget* side = column->parentWidget();
  // Counts the pictures lying directly on the form's side. Other fades of the view, such as the
  // one over the tagline, are put elsewhere and must not be counted.
  const auto overlays = [side] {
    return side->findChildren<QWidget*>(QStringLiteral("fadeOverlay"), Qt::FindDirectChildrenOnly).size();
  };
  view.selectPlatform(SsoPlatform::feishu);
  // What the screen is in changes at once; only the picture moves.
  EXPECT_TRUE(child<QWidget>(&view, "ssoPanel")->isVisible());
  EXPECT_FALSE(child<QWidget>(&view, "passwordForm")->isVisible());
  // The overlay is the picture of the password form, laid over the column that already holds the
  // sign-on panel.
  EXPECT_EQ(overlays(), 1);
  auto* fade = column->findChild<QObject*>(QStringLiteral("crossFade"), Qt::FindDirectChildrenOnly);
  ASSERT_NE(fade, nullptr);
  auto* animation = fade->findChild<QVariantAnimation*>();
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->duration(), 200);
  EXPECT_TRUE(isDesignCurve(animation->easingCurve()));
  // The column starts fully transparent and comes in while the picture of the old form goes.
  EXPECT_NEAR(opacityOf(column), 0.0, 0.01);

  // Back before the first fade is over: that one lands, and only the new one runs.
  view.leaveSso();
  EXPECT_TRUE(child<QWidget>(&view, "passwordForm")->isVisible());
  // Two fades have been started by now, but one picture is left: without ending the first fade,
  // the two would lie on top of each other.
  EXPECT_EQ(overlays(), 1);
  QTRY_COMPARE_WITH_TIMEOUT(overlays(), 0, veltrune::testing::kMustHappenWithinMs);
  EXPECT_EQ(column->graphicsEffect(), nullptr);
}

TEST_F(LoginMotion, FocusRingEasesOutOverATenthOfASecond) {
  LoginView view(w.context());
  ASSERT_TRUE(showActive(view));
  auto* email = child<QLineEdit>(&view, "userName");
  auto* box = qobject_cast<AuthField*>(email->parentWidget());
  ASSERT_NE(box, nullptr);
  email->setFocus();
  QVariantAnimation* ring = box->focusAnimation();
  ASSERT_EQ(ring->state(), QAbstractAnimation::Running);
  EXPECT_EQ(ring->duration(), 120);
  EXPECT_EQ(ring->easingCurve(), motion::easeOut());
  // A quarter of the 120 ms. A linear ring would be at 0.25 and the ease-in-out curve near 0.13,
  // so the bound of 0.3 below tells ease-out from both.
  ring->setCurrentTime(30);
  // Ease-out: a quarter of the time in, well over a quarter of the way.
  EXPECT_GT(box->focusAmount(), 0.3);
  EXPECT_LT(box->focusAmount(), 1.0);
  ring->setCurrentTime(120);
  EXPECT_EQ(box->focusAmount(), 1.0);
  // Leaving starts from where the ring is and goes back.
  child<QLineEdit>(&view, "password")->setFocus();
  // The same animation object serves both directions, which is why the pointer taken above can
  // still be used.
  ASSERT_EQ(ring->state(), QAbstractAnimation::Running);
  ring->setCurrentTime(120);
  EXPECT_EQ(box->focusAmount(), 0.0);
}

// A login that succeeds mid-fade replaces the screen at once: the screen goes with its fades.
TEST_F(LoginMotion, AScreenDestroyedMidFadeTakesItsFadesAlong) {
  auto view = std::make_unique<LoginView>(w.context());
  layOut(*view);
  // This and the next two calls start the brand panel's fades, the sliding box and the cross-fade
  // of the form, so that all of them are running when the view goes.
  QTest::mouseClick(child<QPushButton>(view.get(), "tabTeam"), Qt::LeftButton);
  view->showTwoFactor();
  view->selectPlatform(SsoPlatform::feishu);
  QPointer<QWidget> overlay = view->findChild<QWidget*>(QStringLiteral("fadeOverlay"));
  ASSERT_TRUE(overlay);
  view.reset();
  // Anything the fades left in the queue for the deleted view would be delivered here and would
  // touch freed memory.
  runQueued();
  EXPECT_FALSE(overlay);
}

TEST_F(LoginMotion, WithMotionOffEverythingLandsAtOnce) {
  // The fixture has just switched motion on, so this must come before the view makes its first
  // change.
  motion::setEnabled(false);  // as in every other suite
  LoginView view(w.context());
  view.show();
  QPointer<QWidget> oldFeatures = child<QWidget>(&view, "features");
  QTest::mouseClick(child<QPushButton>(&view, "tabTeam"), Qt::LeftButton);
  view.showTwoFactor();
  view.selectPlatform(SsoPlatform::dingtalk);
  EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("fadeOverlay")), nullptr);
  EXPECT_EQ(child<QWidget>(&view, "formColumn")->graphicsEffect(), nullptr);
  EXPECT_EQ(child<QWidget>(&view, "features")->graphicsEffect(), nullptr);
  EXPECT_EQ(child<RevealBox>(&view, "twoFactorBox")->animation()->state(), QAbstractAnimation::Stopped);
  child<QLineEdit>(&view, "org")->setFocus();
  auto* org = qobject_cast<AuthField*>(child<QLineEdit>(&view, "org")->parentWidget());
  EXPECT_EQ(org->focusAnimation()->state(), QAbstractAnimation::Stopped);
  runQueued();
  // Even without a fade the old list is looked for only after the queue has run, since its
  // deletion may be put off until then.
  EXPECT_FALSE(oldFeatures);
}

TEST(LoginScreen, ForgotPasswordOpensTheConsolePage) {
  World w;
  LoginView view(w.context());
  ASSERT_TRUE(showActive(view));  // in front, as when the link is clicked
  QTest::mouseClick(child<QPushButton>(&view, "forgotPassword"), Qt::LeftButton);
  ASSERT_EQ(w.desktop.opened.size(), 1u);
  EXPECT_EQ(w.desktop.opened[0], QStringLiteral("https://console.example.test/forgetPassword?business=1"));

  // From here on the fake opener reports failure, which is what makes the note appear.
  w.desktop.opens = false;  // no browser registered: say so under the link
  QTest::mouseClick(child<QPushButton>(&view, "forgotPassword"), Qt::LeftButton);
  auto* note = child<QWidget>(&view, "openFailedNote");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  // The note holds the whole address with its query, so that it can be copied and opened by hand.
  EXPECT_EQ(child<QLineEdit>(note, "openFailedAddress")->text(),
            QStringLiteral("https://console.example.test/forgetPassword?business=1"));
}

// --- Sign-on panel

TEST(SsoPanel, PlatformButtonOpensItsPanel) {
  World w;
  w.settings.setLoginEdition(QStringLiteral("team"));
  // Set before the view is shown: the pending error is what opens the panel without a click.
  w.sso.error = QStringLiteral("旧的错误");
  LoginView view(w.context());
  view.show();
  // A pending error opens the panel on appearance.
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::feishu);
  view.leaveSso();
  // Drops the calls made while opening and leaving the first panel, so that the list below holds
  // only those of the button.
  w.calls.clear();
  QTest::mouseClick(child<QPushButton>(&view, "sso_dingtalk"), Qt::LeftButton);
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::dingtalk);
  EXPECT_EQ(w.calls, (testing::Calls{"sso.clearError"}));
  EXPECT_TRUE(child<QWidget>(&view, "ssoPanel")->isVisible());
  EXPECT_FALSE(child<QWidget>(&view, "passwordForm")->isVisible());
  auto* header = child<Header>(&view, "ssoHeader");
  EXPECT_EQ(header->title()->text(), QStringLiteral("钉钉登录"));
  // Only the ending is compared, which leaves the start of the subtitle free to change.
  EXPECT_TRUE(header->subtitle()->text().endsWith(QStringLiteral("在浏览器中完成钉钉授权")));
  auto* badge = child<PlatformBadge>(&view, "platformBadge");
  EXPECT_EQ(badge->platform(), SsoPlatform::dingtalk);
  EXPECT_EQ(badge->width(), 44);
  EXPECT_EQ(view.brandContent(), BrandContent::team());
}

TEST(SsoPanel, EscapeLeavesToTheTeamTab) {
  World w;
  LoginView view(w.context());
  ASSERT_TRUE(showActive(view));
  view.selectPlatform(SsoPlatform::feishu);
  w.calls.clear();
  child<QLineEdit>(&view, "org")->setFocus();
  QTest::keyClick(child<QLineEdit>(&view, "org"), Qt::Key_Escape);
  EXPECT_FALSE(view.ssoPlatform());
  // No tab was clicked, and a new World starts on the personal edition: selecting a platform has
  // moved the view to the team tab, and leaving keeps it there.
  EXPECT_EQ(view.edition(), LoginEdition::team);
  // Leaving drops the pending sign-on, ends the waiting and clears the error, in this order.
  EXPECT_EQ(w.calls, (testing::Calls{"sso.clearPending", "sso.waiting=false", "sso.clearError"}));
  EXPECT_TRUE(child<QWidget>(&view, "passwordForm")->isVisible());
}

TEST(SsoPanel, FollowsThePlatformTheServiceReports) {
  World w;
  LoginView view(w.context());
  view.show();
  view.selectPlatform(SsoPlatform::feishu);
  // The platform is set before the waiting begins, because the view reads it when it hears of that
  // change. The other way round it would still find the old one.
  w.sso.platform_ = QStringLiteral("dingtalk");
  w.sso.setWaiting(true);
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::dingtalk);
  EXPECT_TRUE(child<QWidget>(&view, "ssoWaiting")->isVisible());
  EXPECT_FALSE(child<QWidget>(&view, "ssoEntry")->isVisible());
  // An unknown report leaves the open panel as it is.
  w.sso.platform_ = QStringLiteral("wecom");
  view.openSsoPanel();
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::dingtalk);
}

TEST(SsoPanel, WithoutABrowserTheWaitShowsTheLinkToCopy) {
  World w;
  LoginView view(w.context());
  view.show();
  view.selectPlatform(SsoPlatform::feishu);
  w.sso.setWaiting(true);
  // Waiting alone does not show the box; it needs a link to hold.
  EXPECT_FALSE(child<QWidget>(&view, "ssoBrowserLinkBox")->isVisible());
  w.sso.link = QStringLiteral("https://idp.example.test/auth?state=abc");
  // The fake's link is a plain field and setting it tells nobody, so the test sends the signal
  // itself.
  emit w.sso.changed();
  EXPECT_TRUE(child<QWidget>(&view, "ssoBrowserLinkBox")->isVisible());
  auto* link = child<QLineEdit>(&view, "ssoBrowserLink");
  EXPECT_EQ(link->text(), QStringLiteral("https://idp.example.test/auth?state=abc"));
  EXPECT_TRUE(link->isReadOnly());
  view.cancelSsoWaiting();
  EXPECT_FALSE(child<QWidget>(&view, "ssoWaiting")->isVisible());
}

TEST(SsoPanel, TabRequestOpensFeishuOnTheTeamTab) {
  World w;
  LoginView view(w.context());
  view.show();
  EXPECT_EQ(view.edition(), LoginEdition::personal);
  EXPECT_FALSE(view.ssoPlatform());
  w.sso.requestTab();
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::feishu);
  EXPECT_EQ(view.edition(), LoginEdition::team);
  // The counter stays above 0: every later login screen opens the panel.
  LoginView later(w.context());
  later.show();
  // Unlike the first view, this one opens the panel without any new request, from the count it
  // finds on appearing.
  EXPECT_EQ(later.ssoPlatform(), SsoPlatform::feishu);
}

TEST(SsoPanel, CancelKeepsTheTypedIdAndContinueSendsItUnchanged) {
  World w;
  LoginView view(w.context());
  view.show();
  view.selectPlatform(SsoPlatform::feishu);
  QTest::keyClicks(child<QLineEdit>(&view, "org"), QStringLiteral(" Acme "));
  // The service gets the id while it is being typed, spaces included, so it outlives the change
  // between entry and waiting.
  EXPECT_EQ(w.sso.org(), QStringLiteral(" Acme "));
  w.sso.setWaiting(true);
  w.calls.clear();
  QTest::mouseClick(child<QPushButton>(&view, "ssoCancel"), Qt::LeftButton);
  // Cancelling makes two of the three calls that leaving the panel makes: the error is not
  // cleared, as the panel stays open.
  EXPECT_EQ(w.calls, (testing::Calls{"sso.clearPending", "sso.waiting=false"}));
  EXPECT_TRUE(child<QWidget>(&view, "ssoEntry")->isVisible());
  EXPECT_EQ(child<QLineEdit>(&view, "org")->text(), QStringLiteral(" Acme "));
  w.calls.clear();
  QTest::mouseClick(child<QPushButton>(&view, "ssoContinue"), Qt::LeftButton);
  // The entry is "sso.start:" followed by the id, so the blank on either side of Acme shows that
  // nothing was trimmed.
  EXPECT_EQ(w.calls, (testing::Calls{"sso.start: Acme "}));
}

TEST(SsoPanel, EmptyIdStillContinuesAndBusyBlocksTheField) {
  World w;
  LoginView view(w.context());
  view.show();
  view.selectPlatform(SsoPlatform::feishu);
  auto* button = child<QPushButton>(&view, "ssoContinue");
  EXPECT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  // With an empty id nothing follows the colon: the request is still made, and judging the id is
  // left to the service.
  EXPECT_EQ(w.calls.back(), "sso.start:");
  // Error and busy are both set before the one signal below, so the view has to show the two
  // together.
  w.sso.error = QStringLiteral("企业标识不正确，请向管理员确认。");
  w.sso.busy = true;
  emit w.sso.changed();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("请稍候"));
  EXPECT_FALSE(child<QLineEdit>(&view, "org")->isEnabled());
  EXPECT_TRUE(child<QWidget>(&view, "ssoError")->isVisible());
}

// --- Registration

struct RegisterCase {
  const char* name;
  QString user, email, password, confirm;
  const char* error;
  // Compared only when error is null, as in LoginCase.
  std::string sentUser, sentEmail, sentPassword;
};

class RegisterValidation : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterValidation, ChecksThenSends) {
  const RegisterCase& c = GetParam();
  World w;
  RegisterView sheet(w.api);
  sheet.show();
  child<QLineEdit>(&sheet, "userName")->setText(c.user);
  child<QLineEdit>(&sheet, "email")->setText(c.email);
  child<QLineEdit>(&sheet, "password")->setText(c.password);
  child<QLineEdit>(&sheet, "confirmPassword")->setText(c.confirm);
  // Return in the last field submits the sheet, so no click on the button is needed.
  QTest::keyClick(child<QLineEdit>(&sheet, "confirmPassword"), Qt::Key_Return);
  if (c.error) {
    // Both kinds of mistake, a missing value and two different passwords, must be caught before
    // the API is reached.
    EXPECT_TRUE(w.api.registrations.empty());
    EXPECT_EQ(sheet.errorMessage(), QString::fromUtf8(c.error));
  } else {
    ASSERT_EQ(w.api.registrations.size(), 1u);
    const auto& r = w.api.registrations[0];
    EXPECT_EQ(r.username, c.sentUser);
    EXPECT_EQ(r.email, c.sentEmail);
    EXPECT_EQ(r.password, c.sentPassword);
    EXPECT_EQ(r.recommendCode, "");
    EXPECT_EQ(r.maxRetries, 3);
    auto* button = child<QPushButton>(&sheet, "registerButton");
    EXPECT_EQ(button->text(), QStringLiteral("注册中"));
    // The completion is never run here, so the sheet stays busy.
    EXPECT_FALSE(button->isEnabled());
  }
}

// The passwords are compared as typed: "secret" and "secret " differ, and so do "Secret" and
// "secret". The last row shows what is trimmed on sending: the user name "   " counts as filled
// and goes out as "", "\t e@x " goes out as "e@x", and " pw " keeps its spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterValidation,
    ::testing::Values(
        RegisterCase{"noEmail", "u", "", "p", "p", "请填写完整的注册信息。", "", "", ""},
        RegisterCase{"noUser", "", "e@x", "p", "p", "请填写完整的注册信息。", "", "", ""},
        RegisterCase{"noPassword", "u", "e@x", "", "", "请填写完整的注册信息。", "", "", ""},
        RegisterCase{"caseDiffers", "u", "e@x", "Secret", "secret", "两次输入的密码不一致。", "", "", ""},
        RegisterCase{"trailingSpace", "u", "e@x", "secret", "secret ", "两次输入的密码不一致。", "", "", ""},
        RegisterCase{"spacesUser", "   ", "\t e@x ", " pw ", " pw ", nullptr, "", "e@x", " pw "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Registration, FailureKeepsTheFormAndLogs) {
  World w;
  RegisterView sheet(w.api);
  sheet.show();
  child<QLineEdit>(&sheet, "userName")->setText(QStringLiteral("u"));
  child<QLineEdit>(&sheet, "email")->setText(QStringLiteral("e@x"));
  child<QLineEdit>(&sheet, "password")->setText(QStringLiteral("p"));
  child<QLineEdit>(&sheet, "confirmPassword")->setText(QStringLiteral("p"));
  sheet.submit();
  w.api.registrations[0].completion(api::errors::apiError(20001, "邮箱已注册"));
  runQueued();
  // The service's own words go to the log, while the sheet shows a general sentence.
  EXPECT_EQ(sheet.errorMessage(), QStringLiteral("注册失败，请稍后重试。"));
  EXPECT_TRUE(lastLogIs(QStringLiteral("注册失败：邮箱已注册")));
  EXPECT_EQ(child<QLineEdit>(&sheet, "email")->text(), QStringLiteral("e@x"));
  auto* button = child<QPushButton>(&sheet, "registerButton");
  EXPECT_EQ(button->text(), QStringLiteral("注册"));
  EXPECT_TRUE(button->isEnabled());
  // A new submit clears the message first.
  sheet.submit();
  // The second request is still open, so the message was cleared by submitting and not by an
  // answer.
  EXPECT_FALSE(sheet.errorMessage());
}

TEST(Registration, SuccessShowsWhatTheAccountComesWith) {
  World w;
  RegisterView sheet(w.api);
  sheet.show();
  child<QLineEdit>(&sheet, "userName")->setText(QStringLiteral("u"));
  child<QLineEdit>(&sheet, "email")->setText(QStringLiteral("e@x"));
  child<QLineEdit>(&sheet, "password")->setText(QStringLiteral("p"));
  child<QLineEdit>(&sheet, "confirmPassword")->setText(QStringLiteral("p"));
  sheet.submit();
  w.api.registrations[0].completion(api::Done{});
  runQueued();
  EXPECT_TRUE(sheet.isDone());
  EXPECT_TRUE(child<QWidget>(&sheet, "registerDone")->isVisible());
  // The form gives way to the success page instead of staying underneath it.
  EXPECT_FALSE(child<QLineEdit>(&sheet, "email")->isVisible());
  QTest::mouseClick(child<QPushButton>(&sheet, "goLogin"), Qt::LeftButton);
  EXPECT_FALSE(sheet.isVisible());
}

TEST(Registration, ClosedSheetStillLogsALateFailure) {
  World w;
  // Made with new, so that the test can destroy it while its request is still in flight.
  auto* sheet = new RegisterView(w.api);
  sheet->show();
  child<QLineEdit>(sheet, "userName")->setText(QStringLiteral("u"));
  child<QLineEdit>(sheet, "email")->setText(QStringLiteral("e@x"));
  child<QLineEdit>(sheet, "password")->setText(QStringLiteral("p"));
  child<QLineEdit>(sheet, "confirmPassword")->setText(QStringLiteral("p"));
  sheet->submit();
  // Copied out first, as the API may answer long after the sheet has gone.
  auto completion = w.api.registrations[0].completion;
  delete sheet;
  // Must not touch the deleted sheet, but the failure still has to reach the log. It is read by
  // lastLogIs, which runs the queue first.
  completion(api::errors::apiError(1, "late"));
  EXPECT_TRUE(lastLogIs(QStringLiteral("注册失败：late")));
}

TEST(LoginScreen, RegisterLinkOpensANewSheetEachTime) {
  World w;
  LoginView view(w.context());
  view.show();
  QTest::mouseClick(child<QPushButton>(&view, "registerLink"), Qt::LeftButton);
  RegisterView* first = view.registerSheet();
  ASSERT_NE(first, nullptr);
  child<QLineEdit>(first, "email")->setText(QStringLiteral("typed"));
  first->reject();
  // The view lets go of a closed sheet only through the queue, so registerSheet() is asked
  // afterwards.
  runQueued();
  EXPECT_EQ(view.registerSheet(), nullptr);
  view.showRegister();
  ASSERT_NE(view.registerSheet(), nullptr);
  // The typed email is gone because a new sheet was built; the first one was not shown again.
  EXPECT_TRUE(child<QLineEdit>(view.registerSheet(), "email")->text().isEmpty());
}

}  // namespace
}  // namespace veltrune::screens
