// What the screens show, drawn under Qt's offscreen platform with the screenshot palettes: the
// places where a user could not see, read or trust what was on screen.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <new>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include "App/Screens/Pages/InstallPages.h"
#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Login/RegisterView.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Core/LaunchAtLogin.h"
#include "App/Screens/Pages/LinkCard.h"
#include "App/Screens/Pages/LogsView.h"
#include "App/Screens/Pages/SettingsView.h"
#include "App/Screens/Window/MainView.h"
#include "App/Screens/Sheets/SiteDetailSheet.h"
#include "App/Screens/Style/Style.h"
#include "App/Core/LogStore.h"
#include "Fakes.h"
#include "PagesFakes.h"
#include "ShotChecks.h"
#include "ShotSupport.h"
#include "tests/Support/Wait.h"

namespace veltrune::screens {
namespace {

using testing::runQueued;
using testing::World;

// The screenshot palettes and style, so that pixels mean the same here as in the pictures.
class Look : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark() ? testing::darkShotPalette() : testing::lightShotPalette());
  }
  void TearDown() override { QApplication::setPalette(testing::lightShotPalette()); }
  bool dark() const { return GetParam(); }

  static void show(QWidget& w, QSize size) {
    w.resize(size);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, veltrune::testing::kMustHappenWithinMs));
    runQueued();
  }
  // The drawn colour at a point of `w` (window coordinates of its own window).
  static QColor pixel(const QImage& picture, const QPoint& at) {
    const qreal dpr = picture.devicePixelRatio();
    return picture.pixelColor(QPoint(int(at.x() * dpr), int(at.y() * dpr)));
  }
};

// A password is masked with bullets about half a character wide (at most 0.7 of the font's size), not with the Chinese face's
// full-width circles.
TEST_P(Look, PasswordFieldsMaskWithSmallBullets) {
  World w;
  LoginView login(w.context());
  RegisterView sheet(w.api);
  QList<QLineEdit*> fields = login.findChildren<QLineEdit*>();
  fields += sheet.findChildren<QLineEdit*>();
  int masked = 0;
  for (QLineEdit* field : fields) {
    if (field->echoMode() != QLineEdit::Password) continue;
    ++masked;
    const QChar bullet(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field));
    const int advance = QFontMetrics(field->font()).horizontalAdvance(bullet);
    EXPECT_LE(advance, QFontInfo(field->font()).pixelSize() * 0.7)
        << field->objectName().toStdString() << ": U+" << QString::number(bullet.unicode(), 16).toStdString();
  }
  EXPECT_EQ(masked, 3);  // the login's password, the registration's password and its repetition
}

// The chosen level of the logs page is told from the others at a glance (3:1 between their fills).
TEST_P(Look, TheChosenLogLevelStandsOut) {
  World w;
  LogStore store;
  LogsView view(store, w.desktop);
  show(view, {800, 400});
  testing::child<QAbstractButton>(&view, "level2")->click();
  runQueued();
  const QImage picture = view.grab().toImage();
  const auto fillOf = [&](const char* name) {
    auto* segment = testing::child<QWidget>(&view, name);
    return pixel(picture, segment->mapTo(&view, QPoint(6, segment->height() / 2)));
  };
  const QColor chosen = fillOf("level2");
  for (const char* other : {"level0", "level1", "level3"})
    EXPECT_GE(style::contrastRatio(chosen, fillOf(other)), 3.0) << other;
}

// Before its first scan the site sheet's host list is an empty area of the box's own colour, with
// no scroll bar to scroll nothing.
TEST_P(Look, TheHostListBeforeTheFirstScanIsEmptyAndPlain) {
  testing::FakeSiteChecks checks;
  auto m = testing::site("3", "上海办公室");
  m.siteCidrs = "192.168.1.0/24";
  SiteDetailSheet sheet(m, checks);
  show(sheet, sheet.size());
  ASSERT_EQ(checks.scans.size(), 0u);  // the tunnel check comes first and has not answered
  auto* list = testing::child<QScrollArea>(&sheet, "hostList");
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  const QImage picture = sheet.grab().toImage();
  const QRect area(list->mapTo(&sheet, QPoint(0, 0)), list->size());
  EXPECT_LT(testing::drawnContrast(sheet, picture, area), 1.05);
  // And the box around it: the list is not a patch of another colour.
  EXPECT_EQ(pixel(picture, area.center()), pixel(picture, area.topLeft() - QPoint(4, 0)));
}

