// The file-share page under Qt's offscreen platform, over the real server through the screens'
// port: its texts, the switch, the folder row with its two buttons, the status and the failure
// text.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Pages/FileSharePage.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Shell/ServiceAdapters.h"
#include "Platform/Desktop/FakeDesktopOpener.h"
#include "QtFixture.h"
#include "RawClient.h"
#include "tests/Support/ShowActive.h"

namespace veltrune::fileshare {
namespace {

using screens::FileSharePage;
using screens::TextLabel;

// What a tooltip shows, as text.
QString shownToolTip(const QWidget* w) {
  QTextDocument shown;
  shown.setHtml(w->toolTip());
  return shown.toPlainText().remove(QChar(0x200B));
}

class FileSharePageTest : public QtShareFixture {
 protected:
  void SetUp() override {
    QtShareFixture::SetUp();
    context.setLoginHeld(true);
    server->attach(&context);
    runQueued();
    share = std::make_unique<screens::FileShareAdapter>(*server, context);
    page = std::make_unique<FileSharePage>(*share, desktop);
    page->setChooser([this](QWidget*, const QString& start) {
      starts.push_back(start);
      return nextChoice;
    });
    page->resize(700, 400);
    page->show();
  }
  void TearDown() override {
    page.reset();
    share.reset();
  }

  // The page's widget of that name; a missing one fails the test here, not the whole run.
  template <class T>
  T* child(const char* name) {
    auto* found = page->findChild<T*>(QString::fromLatin1(name));
    if (!found) throw std::runtime_error(std::string("no ") + name + " on the page");
    return found;
  }
  QString status() { return child<TextLabel>("statusLabel")->text(); }

  std::unique_ptr<screens::FileShareAdapter> share;
  std::unique_ptr<FileSharePage> page;
  // The program's desktop port over a desktop that records what it is asked to open.
  desktop::FakeDesktopOpener opener;
  screens::QtDesktopActions desktop{opener, {}, {}};
  std::vector<QString> starts;
  QString nextChoice;
};

TEST_F(FileSharePageTest, Texts) {
  QStringList texts;
  for (auto* label : page->findChildren<TextLabel*>()) texts << label->text();
  for (const char* text : {"开启文件共享", "共享目录", "状态", "未开启",
                           "开启后，同一组网内的其他成员可以通过浏览器访问下面这个目录里的文件，不需要口令。"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }
  EXPECT_EQ(child<QAbstractButton>("shareSwitch")->accessibleName(), QStringLiteral("开启文件共享"));
  EXPECT_EQ(child<QPushButton>("openButton")->text(), QStringLiteral("打开"));
  EXPECT_EQ(child<QPushButton>("chooseButton")->text(), QStringLiteral("选择…"));
  EXPECT_FALSE(child<TextLabel>("errorLabel")->isVisible());
}

TEST_F(FileSharePageTest, SwitchStartsAndStopsTheShare) {
  child<QAbstractButton>("shareSwitch")->click();
  EXPECT_TRUE(context.shareEnabled());
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(status(), QStringLiteral("正在监听 %1 端口").arg(port));
  EXPECT_EQ(child<TextLabel>("statusLabel")->role(), screens::ColorRole::green);

  context.setShareEnabled(false);  // the tray panel's switch: the page follows too
  EXPECT_FALSE(child<QAbstractButton>("shareSwitch")->isChecked());
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(status(), QStringLiteral("未开启"));
}

TEST_F(FileSharePageTest, PortTakenShowsTheFailure) {
  // Another program listening on the port (it binds beside the fixture's hold of the port).
  const auto blocker = veltrune::testing::listeningOn(port);
  child<QAbstractButton>("shareSwitch")->click();
  EXPECT_EQ(status(), QStringLiteral("未开启"));
  auto* error = child<TextLabel>("errorLabel");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), QStringLiteral("无法在 %1 端口上监听：Address already in use").arg(port));
}

TEST_F(FileSharePageTest, FolderRowShowsTheDefaultFolderAndOpensIt) {
  const QString expected = temp.filePath(QStringLiteral("data/Veltrune/fileshare"));
  auto* path = child<TextLabel>("folderPath");
  EXPECT_EQ(shownToolTip(path), expected);
  EXPECT_FALSE(QDir(expected).exists());
  QTest::mouseClick(child<QPushButton>("openButton"), Qt::LeftButton);
  EXPECT_TRUE(QDir(expected).exists());
  ASSERT_EQ(opener.targets.size(), 1u);
  EXPECT_EQ(opener.targets[0], QUrl::fromLocalFile(expected));
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("openFailedNote")), nullptr);

  // Without a file manager a note under "打开" names the folder, selectable; also when the desktop
  // says so only seconds later, while the page is still in front.
  ASSERT_TRUE(veltrune::testing::showActive(*page));
  opener.opens.reset();
  QTest::mouseClick(child<QPushButton>("openButton"), Qt::LeftButton);
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("openFailedNote")), nullptr);
  ASSERT_TRUE(opener.answerNext(false));
  auto* note = child<QWidget>("openFailedNote");
  EXPECT_TRUE(note->isVisible());
  auto* folder = note->findChild<QLineEdit*>(QStringLiteral("openFailedAddress"));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->text(), expected);
  note->close();

  // A long path is shortened in the middle and keeps both ends; the tooltip holds it whole.
  const QString longPath = QStringLiteral("/home/user/") + QString(300, QLatin1Char('x')) + QStringLiteral("/end");
  context.setChosenDirectory(longPath);
  EXPECT_EQ(shownToolTip(path), longPath);
  const QString shown = path->shownText();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_TRUE(shown.startsWith(QStringLiteral("/home")));
  EXPECT_TRUE(shown.endsWith(QStringLiteral("/end")));
}

