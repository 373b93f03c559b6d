// The PIN in force, the save rules and their texts, and the permission checks, over fakes.

#include "tests/RemoteDesktopService/ServiceFixture.h"

namespace veltrune::rd::test {
namespace {

const QString kMustBeSix = QStringLiteral("PIN 必须是 6 位数字。");

struct SaveCase {
  const char* name;
  QString typed;
  std::optional<QString> saved;  // none: refused with "PIN 必须是 6 位数字。"
};

class SaveTest : public ServiceFixture, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveTest, SaveFixedPin) {
  const SaveCase& c = GetParam();
  settings_->setRemoteDesktopPinFixed(true);
  auto& service = make();
  service.attach(&network_, &login_);
  const QString before = service.pin();
  service.setPin(c.typed);
  service.saveFixedPin();
  if (c.saved) {
    EXPECT_EQ(service.errorMessage(), std::nullopt);
    EXPECT_EQ(service.pin(), *c.saved);
    EXPECT_EQ(settings_->remoteDesktopPin(), *c.saved);
    EXPECT_EQ(keychain_.read("RemoteDesktopFixedPin"), c.saved->toStdString());
    EXPECT_TRUE(service.hasValidFixedPin());
  } else {
    EXPECT_EQ(service.errorMessage(), kMustBeSix);
    EXPECT_EQ(service.pin(), c.typed);  // the field keeps what was typed
    EXPECT_EQ(settings_->remoteDesktopPin(), QString());
    EXPECT_FALSE(keychain_.read("RemoteDesktopFixedPin").has_value());
  }
  (void)before;
}

INSTANTIATE_TEST_SUITE_P(
    Pins, SaveTest,
    ::testing::Values(SaveCase{"SixDigits", QStringLiteral("012345"), QStringLiteral("012345")},
                      SaveCase{"SpacesAndTabsTrimmed", QStringLiteral(" \t654321 \t "), QStringLiteral("654321")},
                      SaveCase{"FiveDigits", QStringLiteral("12345"), std::nullopt},
                      SaveCase{"SevenDigits", QStringLiteral("1234567"), std::nullopt},
                      SaveCase{"ALetter", QStringLiteral("12345a"), std::nullopt},
                      SaveCase{"FullWidthDigits", QStringLiteral("１２３４５６"), std::nullopt},
                      SaveCase{"TrailingLineBreak", QStringLiteral("123456\n"), std::nullopt},
                      SaveCase{"Empty", QString(), std::nullopt},
                      SaveCase{"InnerSpace", QStringLiteral("123 456"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, TheFirstPinIsTheSessionPinAndStaysAcrossStarts) {
  settings_->setRemoteDesktopOverlayOnly(false);
  auto& service = make();
  const QString session = service.pin();
  EXPECT_EQ(session, QStringLiteral("100001"));
  settings_->setRemoteDesktopEnabled(true);
  service.attach(&network_, &login_);
  EXPECT_EQ(lastHost()->settings.pin, session.toStdString());
  service.requestRestart();
  lastHost()->completeStop();
  runQueued();
  service.coordinate();
  ASSERT_EQ(made(), 2u);
  EXPECT_EQ(lastHost()->settings.pin, session.toStdString());
  EXPECT_EQ(pinDraws_, 1);
}

TEST_F(ServiceFixture, AnUnsavedEditReturnsToThePinInForceAtTheNextStart) {
  settings_->setRemoteDesktopOverlayOnly(false);
  settings_->setRemoteDesktopPinFixed(true);
  auto& service = make();
  service.setPin(QStringLiteral("999"));
  settings_->setRemoteDesktopEnabled(true);
  service.attach(&network_, &login_);
  EXPECT_EQ(service.pin(), QStringLiteral("100001"));
  EXPECT_EQ(lastHost()->settings.pin, "100001");
}

TEST_F(ServiceFixture, ASavedPinIsUsedAndSurvivesANewService) {
  settings_->setRemoteDesktopOverlayOnly(false);
  settings_->setRemoteDesktopPinFixed(true);
  {
    auto& service = make();
    service.setPin(QStringLiteral("246810"));
    service.saveFixedPin();
  }
  // A new run: new settings over the same keychain, a new service with a new session PIN.
  service_.reset();
  settings_ = std::make_unique<AppSettings>(*store_, keychain_);
  settings_->setRemoteDesktopEnabled(true);
  auto& service = make();
  EXPECT_EQ(service.pin(), QStringLiteral("246810"));
  service.attach(&network_, &login_);
  EXPECT_EQ(lastHost()->settings.pin, "246810");
}

TEST_F(ServiceFixture, SavingRequestsARestartSoTheHostTakesTheNewPin) {
  settings_->setRemoteDesktopOverlayOnly(false);
  settings_->setRemoteDesktopPinFixed(true);
  auto& service = make();
  service.attach(&network_, &login_);
  service.setPin(QStringLiteral("135790"));
  service.saveFixedPin();
  EXPECT_FALSE(service.restartRequested());  // consumed by the step it ran
  settings_->setRemoteDesktopEnabled(true);
  service.coordinate();
  EXPECT_EQ(lastHost()->settings.pin, "135790");
}

TEST_F(ServiceFixture, SavingWhileTheHostRunsPutsThePinInForceBack) {
  settings_->setRemoteDesktopPinFixed(true);
  auto& service = running(false);
  const QString inForce = service.pin();
  service.setPin(QStringLiteral("111111"));
  service.saveFixedPin();
  EXPECT_EQ(service.errorMessage(), QStringLiteral("远程桌面正在运行，停止后才能更改 PIN。"));
  EXPECT_EQ(service.pin(), inForce);
  EXPECT_EQ(settings_->remoteDesktopPin(), QString());
  // A refused format is reported first, even while running.
  service.setPin(QStringLiteral("11111"));
  service.saveFixedPin();
  EXPECT_EQ(service.errorMessage(), kMustBeSix);
}

TEST_F(ServiceFixture, RegenerateRules) {
  auto& service = make();
  const QString first = service.pin();
  settings_->setRemoteDesktopEnabled(true);
  service.regeneratePin();
  EXPECT_EQ(service.errorMessage(), QStringLiteral("远程桌面正在运行，停止后才能更换 PIN。"));
  EXPECT_EQ(service.pin(), first);

  settings_->setRemoteDesktopEnabled(false);
  // A valid saved PIN while the fixed switch is off (carried over from older storage).
  settings_->setRemoteDesktopPin(QStringLiteral("202020"));
  service.regeneratePin();
  EXPECT_EQ(service.errorMessage(), QStringLiteral("当前使用固定 PIN，取消固定后才能随机更换。"));
  EXPECT_EQ(service.currentPin(), QStringLiteral("202020"));

  settings_->setRemoteDesktopPin(QString());
  service.regeneratePin();
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  EXPECT_EQ(service.pin(), QStringLiteral("100002"));
  EXPECT_EQ(service.currentPin(), QStringLiteral("100002"));
}

TEST_F(ServiceFixture, TheFixedSwitchDeletesTheSavedPinAndShowsANewOne) {
  settings_->setRemoteDesktopPinFixed(true);
  auto& service = make();
  service.setPin(QStringLiteral("303030"));
  service.saveFixedPin();
  ASSERT_TRUE(keychain_.read("RemoteDesktopFixedPin").has_value());

  service.setPinFixed(false);
  EXPECT_FALSE(keychain_.read("RemoteDesktopFixedPin").has_value());
  EXPECT_EQ(service.pin(), QStringLiteral("100002"));
  // On again without saving: the session PIN, not the deleted one.
  service.setPinFixed(true);
  EXPECT_EQ(service.pin(), QStringLiteral("100002"));
  EXPECT_EQ(service.errorMessage(), std::nullopt);
}

TEST_F(ServiceFixture, CopyPutsThePublishedPin) {
  auto& service = make();
  service.setPin(QStringLiteral("12 34"));
  service.copyPin();
  ASSERT_EQ(copied_.size(), 1u);
  EXPECT_EQ(copied_[0], QStringLiteral("12 34"));
}

// ---- permissions -----------------------------------------------------------------------------

// Each session as the service tells it: the rows, what is missing and what to do, whether looking
// again could help, and what a viewer gets while the host listens. The input row stays as found
// while a page watches it: outside X11 nothing is asked of any server.
TEST_F(ServiceFixture, EachSessionSaysWhatIsMissingAndWhatAViewerGets) {
  for (const SessionCase& c : sessionCases()) {
    SCOPED_TRACE(c.name);
    permissions_->found = c.found;
    auto& service = running(false);
    EXPECT_EQ(service.hasScreenPermission(), c.screen);
    EXPECT_EQ(service.hasInputPermission(), c.input);
    EXPECT_EQ(service.screenPermissionState(), c.screenState);
    EXPECT_EQ(service.inputPermissionState(), c.inputState);
    EXPECT_EQ(service.permissionWarning(), c.warning);
    EXPECT_EQ(service.canRecheck(), c.recheck);
    EXPECT_EQ(service.recheckNote(), std::nullopt);

    ASSERT_TRUE(service.hasServer());
    lastHost()->report(HostStatus::Kind::listening);
    EXPECT_EQ(service.statusText(), c.caption);
    EXPECT_EQ(service.statusDetail(), c.detail);
    // Whoever connects is named, whatever the session.
    lastHost()->onClientsChange({{"1", "老王的电脑", "10.8.0.7:50001"}});
    EXPECT_EQ(service.statusText(), QStringLiteral("正在被远程控制"));

    const int asked = permissions_->inputChecks;
    service.setPermissionsWatched(true);
    EXPECT_EQ(service.hasInputPermission(), c.input);
    EXPECT_EQ(permissions_->inputChecks > asked, c.found.session == Session::x11);
    service.setPermissionsWatched(false);
    service_.reset();
  }
}

// "重新检测" looks at the display afresh, logs what it found, and says so when nothing changed.
TEST_F(ServiceFixture, RecheckLooksAgainAndSaysWhatItFound) {
  permissions_->found = unreachableDisplay();
  auto& service = make();
  EXPECT_EQ(permissions_->checks.load(), 1);
  ASSERT_TRUE(service.canRecheck());
  int changes = 0;
  QObject::connect(&service, &RemoteDesktopService::changed, [&] { ++changes; });

  recheck(service);
  EXPECT_EQ(permissions_->checks.load(), 2);
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(service.recheckNote().has_value());
  EXPECT_TRUE(service.recheckNote()->startsWith(QStringLiteral("已重新检测（")));
  EXPECT_TRUE(service.recheckNote()->endsWith(QStringLiteral("），结果没有变化。")));
  EXPECT_EQ(service.recheckNote()->size(), QStringLiteral("已重新检测（00:00:00），结果没有变化。").size());
  EXPECT_TRUE(logged(QStringLiteral("远程桌面重新检测：连不上 X 显示 :0，对方连进来会被拒绝。"
                                    "请在登录的 X11 桌面里打开本程序，或等显示恢复后点「重新检测」。")));

  // The server answers now, without XTEST: the picture works, control does not.
  permissions_->found = noXTest();
  recheck(service);
  EXPECT_EQ(service.recheckNote(), std::nullopt);
  EXPECT_TRUE(service.hasScreenPermission());
  EXPECT_FALSE(service.hasInputPermission());
  EXPECT_EQ(service.inputPermissionState(), QStringLiteral("缺少 XTEST"));
  EXPECT_TRUE(service.canRecheck());

  permissions_->found = x11Session();
  recheck(service);
  EXPECT_TRUE(service.hasInputPermission());
  EXPECT_EQ(service.permissionWarning(), std::nullopt);
  EXPECT_FALSE(service.canRecheck());
  EXPECT_TRUE(logged(QStringLiteral("远程桌面重新检测：能共享屏幕，也能接受鼠标键盘控制。")));
  EXPECT_EQ(changes, 3);
}

// The input permission is asked again only while a page shows it, and at each start of a host;
// the screen is looked at again only on the user's demand.
TEST_F(ServiceFixture, InputPermissionIsAskedOnlyWhileAPageShowsIt) {
  permissions_->found = {Session::x11, ":0", false, false, false};
  auto deps = dependencies();
  deps.permissionInterval = 20ms;
  auto& service = make(deps);
  // Quiet periods: a check on the 20 ms period would come some ten times in one, however loaded
  // the machine.
  const auto quietFor = [](int ms) {
    processEventsFor(std::chrono::milliseconds(ms));
    return true;
  };
  permissions_->found = x11Session();
  int asked = permissions_->inputChecks;
  EXPECT_TRUE(quietFor(200));
  EXPECT_EQ(permissions_->inputChecks, asked);
  EXPECT_FALSE(service.hasInputPermission());

  service.setPermissionsWatched(true);
  EXPECT_TRUE(service.hasInputPermission());  // at once, not a period later
  permissions_->found.xtest = false;
  EXPECT_TRUE(processEventsUntil([&] { return !service.hasInputPermission(); }));
  EXPECT_FALSE(service.hasScreenPermission());
  EXPECT_EQ(permissions_->checks.load(), 1);

  service.setPermissionsWatched(false);
  asked = permissions_->inputChecks;
  EXPECT_TRUE(quietFor(200));
  EXPECT_EQ(permissions_->inputChecks, asked);

  permissions_->found.xtest = true;
  settings_->setRemoteDesktopEnabled(true);
  settings_->setRemoteDesktopOverlayOnly(false);
  service.attach(&network_, &login_);
  ASSERT_TRUE(service.hasServer());
  EXPECT_TRUE(service.hasInputPermission());
}

}  // namespace
}  // namespace veltrune::rd::test
