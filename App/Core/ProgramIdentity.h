#pragma once
// The program as Qt knows it: its name ("veltrune", which folders and the URL hand-off derive
// from), its version (the project's, set by CMake) and Qt's own texts (file dialog, standard
// buttons, a text field's menu) in Simplified Chinese like the rest of the program. The name
// shown to users is the product's (ProductName.h), set with the window system's names.
//
// Threads: main thread, right after the application object exists.

#include <QString>

class QCoreApplication;

namespace veltrune {

// The project's version ("1.2.3"), as CMake's project() gives it.
QString programVersion();

// Name, version and Qt's Chinese texts, for the whole process.
void applyProgramIdentity(QCoreApplication& application);

// Loads Qt's Simplified Chinese translations from `folder` (by default where Qt keeps them; on
// Debian the package qt6-translations-l10n puts them there) into `application`. False when they
// are not there: Qt's texts then stay English.
bool installQtChinese(QCoreApplication& application, const QString& folder = {});

}  // namespace veltrune
