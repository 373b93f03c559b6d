// The remote-desktop page under Qt's offscreen platform, over the service with fake hosts
// (through the screens' port): the enable rules, the restart requests of its switches and the
// connect form.

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "App/Screens/Pages/RemoteDesktopView.h"
#include "App/Shell/ServiceAdapters.h"
#include "tests/RemoteDesktopService/ServiceFixture.h"

namespace veltrune::rd::test {
namespace {

using screens::ColorRole;
using screens::RemoteDesktopView;
using screens::TextLabel;

struct Opened {
  QString host, pin, name;
};

class PageTest : public ServiceFixture {
 protected:
  RemoteDesktopView& page() {
    if (!page_) {
      port_ = std::make_unique<screens::RemoteDesktopAdapter>(*service_);
      screens::ScreenContext context;
      context.remoteDesktop = port_.get();
      context.settings = settings_.get();
      context.openViewer = [this](const QString& h, const QString& p, const QString& n) {
        opened_.push_back({h, p, n});
      };
      page_ = std::make_unique<RemoteDesktopView>(context);
      page_->resize(640, 900);
      page_->show();
    }
    return *page_;
  }
  // The page's widget of that name; a missing one fails the test here, not the whole run.
  template <class T>
  T* find(const char* name) {
    auto* widget = page().findChild<T*>(QString::fromLatin1(name));
    if (!widget) throw std::runtime_error(std::string("no ") + name + " on the page");
    return widget;
  }
  bool shown(const char* name) { return find<QWidget>(name)->isVisibleTo(&page()); }
  QString text(const char* name) {
    if (auto* label = page().findChild<TextLabel*>(QString::fromLatin1(name))) return label->text();
    return find<QLabel>(name)->text();
  }

  void TearDown() override {
    page_.reset();
    port_.reset();
  }

