#include "App/Core/ProgramIdentity.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace veltrune {

QString programVersion() { return QStringLiteral(VELTRUNE_VERSION); }

void applyProgramIdentity(QCoreApplication& application) {
  QCoreApplication::setApplicationName(QStringLiteral("veltrune"));
  QCoreApplication::setApplicationVersion(programVersion());
  installQtChinese(application);
}

bool installQtChinese(QCoreApplication& application, const QString& folder) {
  const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  // Every text of the program is Simplified Chinese, whatever the session's locale says.
  const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
  auto* translator = new QTranslator(&application);
  if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), from)) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace veltrune