// A check box's box shows where it is, in dark as in light: its edge keeps 3:1.
TEST_P(Look, CheckBoxesShowTheirBox) {
  World w;
  w.app.loggedIn = true;
  QTemporaryDir home;
  LaunchAtLogin launch(home.filePath(QStringLiteral("autostart")), QStringLiteral("/usr/bin/veltrune"));
  PagesContext pages;
  pages.trayAvailable = [] { return true; };
  SettingsView view(w.app, w.installer, w.settings, launch, w.desktop, pages);
  show(view, {700, 700});
  const QImage picture = view.grab().toImage();
  int boxes = 0;
  for (QCheckBox* box : view.findChildren<QCheckBox*>()) {
    if (box->isChecked() || !box->isVisible()) continue;
    ++boxes;
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QRect area(box->mapTo(&view, indicator.topLeft()), indicator.size());
    EXPECT_GE(testing::drawnContrast(view, picture, area.adjusted(-1, -1, 1, 1)), 3.0) << box->text().toStdString();
  }
  EXPECT_GE(boxes, 2);
}

INSTANTIATE_TEST_SUITE_P(Appearance, Look, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

// Every page starts at the same place: its title as the heading 16 from the column's edges, the
// page 16 under it, its content flush with the heading.
TEST(PageFrame, EveryPageHasTheSameMarginAndHeading) {
  World w;
  w.app.loggedIn = true;
  LogStore store;
  testing::FakeTeamNav teamNav;
  QTemporaryDir home;
  LaunchAtLogin launch(home.filePath(QStringLiteral("autostart")), QStringLiteral("/usr/bin/veltrune"));
  ScreenContext ctx = w.context();
  PagesContext pages;
  pages.logStore = &store;
  pages.teamNav = &teamNav;
  pages.launchAtLogin = &launch;
  installPages(ctx, pages);
  MainView view(ctx);
  view.resize(1000, 700);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, veltrune::testing::kMustHappenWithinMs));
  const int columnLeft = testing::child<QWidget>(&view, "detailColumn")->mapTo(&view, QPoint(0, 0)).x();
  for (AppPage page : {AppPage::home, AppPage::remoteDesktop, AppPage::fileShare, AppPage::teamNav, AppPage::logs,
                       AppPage::settings}) {
    SCOPED_TRACE(pageTitle(page).toStdString());
    w.app.setPage(page);
    runQueued();
    if (page == AppPage::teamNav) {
      ASSERT_FALSE(teamNav.pending.empty());
      teamNav.pending.back()(TeamNav{true, "", {{"OA", "https://oa.example.test", std::nullopt}}});
      runQueued();
    }
    TextLabel* heading = view.heading();
    EXPECT_EQ(heading->text(), pageTitle(page));
    EXPECT_EQ(heading->mapTo(&view, QPoint(0, 0)), QPoint(columnLeft + MainView::kPageMargin, MainView::kPageMargin));
    QWidget* content = view.currentPage();
    const QPoint at = content->mapTo(&view, QPoint(0, 0));
    EXPECT_EQ(at.x(), columnLeft + MainView::kPageMargin);
    EXPECT_EQ(at.y(), heading->mapTo(&view, QPoint(0, heading->height())).y() + MainView::kPageMargin);
    // The page's first column of content (cards, and whatever holds no widgets of its own:
    // texts, fields, buttons) is not indented by a margin of the page's own.
    int left = INT_MAX;
    for (QWidget* child : content->findChildren<QWidget*>()) {
      if (!child->isVisibleTo(content) || child->size().isEmpty()) continue;
      bool leaf = true;
      for (QWidget* inner : child->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) leaf = leaf && !inner->isVisibleTo(child);
      if (leaf || qobject_cast<Card*>(child) || child->objectName() == QLatin1String("memberCard"))
        left = std::min(left, child->mapTo(&view, QPoint(0, 0)).x());
    }
    EXPECT_EQ(left, at.x());
  }
}