  std::unique_ptr<screens::RemoteDesktopAdapter> port_;
  std::unique_ptr<RemoteDesktopView> page_;
  std::vector<Opened> opened_;
};

TEST_F(PageTest, WithTheHostOnThePinCannotBeChanged) {
  settings_->setRemoteDesktopOverlayOnly(false);
  auto& service = running(false);
  (void)service;
  EXPECT_TRUE(find<QAbstractButton>("hostSwitch")->isChecked());
  EXPECT_FALSE(find<QPushButton>("regeneratePinButton")->isEnabled());
  EXPECT_FALSE(find<QCheckBox>("fixedPinToggle")->isEnabled());
  EXPECT_FALSE(find<QLineEdit>("pinField")->isEnabled());
  EXPECT_TRUE(find<QPushButton>("copyPinButton")->isEnabled());
  EXPECT_FALSE(shown("savePinButton"));
  QTest::mouseClick(find<QPushButton>("copyPinButton"), Qt::LeftButton);
  ASSERT_EQ(copied_.size(), 1u);
  EXPECT_EQ(copied_[0], service.pin());
}

TEST_F(PageTest, FixedPinOnEnablesTheFieldAndSaveThenOffDrawsANewPin) {
  auto& service = make();
  service.attach(&network_, &login_);
  auto* field = find<QLineEdit>("pinField");
  const QString before = field->text();
  EXPECT_EQ(before, service.pin());
  EXPECT_FALSE(field->isEnabled());
  EXPECT_TRUE(shown("regeneratePinButton"));
  EXPECT_TRUE(find<QPushButton>("regeneratePinButton")->isEnabled());

  find<QCheckBox>("fixedPinToggle")->click();
  EXPECT_TRUE(settings_->remoteDesktopPinFixed());
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(shown("savePinButton"));
  EXPECT_FALSE(shown("regeneratePinButton"));
  EXPECT_EQ(field->text(), before);

  // A refused PIN shows in the red line; six digits clear it and are stored.
  field->selectAll();
  QTest::keyClicks(field, QStringLiteral("12ab56"));
  EXPECT_EQ(service.pin(), QStringLiteral("12ab56"));
  QTest::mouseClick(find<QPushButton>("savePinButton"), Qt::LeftButton);
  EXPECT_TRUE(shown("errorRow"));
  EXPECT_EQ(text("errorText"), QStringLiteral("PIN 必须是 6 位数字。"));
  field->selectAll();
  QTest::keyClicks(field, QStringLiteral("654321"));
  QTest::mouseClick(find<QPushButton>("savePinButton"), Qt::LeftButton);
  EXPECT_FALSE(shown("errorRow"));
  EXPECT_EQ(settings_->remoteDesktopPin(), QStringLiteral("654321"));

  find<QCheckBox>("fixedPinToggle")->click();
  EXPECT_FALSE(settings_->remoteDesktopPinFixed());
  EXPECT_EQ(settings_->remoteDesktopPin(), QString());
  EXPECT_NE(field->text(), QStringLiteral("654321"));
  EXPECT_EQ(field->text(), service.pin());
  EXPECT_FALSE(field->isEnabled());
}

TEST_F(PageTest, SwitchesRequestARestartOnlyWhileShown) {
  settings_->setRemoteDesktopOverlayOnly(false);
  auto& service = make();
  service.attach(&network_, &login_);
  page();  // first shown: no step of its own
  EXPECT_EQ(made(), 0u);

  // Switching on takes effect at once, in the same turn of the event loop.
  find<QAbstractButton>("hostSwitch")->click();
  EXPECT_TRUE(settings_->remoteDesktopEnabled());
  ASSERT_EQ(made(), 1u);
  lastHost()->report(HostStatus::Kind::listening);
  EXPECT_EQ(text("statusCaption"), QStringLiteral("正在等待连接"));
  EXPECT_EQ(text("statusDetail"), QStringLiteral("监听本机所有网卡的 47801 端口，等对方连进来。"));
  EXPECT_EQ(text("addressValue"), QStringLiteral("本机所有网卡"));

  // Overlay-only with the network up: the request rebinds the host from all interfaces.
  network_.set(true, QStringLiteral("10.8.0.2"));
  EXPECT_EQ(text("addressValue"), QStringLiteral("本机所有网卡"));  // overlay-only still off
  find<QCheckBox>("overlayOnlyToggle")->click();
  EXPECT_TRUE(settings_->remoteDesktopOverlayOnly());
  EXPECT_EQ(lastHost()->stops, 1);
  EXPECT_EQ(text("statusCaption"), QStringLiteral("正在重启"));
  EXPECT_EQ(text("addressValue"), QStringLiteral("10.8.0.2"));
  EXPECT_EQ(page().statusRole(), ColorRole::orange);
  EXPECT_TRUE(service.hasStoppingServer());

  // Once the old host has let go of its port, the new one starts on the overlay address.
  lastHost()->completeStop();
  runQueued();
  ASSERT_EQ(made(), 2u);
  EXPECT_EQ(service.boundAddress(), QStringLiteral("10.8.0.2"));

  // While the page is hidden a change asks for no restart: the service's own step keeps the
  // listening host (leaving overlay-only compares no address).
  page().hide();
  settings_->setRemoteDesktopOverlayOnly(false);
  runQueued();
  EXPECT_EQ(made(), 2u);
  EXPECT_EQ(lastHost()->stops, 0);
}

TEST_F(PageTest, StatusDotAndCaptionFollowTheHost) {
  auto& service = running(false);
  lastHost()->report(HostStatus::Kind::starting);
  EXPECT_EQ(text("statusCaption"), QStringLiteral("正在启动"));
  EXPECT_FALSE(shown("statusDetail"));
  EXPECT_EQ(page().statusRole(), ColorRole::orange);
  lastHost()->report(HostStatus::Kind::listening);
  lastHost()->onClientsChange({{"1", "老王的电脑", "10.8.0.7:50001"}, {"2", "ubuntu", "10.8.0.8:50002"}});
  EXPECT_EQ(page().statusRole(), ColorRole::green);
  EXPECT_EQ(text("statusCaption"), QStringLiteral("正在被远程控制"));
  EXPECT_EQ(text("statusDetail"), QStringLiteral("老王的电脑（10.8.0.7:50001）、ubuntu（10.8.0.8:50002）"));
  lastHost()->report(HostStatus::Kind::failed, "采集屏幕失败：capture: cannot connect to the X display");
  EXPECT_EQ(page().statusRole(), ColorRole::red);
  EXPECT_TRUE(shown("errorRow"));
  settings_->setRemoteDesktopEnabled(false);
  service.coordinate();
  EXPECT_EQ(text("statusCaption"), QStringLiteral("未开启"));
  EXPECT_EQ(page().statusRole(), ColorRole::secondary);
}

// The page in each session: the rows say what works and what is missing, the sentence says what
// to do, "重新检测" is there only where a new look could find something else, and the status does
// not call the host ready when nobody could see the screen.
TEST_F(PageTest, EachSessionAsThePageShowsIt) {
  for (const SessionCase& c : sessionCases()) {
    SCOPED_TRACE(c.name);
    permissions_->found = c.found;
    const std::size_t hostsBefore = made();
    running(false);
    ASSERT_EQ(made(), hostsBefore + 1) << "this row's service made no host";
    lastHost()->report(HostStatus::Kind::listening);
    EXPECT_EQ(text("screenPermissionState"), c.screenState);
    EXPECT_EQ(text("inputPermissionState"), c.inputState);
    const auto symbol = [this](const char* row) {
      return find<QWidget>(row)->findChild<screens::SymbolView*>()->symbolName();
    };
    EXPECT_EQ(symbol("screenPermissionRow"),
              c.screen ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(symbol("inputPermissionRow"),
              c.input ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(shown("permissionWarningRow"), c.warning.has_value());
    EXPECT_EQ(text("permissionWarning"), c.warning.value_or(QString()));
    EXPECT_EQ(shown("recheckButton"), c.recheck);
    EXPECT_FALSE(shown("recheckNote"));
    EXPECT_EQ(text("statusCaption"), c.caption);
    EXPECT_EQ(text("statusDetail"), c.detail);
    EXPECT_EQ(page().statusRole(), c.screen ? ColorRole::green : ColorRole::orange);

    // No Mac names on the page: nothing is granted on Linux.
    for (TextLabel* label : page().findChildren<TextLabel*>()) {
      EXPECT_FALSE(label->text().contains(QStringLiteral("授权"))) << label->text().toStdString();
      EXPECT_FALSE(label->text().contains(QStringLiteral("辅助功能"))) << label->text().toStdString();
    }

    // The button looks again; a look that finds the same says so under the sentence.
    if (c.recheck) {
      const int checks = permissions_->checks;
      QTest::mouseClick(find<QPushButton>("recheckButton"), Qt::LeftButton);
      settle(*service_);
      EXPECT_EQ(permissions_->checks.load(), checks + 1);
      EXPECT_TRUE(shown("recheckNote"));
      EXPECT_TRUE(text("recheckNote").endsWith(QStringLiteral("），结果没有变化。")));
    }
    page_.reset();
    port_.reset();
    service_.reset();
  }
}

// A look that finds the display working now turns the page to the ready state at once.
TEST_F(PageTest, ARecheckThatFindsTheDisplayClearsTheWarning) {
  permissions_->found = unreachableDisplay();
  running(false);
  lastHost()->report(HostStatus::Kind::listening);
  EXPECT_EQ(text("statusCaption"), QStringLiteral("无法共享屏幕"));
  permissions_->found = x11Session();
  QTest::mouseClick(find<QPushButton>("recheckButton"), Qt::LeftButton);
  settle(*service_);
  EXPECT_FALSE(shown("permissionWarningRow"));
  EXPECT_FALSE(shown("recheckNote"));
  EXPECT_EQ(text("screenPermissionState"), QStringLiteral("可用"));
  EXPECT_EQ(text("inputPermissionState"), QStringLiteral("可用"));
  EXPECT_EQ(text("statusCaption"), QStringLiteral("正在等待连接"));
  EXPECT_EQ(page().statusRole(), ColorRole::green);
}

// A change of the input answer while the page is on screen reaches its row; once the page is
// hidden the service asks nothing more.
TEST_F(PageTest, TheInputRowFollowsAChangeOnlyWhileThePageIsShown) {
  permissions_->found = noXTest();
  auto deps = dependencies();
  deps.permissionInterval = 20ms;
  make(deps);
  EXPECT_EQ(text("inputPermissionState"), QStringLiteral("缺少 XTEST"));
  permissions_->found.xtest = true;
  EXPECT_TRUE(processEventsUntil([&] { return text("inputPermissionState") == QStringLiteral("可用"); }));

  page().hide();
  EXPECT_FALSE(service_->permissionsWatched());
  page().show();
  EXPECT_TRUE(service_->permissionsWatched());
}

TEST_F(PageTest, ConnectFormEnableRulesAndWhatTheViewerGets) {
  make();
  auto* address = find<QLineEdit>("peerAddressField");
  auto* pin = find<QLineEdit>("peerPinField");
  auto* button = find<QPushButton>("connectButton");
  EXPECT_EQ(address->placeholderText(), QStringLiteral("对端组网地址"));
  EXPECT_EQ(pin->placeholderText(), QStringLiteral("PIN"));
  EXPECT_FALSE(button->isEnabled());
  QTest::keyClicks(address, QStringLiteral("  "));
  EXPECT_FALSE(button->isEnabled());
  QTest::keyClicks(pin, QStringLiteral("1"));
  EXPECT_TRUE(button->isEnabled());  // only spaces still count as typed
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].host, QString());
  EXPECT_EQ(opened_[0].name, QStringLiteral("  "));

  address->clear();
  pin->clear();
  // A tab key would move the focus: typed texts with tabs arrive by paste.
  address->setText(QStringLiteral("\t10.8.0.7 "));
  pin->setText(QStringLiteral(" 012345\t"));
  QTest::keyClick(pin, Qt::Key_Return);  // the default action
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1].host, QStringLiteral("10.8.0.7"));
  EXPECT_EQ(opened_[1].pin, QStringLiteral("012345"));
  EXPECT_EQ(opened_[1].name, QStringLiteral("\t10.8.0.7 "));
  EXPECT_EQ(address->text(), QStringLiteral("\t10.8.0.7 "));  // the form keeps its texts

  pin->clear();
  QTest::keyClick(address, Qt::Key_Return);
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(PageTest, AddressRowWaitsForTheNetworkInOverlayMode) {
  auto& service = make();
  service.attach(&network_, &login_);
  EXPECT_EQ(text("addressValue"), QStringLiteral("连上组网后显示"));
  network_.set(true, QStringLiteral("10.8.0.3"));
  EXPECT_EQ(text("addressValue"), QStringLiteral("10.8.0.3"));
}

}  // namespace
}  // namespace veltrune::rd::test
