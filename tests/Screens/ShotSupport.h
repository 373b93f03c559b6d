#pragma once
// What the screenshot suites share: the light and dark palettes they render with (Fusion, so the
// pictures do not depend on the desktop's theme) and a fixture, run once per appearance, that
// skips without a screenshot folder or an xcb display and names each picture after its look.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace veltrune::screens::testing {

inline QPalette darkShotPalette() {
  QPalette p;
  const QColor window(0x1e, 0x1e, 0x1e), base(0x28, 0x28, 0x28), text(0xe8, 0xe8, 0xe8);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0xe8, 0xe8, 0xe8, 0x8c));
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  return p;
}

inline QPalette lightShotPalette() {
  QPalette p = QApplication::style()->standardPalette();
  p.setColor(QPalette::Highlight, QColor(0x00, 0x7a, 0xff));
  p.setColor(QPalette::Window, QColor(0xf2, 0xf2, 0xf2));
  return p;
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