// Texts from the server are shown as text, in their order, and no longer than a screen holds.
// A symbol image is drawn once and then kept: whatever it is asked for again must still be in
// the colour, size and shape asked for, never another colour's or size's image.
TEST(PageKit, SymbolImagesAreInTheColourAndSizeAskedFor) {
  struct Case {
    const char* name;
    QColor color;
    qreal ratio;
  };
  const Case cases[] = {{"folder", QColor(255, 0, 0), 1.0}, {"folder", QColor(0, 0, 255), 1.0},
                        {"folder", QColor(0, 0, 255), 2.0}, {"display", QColor(255, 0, 0), 1.0},
                        {"display", QColor(0, 128, 0), 1.0}, {"folder", QColor(255, 0, 0), 1.0}};
  QImage firstRedFolder;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.color.name().toStdString() + " x" + std::to_string(c.ratio));
    const QImage image = style::symbol(QString::fromLatin1(c.name), 15, c.color, c.ratio).toImage();
    EXPECT_EQ(image.size(), QSize(int(15 * c.ratio), int(15 * c.ratio)));
    EXPECT_EQ(image.devicePixelRatio(), c.ratio);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor at = image.pixelColor(x, y);
        if (at.alpha() < 255) continue;
        ++opaque;
        EXPECT_EQ(at.rgb(), c.color.rgb()) << x << "," << y;
      }
    EXPECT_GT(opaque, 0);
    if (c.name == std::string("folder") && c.color == QColor(255, 0, 0) && c.ratio == 1.0) {
      if (firstRedFolder.isNull()) firstRedFolder = image;
      else EXPECT_EQ(image, firstRedFolder);
    }
  }
  // The two symbols differ in shape.
  EXPECT_NE(style::symbol(QStringLiteral("folder"), 15, Qt::red).toImage(),
            style::symbol(QStringLiteral("display"), 15, Qt::red).toImage());
}

// What a widget is drawn on counts the fills its ancestors declared, and only theirs: a widget
// made where a deleted one lay (the same address) starts without the old one's fill.
TEST(PageKit, ADeclaredFillGoesWithItsWidget) {
  QWidget window;
  const QColor background = style::windowBackground(window.palette());
  const QColor red(255, 0, 0);
  alignas(QWidget) unsigned char place[sizeof(QWidget)];
  auto* filled = new (place) QWidget(&window);
  style::declareFill(filled, [red](const QPalette&) { return red; });
  auto* child = new QWidget(filled);
  EXPECT_EQ(style::backdrop(child).rgb(), red.rgb());
  EXPECT_EQ(style::backdrop(&window).rgb(), background.rgb());
  filled->~QWidget();
  auto* again = new (place) QWidget(&window);
  EXPECT_EQ(style::backdrop(again).rgb(), background.rgb());
  again->~QWidget();
}

// A label's size hint is its text's advance in its own font: labels of the same text in other
// fonts, and a label whose font changed, each get their own.
TEST(PageKit, ALabelsWidthFollowsItsTextAndFont) {
  const QString text = QStringLiteral("最后活跃 10.8.0.7");
  struct Case {
    const char* what;
    QFont font;
  };
  const Case cases[] = {{"caption", style::caption()}, {"body", style::body()}, {"bold", style::bodyBold()},
                        {"large", style::font(20)}, {"caption again", style::caption()}};
  std::vector<std::unique_ptr<TextLabel>> labels;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto label = std::make_unique<TextLabel>(text, c.font);
    EXPECT_EQ(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(text) + 1);
    labels.push_back(std::move(label));
  }
  EXPECT_LT(labels[0]->sizeHint().width(), labels[3]->sizeHint().width());
  TextLabel changing(text, style::caption());
  const int before = changing.sizeHint().width();
  changing.setFont(style::font(20));
  EXPECT_EQ(changing.sizeHint().width(), labels[3]->sizeHint().width());
  EXPECT_GT(changing.sizeHint().width(), before);
  changing.setText(QStringLiteral("在线"));
  EXPECT_EQ(changing.sizeHint().width(), changing.fontMetrics().horizontalAdvance(QStringLiteral("在线")) + 1);
}

