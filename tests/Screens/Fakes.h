/*
 * Stands in for the program's models behind the ports the screens use, so a screen can run in a
 * test without a tunnel, a server or a desktop. World owns one of each fake and hands out their
 * addresses in a ScreenContext; the screen then reads state that the test sets, largely through
 * public fields. Commands such as connecting leave a trace but no result: the test decides the
 * outcome, sets it and has the fake emit the port's signal. The helpers at the end build member
 * cards through the program's own code at a fixed time.
 */
#pragma once
// Fake models for the screens' tests. Every operation appends its name to one shared call log,
// so a test can check the order of calls across models.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextDocument>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Core/AppSettings.h"
#include "App/Core/DeviceIdentity.h"
#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Widgets.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "tests/Support/QtChild.h"

namespace veltrune::screens::testing {

// The child of `w` with that object name; a missing one ends the test that asked, naming it.
using ::veltrune::testing::child;

inline QString labelText(QObject* w, const char* name) { return child<TextLabel>(w, name)->text(); }

// What a widget's tooltip shows, as plain text (tooltips are given as escaped rich text, with
// zero-width places to break in long runs).
inline QString shownToolTip(const QWidget* w) {
  // Going through a document undoes the escaping and drops the tags. With the zero-width spaces
  // removed too, a test can compare against the original text, a long path for instance, without
  // knowing where the breaks were put.
  QTextDocument shown;
  shown.setHtml(w->toolTip());
  return shown.toPlainText().remove(QChar(0x200B));
}

using Calls = std::vector<std::string>;

class FakeApp : public AppModelPort {
 public:
  explicit FakeApp(Calls& calls) : calls_(calls) {}
  bool hasLogin() const override { return loggedIn; }
  QString displayName() const override { return name; }
  QString userEmail() const override { return loggedIn ? email : QString(); }
  AppPage page() const override { return page_; }
  void setPage(AppPage page) override {
    page_ = page;
    emit pageChanged();
  }
  void login(const LoginData& data) override {
    // The state is complete before either signal goes out, so a slot that reads hasLogin() or
    // page() sees the new values. `email` and `name` are not filled from `data`; a test that
    // expects them on screen sets them itself.
    calls_.push_back("app.login");
    last = data;
    loggedIn = true;
    page_ = AppPage::home;
    emit loginChanged();
    emit pageChanged();
  }
  void logout() override {
    calls_.push_back("app.logout");
    // Page, name, email and `last` stay as they were. userEmail() turns empty through its check of
    // loggedIn, while displayName() goes on returning `name`.
    loggedIn = false;
    emit loginChanged();
  }

  bool loggedIn = false;
  QString name;
  QString email;
  LoginData last;

 private:
  Calls& calls_;
  AppPage page_ = AppPage::home;
};

// Assigning a field reports nothing. A test that changes several, say busy and node, sets those
// first and then calls setStatus(), so that the one stateChanged finds them all in place; a
// changed list needs publishMembers() or publishMember().
class FakeNetwork : public NetworkPort {
 public:
  explicit FakeNetwork(Calls& calls) : calls_(calls) {}
  // The cast does no range check, so the rules below are given whatever number status_ holds.
  network::TunnelStatus status() const override { return static_cast<network::TunnelStatus>(status_); }
  std::optional<QString> nodeName() const override { return node; }
  QString nodeTypeText() const override { return nodeType; }
  QString onlineDurationText() const override { return online; }
  std::optional<QString> overlayAddress() const override { return address; }
  quint64 uploadBytes() const override { return up; }
  quint64 downloadBytes() const override { return down; }
  std::optional<QString> networkErrorMessage() const override { return error; }
  const std::vector<network::MemberCard>& members() const override { return list; }
  bool isMembersLoading() const override { return loading; }
  std::optional<QString> membersErrorMessage() const override { return membersError; }
  bool isConnected() const override { return network::countsAsConnected(status()); }
  QString statusText() const override {
    // The text, like the connected and toggle answers, comes from the program's own functions, so
    // a test sets flags and sees the program's rule applied to them. The flags go in by position.
    return QString::fromStdString(network::statusText({busy, disconnecting, autoConnecting, status()}));
  }
  bool canToggleConnection() const override {
    return network::canToggleConnection(busy, autoConnecting, status());
  }
  // Only recorded: status() stays the same until the test calls setStatus(), which lets it look at
  // the screen between the click and the tunnel's answer.
  void connectTunnel() override { calls_.push_back("network.connect"); }
  void disconnectTunnel() override { calls_.push_back("network.disconnect"); }
  void autoConnect() override { calls_.push_back("network.autoConnect"); }
  void refreshMembers() override { calls_.push_back("network.refreshMembers"); }

