/*
 * Maps pages to their titles and symbols, and trims typed text for the screens.
 */
#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

QString pageTitle(AppPage page) { return appPageTitle(page); }

QString pageSymbol(AppPage page) {
  switch (page) {
    case AppPage::home: return QStringLiteral("globe");
    case AppPage::remoteDesktop: return QStringLiteral("display");
    case AppPage::fileShare: return QStringLiteral("folder");
    case AppPage::teamNav: return QStringLiteral("square.grid.2x2");
    case AppPage::logs: return QStringLiteral("doc.plaintext");
    case AppPage::settings: return QStringLiteral("gearshape");
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new page lacks a symbol.
  return {};
}

}  // namespace veltrune::screens

#include "App/Screens/Models/ScreenContext.h"

namespace veltrune::screens {

// Moves both ends inward past blanks: " \tann " has size 6, begin stops at 2 and end at 5, giving
// "ann". All-blank text gives an empty string.
QString trimSpacesTabs(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace veltrune::screens