TEST(ServerText, MarkupStaysTextInALinksTooltip) {
  const TeamNavLink link{"<b>OA</b>", "https://oa.example.test/<img src=x>?a=<b>1</b>", std::nullopt};
  LinkCard card(link);
  EXPECT_EQ(testing::shownToolTip(&card), QString::fromStdString(link.url));
}

TEST(ServerText, DirectionOverridesDoNotTurnTheRestOfALineAround) {
  World w;
  auto m = testing::device("9", "evil\u202Etxt.exe\u2066 \u200F");
  m.isRemoteDesktopAvailable = true;
  m.probeAddress = "10.8.0.9";
  MemberCardView card(m, {});
  EXPECT_EQ(testing::labelText(&card, "memberTitle"), QStringLiteral("eviltxt.exe "));
  RemoteDesktopPinSheet sheet(m, {});
  EXPECT_EQ(testing::labelText(&sheet, "pinTitle"), QStringLiteral("连接 eviltxt.exe  的远程桌面"));
  EXPECT_FALSE(testing::shownToolTip(testing::child<QWidget>(&card, "memberTitle")).contains(QChar(0x202E)));
}

TEST(ServerText, ALongNoteFitsTheBannerAndTheScreen) {
  World w;
  w.api.notes = {std::string(10000, 'n') + "\u202E" + std::string(3000, 'x'), "第二条"};
  HomeView home(w.context());
  home.resize(900, 600);
  home.show();
  runQueued();
  ASSERT_TRUE(testing::child<QWidget>(&home, "noteBanner")->isVisible());
  auto* text = testing::child<TextLabel>(&home, "noteText");
  EXPECT_LE(text->text().size(), style::kShownTextLimit + 1);
  auto* banner = testing::child<QWidget>(&home, "noteBanner");
  EXPECT_LE(banner->width(), home.width());

  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QToolTip::showText(screen.center(), banner->toolTip(), banner);
  QWidget* tip = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible() && QLatin1String(top->metaObject()->className()) == QLatin1String("QTipLabel")) tip = top;
  ASSERT_NE(tip, nullptr);
  EXPECT_LE(tip->width(), screen.width());
  EXPECT_LE(tip->height(), screen.height());
  QToolTip::hideText();
}


// Chinese has no spaces between words: a wrapped text ends its lines between words, never inside
// one ("私有网／络。" on the registration sheet), at every width where the word fits on a line.
TEST(Wrapping, ChineseWordsStayWhole) {
  struct Case {
    const char* text;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {"管理员账号，可在Quorlane控制台管理你的私有网络。", {"管理员", "账号", "控制台", "管理", "私有", "网络"}},
      {"一个客户端账号，登录同一账号的设备可通过虚拟 IP 互访。", {"一个", "客户端", "账号", "登录", "同一", "设备", "可", "通过", "虚拟"}},
      {"一个默认虚拟网络，接入其中的客户端与站点会自动组网。", {"默认", "虚拟", "网络", "接入", "其中", "客户端", "站点", "自动", "组网"}},
      {"开启后，同一组网内的其他成员可以通过浏览器访问下面这个目录里的文件，不需要口令。",
       {"开启", "组网", "其他", "成员", "可以", "通过", "浏览器", "访问", "下面", "这个", "目录", "文件", "需要", "口令"}},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    TextLabel label(text, style::callout());
    label.setWrap(true);
    const QFontMetricsF fm(label.font());
    for (int width = 60; width <= 420; width += 3) {
      const QStringList lines = label.lines(width);
      ASSERT_EQ(lines.join(QString()), text) << width;
      qsizetype end = 0;
      for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        end += lines[i].size();
        for (const char* w : c.words) {
          const QString word = QString::fromUtf8(w);
          if (fm.horizontalAdvance(word) > width) continue;
          for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1))
            EXPECT_FALSE(at < end && end < at + word.size())
                << "width " << width << ": " << lines.join(QStringLiteral(" / ")).toStdString();
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrune::screens