  void setStatus(int s) {
    status_ = s;
    emit stateChanged();
  }
  void publishMembers() { emit membersChanged(); }
  // The index is passed on unchecked; change list[index] before the call, since a slot may read
  // the list at once.
  void publishMember(int index) { emit memberChanged(index); }

  int status_ = 1;  // the tunnel status's value, as the daemon sends it (tables of cases read shorter)
  bool busy = false;
  bool disconnecting = false;
  bool autoConnecting = false;
  std::optional<QString> node;
  QString nodeType = QStringLiteral("--");
  QString online = QStringLiteral("--:--:--");
  std::optional<QString> address;
  quint64 up = 0;
  quint64 down = 0;
  std::optional<QString> error;
  std::vector<network::MemberCard> list;
  bool loading = false;
  std::optional<QString> membersError;

 private:
  Calls& calls_;
};

class FakeInstaller : public InstallerPort {
 public:
  explicit FakeInstaller(Calls& calls) : calls_(calls) {}
  State state() const override { return state_; }
  QString failureMessage() const override { return message; }
  void activate() override { calls_.push_back("installer.activate"); }
  void openExtensionSettings() override { calls_.push_back("installer.openSettings"); }
  // Stands for the installer's answer, as activate() leaves the state alone. failureMessage()
  // returns `message` in whatever state, so fill it in before setting a state whose slots will
  // read it.
  void setState(State s) {
    state_ = s;
    emit stateChanged();
  }
  State state_ = State::activated;
  QString message;

 private:
  Calls& calls_;
};

class FakeSso : public SsoPort {
 public:
  explicit FakeSso(Calls& calls) : calls_(calls) {}
  bool isWaiting() const override { return waiting; }
  void setWaiting(bool w) override {
    // Logged and emitted on each call, even when the value stays the same, so repeated calls show
    // up in the log. A slot that answers waitingChanged by unconditionally calling setWaiting()
    // again would recurse without end.
    calls_.push_back(w ? "sso.waiting=true" : "sso.waiting=false");
    waiting = w;
    emit waitingChanged(w);
  }
  bool isBusy() const override { return busy; }
  std::optional<QString> errorMessage() const override { return error; }
  void clearErrorMessage() override {
    calls_.push_back("sso.clearError");
    error.reset();
    emit changed();
  }
  std::optional<QString> platform() const override { return platform_; }
  std::optional<QString> browserLink() const override { return link; }
  int tabRequests() const override { return tabs; }
  QString org() const override { return org_; }
  void setOrg(const QString& org) override {
    org_ = org;
    emit changed();
  }
  void clearPendingState() override { calls_.push_back("sso.clearPending"); }
  // The argument becomes part of the entry: start("acme") logs "sso.start:acme". Neither org_ nor
  // the waiting and busy flags change.
  void start(const QString& org) override { calls_.push_back("sso.start:" + org.toStdString()); }

  void requestTab() {
    // Counted before the signal, so a slot that calls tabRequests() gets the new total: 1 after
    // the first request, 2 after the second.
    ++tabs;
    emit tabRequestsChanged();
  }

  bool waiting = false;
  bool busy = false;
  std::optional<QString> error;
  std::optional<QString> platform_;
  std::optional<QString> link;
  int tabs = 0;
  QString org_;

