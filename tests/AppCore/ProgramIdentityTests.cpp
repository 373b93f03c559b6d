// The program's version and Qt's own texts in Chinese.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "App/Core/ProgramIdentity.h"

namespace veltrune {
namespace {

TEST(ProgramIdentity, TheVersionIsTheProjectsAndQtReportsIt) {
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(programVersion()).hasMatch())
      << programVersion().toStdString();
  applyProgramIdentity(*QCoreApplication::instance());
  EXPECT_EQ(QCoreApplication::applicationVersion(), programVersion());
  EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("veltrune"));
}

// The folder dialog's and the message boxes' words come from Qt's translations.
TEST(ProgramIdentity, QtsOwnTextsAreChinese) {
  ASSERT_TRUE(installQtChinese(*QCoreApplication::instance())) << "Qt's translations (qt6-translations-l10n) missing";
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("查找范围："));
  QTemporaryDir empty;
  EXPECT_FALSE(installQtChinese(*QCoreApplication::instance(), empty.path()));
}

}  // namespace
}  // namespace veltrune