TEST_F(FileSharePageTest, ChoosingAFolder) {
  nextChoice = QString();  // cancelled: nothing changes
  QTest::mouseClick(child<QPushButton>("chooseButton"), Qt::LeftButton);
  EXPECT_EQ(context.chosenDirectory(), QString());
  // The default folder does not exist yet: the choice starts at home.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts.back(), QDir::homePath());

  nextChoice = shared;  // while off: only stored
  QTest::mouseClick(child<QPushButton>("chooseButton"), Qt::LeftButton);
  EXPECT_EQ(context.chosenDirectory(), shared);
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(shownToolTip(child<TextLabel>("folderPath")), shared);

  child<QAbstractButton>("shareSwitch")->click();
  ASSERT_TRUE(server->isRunning());
  nextChoice = QString();
  QTest::mouseClick(child<QPushButton>("chooseButton"), Qt::LeftButton);  // cancelled again
  EXPECT_EQ(starts.back(), shared);  // starts at the folder that is shared now
  const QString other = temp.filePath(QStringLiteral("other"));
  QDir().mkpath(other);
  QFile(other + QStringLiteral("/new.txt")).open(QIODevice::WriteOnly);
  lines.clear();
  nextChoice = other;  // while running: stopped and started on the new folder at once
  QTest::mouseClick(child<QPushButton>("chooseButton"), Qt::LeftButton);
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(messages(), (std::vector<QString>{QStringLiteral("文件共享已停止"),
                                              QStringLiteral("文件共享已启动，监听端口 %1").arg(port)}));
  RawClient client(port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readAll().body().find("new.txt"), std::string::npos);
}

TEST_F(FileSharePageTest, TheFolderDialogOpensAtTheSharedFolder) {
  // The page's own dialog, not a stand-in: it must open where the share is, not in the process's
  // working folder.
  auto real = std::make_unique<FileSharePage>(*share, desktop);
  context.setChosenDirectory(shared);
  QString shownAt;
  bool found = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (auto* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(widget);
      if (!dialog || !dialog->isVisible()) continue;
      found = true;
      shownAt = dialog->directory().absolutePath();
      dialog->reject();
    }
  });
  poll.start();
  // A dialog that never showed must not hang the test.
  QTimer::singleShot(veltrune::testing::mustHappenWithin(), [&] {
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QFileDialog*>(widget)) dialog->reject();
    }
  });
  QTest::mouseClick(real->findChild<QPushButton*>(QStringLiteral("chooseButton")), Qt::LeftButton);
  poll.stop();
  ASSERT_TRUE(found);
  EXPECT_EQ(shownAt, QDir(shared).absolutePath());
  EXPECT_EQ(context.chosenDirectory(), shared);  // cancelled: nothing changed
}

TEST_F(FileSharePageTest, WithoutAnOverlayAddressTheShareWaitsForTheNetwork) {
  // Served to members only: with no overlay address there is nobody to listen for yet.
  page.reset();
  share.reset();
  makeServer(false);
  server->attach(&context);
  runQueued();
  share = std::make_unique<screens::FileShareAdapter>(*server, context);
  page = std::make_unique<FileSharePage>(*share, desktop);
  child<QAbstractButton>("shareSwitch")->click();
  ASSERT_TRUE(server->isRunning());
  EXPECT_EQ(status(), QStringLiteral("已开启，等待组网连接"));
  context.setOverlayAddress(QStringLiteral("10.7.0.5"));
  EXPECT_EQ(status(), QStringLiteral("正在监听 %1 端口").arg(port));
  context.setOverlayAddress(QString());
  EXPECT_EQ(status(), QStringLiteral("已开启，等待组网连接"));
  context.setShareEnabled(false);
  EXPECT_EQ(status(), QStringLiteral("未开启"));
}

}  // namespace
}  // namespace veltrune::fileshare