 private:
  Calls& calls_;
};

// Holds each request until the test completes it.
class FakeApi : public AccountApi {
 public:
  // One request as the screen made it. Only the test calls the completion; until it does, the
  // screen is left waiting, which is how a pending login can be examined.
  struct LoginCall {
    std::string email, password, passCode;
    int maxRetries;
    std::function<void(api::ApiResult<LoginData>)> completion;
  };
  struct RegisterCall {
    std::string username, email, password, recommendCode;
    int maxRetries;
    std::function<void(api::ApiResult<api::Done>)> completion;
  };
  void login(const std::string& email, const std::string& password, const std::string& passCode,
             int maxRetries, std::function<void(api::ApiResult<LoginData>)> completion) override {
    // Entries stay after they are answered, so the size counts the attempts: a retry by the user
    // makes it 2. A further login can reallocate the vector, so don't keep a reference to an entry
    // across one; move the completion out first if it may start another request.
    logins.push_back({email, password, passCode, maxRetries, std::move(completion)});
  }
  void registerAccount(const std::string& username, const std::string& email,
                       const std::string& password, const std::string& recommendCode, int maxRetries,
                       std::function<void(api::ApiResult<api::Done>)> completion) override {
    registrations.push_back({username, email, password, recommendCode, maxRetries, std::move(completion)});
  }
  void fetchNotes(std::function<void(std::vector<std::string>)> completion) override {
    // Unlike the two requests above, this one is answered before the call returns, with a copy of
    // `notes`, so the notes must be set before a screen asks for them.
    ++noteFetches;
    completion(notes);
  }
  std::vector<LoginCall> logins;
  std::vector<RegisterCall> registrations;
  std::vector<std::string> notes;
  int noteFetches = 0;
};

// None of these methods emits a signal, so a changed field shows only once something makes the
// screen read it again.
class FakeRemoteDesktop : public RemoteDesktopPort {
 public:
  explicit FakeRemoteDesktop(Calls& calls) : calls_(calls) {}
  HostStatus status() const override { return status_; }
  bool hasStoppedReason() const override { return stoppedReason; }
  QString statusText() const override { return text; }
  std::optional<QString> statusDetail() const override { return detail; }
  std::optional<QString> bindAddress() const override { return address; }
  QString pin() const override { return pin_; }
  // Stored but not logged, unlike the other PIN operations, which are logged and leave pin_ as it
  // is.
  void setPin(const QString& pin) override { pin_ = pin; }
  void copyPin() override { calls_.push_back("rd.copyPin"); }
  void saveFixedPin() override { calls_.push_back("rd.saveFixedPin"); }
  void regeneratePin() override { calls_.push_back("rd.regeneratePin"); }
  void setPinFixed(bool fixed) override { calls_.push_back(fixed ? "rd.pinFixed=true" : "rd.pinFixed=false"); }
  bool hasScreenPermission() const override { return screen; }
  bool hasInputPermission() const override { return input; }
  QString screenPermissionState() const override { return screen ? QStringLiteral("可用") : QStringLiteral("没有 X 显示"); }
  QString inputPermissionState() const override { return input ? QStringLiteral("可用") : QStringLiteral("没有 X 显示"); }
  std::optional<QString> permissionWarning() const override { return warning; }
  // Depends on `warning` alone. A test of a refused permission that also wants the recheck offered
  // sets both screen = false and a warning.
  bool canRecheck() const override { return warning.has_value(); }
  std::optional<QString> recheckNote() const override { return std::nullopt; }
  void requestPermissions() override { calls_.push_back("rd.requestPermissions"); }
  void setPermissionsWatched(bool value) override { permissionsWatched = value; }
  std::optional<QString> errorMessage() const override { return error; }
  void requestRestart() override { calls_.push_back("rd.requestRestart"); }
  HostStatus status_ = HostStatus::stopped;
  bool stoppedReason = false;
  QString text = QStringLiteral("未开启");
  std::optional<QString> detail;
  std::optional<QString> address;
  QString pin_ = QStringLiteral("042917");
  bool screen = true;
  bool input = true;
  std::optional<QString> warning;
  std::optional<QString> error;
  bool permissionsWatched = false;

 private:
  Calls& calls_;
};

class FakeFileShare : public FileSharePort {
 public:
  explicit FakeFileShare(Calls& calls) : calls_(calls) {}
  bool isRunning() const override { return running; }
  bool isServing() const override { return running && serving; }
  void apply() override { calls_.push_back("fileShare.apply"); }
  // Starting and stopping leave `running` alone; a test that needs the share on sets it, and
  // isServing() then also depends on `serving`.
  void start() override { calls_.push_back("fileShare.start"); }
  void stop() override { calls_.push_back("fileShare.stop"); }
  bool shareEnabled() const override { return enabled; }
  void setShareEnabled(bool on) override {
    // Stored, then emitted, but not logged: an "fileShare.apply" entry therefore comes from a
    // caller's own apply(), not from this setter.
    enabled = on;
    emit changed();
  }
  void setChosenDirectory(const QString& path) override {
    directory = path;
    emit changed();
  }
  QString directoryPath() const override { return directory; }
  int port() const override { return 30000; }
  QString errorMessage() const override { return error; }
  bool running = false;
  bool serving = true;  // false: running, but the tunnel has no overlay address yet
  bool enabled = false;
  QString directory = QStringLiteral("/home/li.ming/.local/share/Veltrune/fileshare");
  QString error;

 private:
  Calls& calls_;
};

// Addresses, folders and copied texts go to their own lists and not to the shared log, so their
// order relative to other models' calls is not kept.
class FakeDesktop : public DesktopActions {
 public:
  explicit FakeDesktop(Calls& calls) : calls_(calls) {}
  void openUrl(const QString& address, OpenDone done) override {
    opened.push_back(address);
    // The callback runs before openUrl() returns, and an empty one is skipped. The address is
    // recorded even when `opens` is false, so a failed attempt can be checked too.
    if (done) done(opens);
  }
  void openFolder(const QString& path, OpenDone done) override {
    folders.push_back(path);
    if (done) done(opens);
  }
  bool opens = true;  // false: no browser or file manager is registered
  std::vector<QString> folders;
  void copyText(const QString& text) override { copied.push_back(text); }
  void showMainWindow() override { calls_.push_back("desktop.showMainWindow"); }
  void quit() override { calls_.push_back("desktop.quit"); }
  std::vector<QString> opened;
  std::vector<QString> copied;

