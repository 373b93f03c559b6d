#pragma once
// What the screenshot suites share: the light and dark palettes they render with (the program's
// own on a plain desktop and under the README's dark recipe, on Fusion, so the pictures do not
// depend on the desktop that renders them) and a fixture, run once per appearance, that
// skips without a screenshot folder or an xcb display and names each picture after its look.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <iterator>
#include <memory>

namespace veltrune::screens::testing {

// The palette of the README's dark recipe: the platform theme qt6ct with its colour scheme
// "darker" (/usr/share/qt6ct/colors/darker.conf, which lists the colours in the order of QPalette's
// roles). AppShellTests.underQt6ct checks that the program shows exactly these under the recipe.
inline QPalette darkShotPalette() {
  static const char* const active[] = {
      "#ffffffff", "#ff424245", "#ff979797", "#ff5e5c5b", "#ff302f2e", "#ff4a4947", "#ffffffff",
      "#ffffffff", "#ffffffff", "#ff3d3d3d", "#ff222020", "#ffe7e4e0", "#ff12608a", "#fff9f9f9",
      "#ff0986d3", "#ffa70b06", "#ff5c5b5a", "#ffffffff", "#ff3f3f36", "#ffffffff", "#80ffffff"};
  static const char* const disabled[] = {
      "#ff808080", "#ff424245", "#ff979797", "#ff5e5c5b", "#ff302f2e", "#ff4a4947", "#ff808080",
      "#ffffffff", "#ff808080", "#ff3d3d3d", "#ff222020", "#ffe7e4e0", "#ff12608a", "#ff808080",
      "#ff0986d3", "#ffa70b06", "#ff5c5b5a", "#ffffffff", "#ff3f3f36", "#ffffffff", "#80ffffff"};
  static_assert(std::size(active) == QPalette::NColorRoles && std::size(disabled) == QPalette::NColorRoles);
  QPalette p;
  for (int i = 0; i < QPalette::NColorRoles; ++i) {
    const auto role = static_cast<QPalette::ColorRole>(i);
    if (role == QPalette::NoRole) continue;
    p.setColor(QPalette::Active, role, QColor::fromString(QLatin1String(active[i])));
    p.setColor(QPalette::Inactive, role, QColor::fromString(QLatin1String(active[i])));
    p.setColor(QPalette::Disabled, role, QColor::fromString(QLatin1String(disabled[i])));
  }
  return p;
}

// The palette the program has on a plain desktop: no platform theme, Qt's Fusion style.
inline QPalette lightShotPalette() {
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  return fusion->standardPalette();
}

// The parameter is true for the dark appearance.
class ShotFixture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = qEnvironmentVariable("VELTRUNE_SCREENSHOT_DIR");
    if (dir_.isEmpty()) GTEST_SKIP() << "VELTRUNE_SCREENSHOT_DIR not set";
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the xcb platform";
    QDir().mkpath(dir_);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark() ? darkShotPalette() : lightShotPalette());
  }
  void TearDown() override { QApplication::setPalette(lightShotPalette()); }
  bool dark() const { return GetParam(); }

  // Where the picture called `name` goes in this appearance (and scale: "@2x" at twice the size).
  QString shotPath(const QString& name) const {
    const qreal scale = qApp->devicePixelRatio();
    const QString suffix = scale > 1 ? QStringLiteral("@%1x").arg(scale) : QString();
    return QDir(dir_).filePath(name + (dark() ? QStringLiteral("-dark") : QStringLiteral("-light")) + suffix +
                               QStringLiteral(".png"));
  }

  QString dir_;
};

}  // namespace veltrune::screens::testing
