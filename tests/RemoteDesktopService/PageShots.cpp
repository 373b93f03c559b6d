// Screenshots of the remote-desktop page in its main states, light and dark, for looking at:
// RemoteDesktopPageShots <folder> writes remote-desktop-<state>-<light|dark>.png there. Run on a
// display (tests/AppShell/with-xvfb.sh gives it a private Xvfb with the xcb platform).

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

#include "App/Core/AppSettings.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "App/Screens/Pages/RemoteDesktopView.h"
#include "Platform/Keychain/FakeKeychain.h"

using namespace veltrune;
using namespace veltrune::rd;

namespace {

class ShotHost final : public HostHandle {
 public:
  void start() override {}
  void stop(std::function<void()>) override {}
};

class ShotNetwork final : public HostNetworkState {
 public:
  bool isConnected() const override { return up; }
  std::optional<QString> overlayAddress() const override { return address; }
  bool up = false;
  std::optional<QString> address;
};

class ShotLogin final : public HostLoginState {
 public:
  bool isLoggedIn() const override { return true; }
};

class ShotPermissions final : public HostPermissions {
 public:
  bool screenPermission() override { return screen; }
  bool requestScreenPermission() override { return screen; }
  bool inputPermission() override { return input; }
  void promptInputPermission() override {}
  void openPrivacyPane(const QString&) override {}
  void relaunch() override {}
  bool screen = true;
  bool input = true;
};

QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
  p.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
  p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
  p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
  p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x98));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  return p;
}

struct Scene {
  QTemporaryDir dir;
  std::unique_ptr<QSettings> store;
  keychain::FakeKeychain keychain;
  std::unique_ptr<AppSettings> settings;
  std::shared_ptr<ShotPermissions> permissions = std::make_shared<ShotPermissions>();
  ShotNetwork network;
  ShotLogin login;
  std::vector<HostHandle*> hosts;
  std::unique_ptr<RemoteDesktopService> service;

  Scene() {
    store = std::make_unique<QSettings>(dir.filePath(QStringLiteral("v.ini")), QSettings::IniFormat);
    settings = std::make_unique<AppSettings>(*store, keychain);
  }
  void make() {
    RemoteDesktopService::Dependencies d;
    d.makeHost = [this](const HostSettings&) {
      auto host = std::make_unique<ShotHost>();
      hosts.push_back(host.get());
      return host;
    };
    d.permissions = permissions;
    d.notify = [](const QString&, const QString&) {};
    d.log = [](LogEntry::Level, const QString&) {};
    d.copyText = [](const QString&) {};
    d.randomPin = [] { return std::string("038271"); };
    d.coordinationInterval = std::chrono::hours(1);
    d.permissionInterval = std::chrono::hours(1);
    service = std::make_unique<RemoteDesktopService>(*settings, d);
    service->attach(&network, &login);
  }
  void report(HostStatus::Kind kind, const std::string& text = {}) {
    HostStatus s;
    s.kind = kind;
    s.text = text;
    hosts.back()->onStatusChange(s);
  }
};

bool shoot(const QString& folder, const QString& name, const std::function<void(Scene&)>& setUp, bool dark,
           int width = 640, int height = 820) {
  Scene scene;
  setUp(scene);
  QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
  RemoteDesktopView page(*scene.service, *scene.settings, &scene.network, [](auto&, auto&, auto&) {});
  page.resize(width, height);
  page.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const QString path = QDir(folder).filePath(QStringLiteral("remote-desktop-%1-%2.png").arg(name, dark ? "dark" : "light"));
  const bool ok = page.grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(13);
  QApplication::setFont(font);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(folder);

  const std::vector<std::pair<QString, std::function<void(Scene&)>>> scenes = {
      {QStringLiteral("off"), [](Scene& s) { s.make(); }},
      {QStringLiteral("waiting-for-network"),
       [](Scene& s) {
         s.settings->setRemoteDesktopEnabled(true);
         s.make();
       }},
      {QStringLiteral("listening"),
       [](Scene& s) {
         s.settings->setRemoteDesktopEnabled(true);
         s.network.up = true;
         s.network.address = QStringLiteral("10.147.20.31");
         s.make();
         s.report(HostStatus::Kind::listening);
       }},
      {QStringLiteral("controlled"),
       [](Scene& s) {
         s.settings->setRemoteDesktopEnabled(true);
         s.settings->setRemoteDesktopOverlayOnly(false);
         s.permissions->input = false;
         s.make();
         s.report(HostStatus::Kind::listening);
         s.hosts.back()->onClientsChange({{"1", "老王的 MacBook Pro", "10.147.20.7:50312"},
                                          {"2", "ubuntu-desktop", "10.147.20.9:41022"}});
       }},
      {QStringLiteral("failed"),
       [](Scene& s) {
         s.settings->setRemoteDesktopEnabled(true);
         s.settings->setRemoteDesktopOverlayOnly(false);
         s.permissions->screen = false;
         s.permissions->input = false;
         s.make();
         s.report(HostStatus::Kind::failed, "采集屏幕失败：capture: this is a Wayland session; screen sharing needs an X11 session");
       }},
      {QStringLiteral("fixed-pin-error"),
       [](Scene& s) {
         s.settings->setRemoteDesktopPinFixed(true);
         s.make();
         s.service->setPin(QStringLiteral("12345"));
         s.service->saveFixedPin();
       }},
  };
  bool ok = true;
  for (const auto& [name, setUp] : scenes) {
    ok = shoot(folder, name, setUp, false) && ok;
    ok = shoot(folder, name, setUp, true) && ok;
  }
  // A narrow window: long texts wrap instead of being cut.
  ok = shoot(folder, QStringLiteral("failed-narrow"), scenes[4].second, false, 460, 900) && ok;
  return ok ? 0 : 1;
}