 private:
  Calls& calls_;
};

// All fakes, a settings store in a temporary folder and a context over them.
struct World {
  // Declared first because the fakes below keep a reference to it: members are destroyed in
  // reverse order, so the log outlives them.
  Calls calls;
  QTemporaryDir dir;
  // Must come after dir, whose path it uses, and before settings, which is built over it. On
  // destruction the store can still write pending changes, because the folder is removed after it.
  std::unique_ptr<QSettings> store{new QSettings(dir.filePath(QStringLiteral("v.ini")), QSettings::IniFormat)};
  keychain::FakeKeychain keychain;
  AppSettings settings{*store, keychain};
  FakeApp app{calls};
  FakeNetwork network{calls};
  FakeInstaller installer{calls};
  FakeSso sso{calls};
  FakeApi api;
  FakeRemoteDesktop remoteDesktop{calls};
  FakeFileShare fileShare{calls};
  FakeDesktop desktop{calls};
  std::vector<std::array<QString, 3>> viewers;
  // The context points into this World and openViewer captures `this`, so the World must stay in
  // place and outlive any screen built on the context.
  ScreenContext context() {
    ScreenContext c;
    c.app = &app;
    c.network = &network;
    c.installer = &installer;
    c.sso = &sso;
    c.api = &api;
    c.remoteDesktop = &remoteDesktop;
    c.fileShare = &fileShare;
    c.settings = &settings;
    c.desktop = &desktop;
    c.consoleBaseUrl = QStringLiteral("https://console.example.test");
    c.openViewer = [this](const QString& host, const QString& pin, const QString& name) {
      viewers.push_back({host, pin, name});
    };
    return c;
  }
};

inline void runQueued() {
  // Several passes, because handling one event can queue more work, such as a deletion whose
  // effects post further events. It does not wait for timers that are not yet due.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    // Deferred deletions are asked for by type, since outside a running event loop the plain calls
    // can leave deleteLater() objects alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Member cards as the program makes them: network::makeMemberCards over the service's records,
// with the program's names of the platforms, so tests and screenshots show the card texts the
// program shows. The list is read at 2026-12-16 09:30:10 (UTC); times are shown in UTC.
inline constexpr std::int64_t kListedAt = 1797413410;

inline network::MemberCard memberCard(const ::veltrune::PeersData& peers) {
  network::MemberCardContext context;
  // A fixed time instead of the real clock, so whether a device counts as online does not depend
  // on when the test runs.
  context.now = double(kListedAt);
  context.platformDisplayName = [](const std::string& platform) {
    return ::veltrune::platformDisplayName(QString::fromStdString(platform)).toStdString();
  };
  context.formatLocalTime = [](std::int64_t seconds) {
    // UTC keeps the texts the same in whatever time zone the test runs: ten seconds before
    // kListedAt reads 2026-12-16 09:30:00.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
  };
  // Needs at least one record in `peers`, because front() of an empty vector is undefined; with
  // several, only the first card is returned.
  return network::makeMemberCards(peers, context).front();
}

// A device: active ten seconds before the list was read (online), at 10.8.0.7.
inline ::veltrune::Device deviceRecord(std::string id, std::string title) {
  ::veltrune::Device d;
  d.did = std::move(id);
  d.name = std::move(title);
  d.ip = "10.8.0.7";
  d.platform = "linux";
  d.lastActive = kListedAt - 10;
  return d;
}
// Devices are the first list of PeersData and sites the second, so exactly one record goes in
// here. Take a deviceRecord(), change the fields the test is about and pass it to this overload.
inline network::MemberCard device(const ::veltrune::Device& record) { return memberCard(::veltrune::PeersData{{record}, {}}); }
inline network::MemberCard device(std::string id, std::string title) {
  return device(deviceRecord(std::move(id), std::move(title)));
}

// A site (the id is a number): never active, 10.8.0.20 in the overlay, one subnet behind it.
inline ::veltrune::Site siteRecord(const std::string& id, std::string title) {
  ::veltrune::Site s;
  // std::stoll throws on an id that does not start with a number, so a wrong id fails the test
  // here.
  s.id = std::stoll(id);
  s.name = std::move(title);
  s.cidrs = "192.168.1.0/24";
  s.internal_ip = "10.8.0.20";
  return s;
}
inline network::MemberCard site(const ::veltrune::Site& record) { return memberCard(::veltrune::PeersData{{}, {record}}); }
inline network::MemberCard site(const std::string& id, std::string title) { return site(siteRecord(id, std::move(title))); }

}  // namespace veltrune::screens::testing
