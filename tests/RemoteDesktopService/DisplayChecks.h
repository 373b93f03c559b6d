#pragma once
// The sessions a host may find itself in, as one look at the display reports them, and the
// permissions fake that reports one of them.

#include <QString>

#include <atomic>
#include <optional>
#include <vector>

#include "App/RemoteDesktop/HostPermissions.h"

namespace veltrune::rd::test {

using Session = DisplayCheck::Session;

// An X11 session with everything the host uses.
inline DisplayCheck x11Session() { return {Session::x11, ":0", true, true, true}; }
// XWayland's server has XTEST, but its events reach only X clients: it counts for nothing.
inline DisplayCheck waylandSession() { return {Session::wayland, ":0", false, false, true}; }
inline DisplayCheck noSharedMemory() { return {Session::x11, ":0", true, false, true}; }
inline DisplayCheck noXTest() { return {Session::x11, ":0", true, true, false}; }
// A server without DAMAGE (or XFIXES, or a 24-bit screen): nothing the capture can read.
inline DisplayCheck unreadableScreen() { return {Session::x11, ":0", false, false, true}; }
inline DisplayCheck unreachableDisplay() { return {Session::none, ":0", false, false, false}; }
inline DisplayCheck noDisplayNamed() { return {Session::none, "", false, false, false}; }

// Reports `found` for every look; input as its XTEST says. The service looks on a worker thread:
// tests change `found` only while no look is under way (the service's answer has come).
class FakePermissions final : public HostPermissions {
 public:
  DisplayCheck check() override {
    ++checks;
    return found;
  }
  bool inputPermission() override {
    ++inputChecks;
    return found.xtest;
  }
  DisplayCheck found = x11Session();
  std::atomic<int> checks = 0;
  std::atomic<int> inputChecks = 0;
};

// What the service and its page say in each session, the host listening on all interfaces with
// nobody connected.
struct SessionCase {
  const char* name;
  DisplayCheck found;
  bool screen;
  bool input;
  QString screenState;
  QString inputState;
  std::optional<QString> warning;
  bool recheck;  // "重新检测" offered
  QString caption;
  QString detail;
};

inline std::vector<SessionCase> sessionCases() {
  const QString ready = QStringLiteral("正在等待连接");
  const QString refused = QStringLiteral("无法共享屏幕");
  const QString waiting = QStringLiteral("监听本机所有网卡的 47801 端口，等对方连进来。");
  const QString nobodySees = QStringLiteral("监听本机所有网卡的 47801 端口，但对方连进来会被拒绝，看不到画面。");
  const QString works = QStringLiteral("可用");
  return {
      {"x11", x11Session(), true, true, works, works, std::nullopt, false, ready, waiting},
      {"wayland", waylandSession(), false, false, QStringLiteral("Wayland 会话不支持"),
       QStringLiteral("Wayland 会话不支持"),
       QStringLiteral("这是 Wayland 会话，本程序只能在 X11 会话里共享屏幕，对方连进来会被拒绝。"
                      "请注销，在登录界面选择 X11（Xorg）会话后再打开本程序。"),
       false, refused, nobodySees},
      // Without MIT-SHM the capture reads through the X connection: viewers see the screen.
      {"no MIT-SHM", noSharedMemory(), true, true, QStringLiteral("可用（无 MIT-SHM，较慢）"), works, std::nullopt,
       false, ready, waiting},
      {"no XTEST", noXTest(), true, false, works, QStringLiteral("缺少 XTEST"),
       QStringLiteral("X 服务器没有 XTEST 扩展，对方能看到画面，但鼠标键盘控制不了。"
                      "请在 X 服务器的设置里启用 XTEST 后重新登录。"),
       true, ready, QStringLiteral("监听本机所有网卡的 47801 端口，等对方连进来。对方只能看画面，控制不了鼠标键盘。")},
      {"unreadable screen", unreadableScreen(), false, true, QStringLiteral("X 服务器不支持"), works,
       QStringLiteral("X 显示 :0 不能截屏（需要 DAMAGE、XFIXES 扩展和 24 位色），对方连进来会被拒绝。"
                      "请换用支持它们的 X 服务器后重新登录。"),
       true, refused, nobodySees},
      {"display not answering", unreachableDisplay(), false, false, QStringLiteral("连不上 X 显示"),
       QStringLiteral("连不上 X 显示"),
       QStringLiteral("连不上 X 显示 :0，对方连进来会被拒绝。请在登录的 X11 桌面里打开本程序，或等显示恢复后点「重新检测」。"), true,
       refused, nobodySees},
      {"no display named", noDisplayNamed(), false, false, QStringLiteral("没有 X 显示"), QStringLiteral("没有 X 显示"),
       QStringLiteral("没有设置 X 显示（DISPLAY），对方连进来会被拒绝。请在 X11 桌面会话里打开本程序。"), false, refused,
       nobodySees},
  };
}

}  // namespace veltrune::rd::test
