#pragma once
// Everything a screen is given: the models it shows (through their ports), the settings, the
// desktop, a clock and the ways to open what belongs to other areas (viewer, pages, sheets).
// Screens keep only pointers; the program's wiring owns what they point to.

#include <QDateTime>
#include <QString>
#include <functional>

#include "App/Screens/Models/Ports.h"

class QWidget;

namespace veltrune {
class AppSettings;
}

namespace veltrune::screens {

struct ScreenContext {
  AppModelPort* app = nullptr;
  NetworkPort* network = nullptr;
  InstallerPort* installer = nullptr;
  SsoPort* sso = nullptr;
  AccountApi* api = nullptr;
  RemoteDesktopPort* remoteDesktop = nullptr;
  FileSharePort* fileShare = nullptr;
  AppSettings* settings = nullptr;
  DesktopActions* desktop = nullptr;

  // The current local time; tests set a fixed one.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  // Opens the remote-desktop viewer on a peer (one viewer window at a time).
  std::function<void(const QString& host, const QString& pin, const QString& name)> openViewer;
  // Builds the page of another area for the main window's detail column; nullptr (or no
  // factory) shows a plain placeholder.
  std::function<QWidget*(AppPage page, QWidget* parent)> pageFactory;
  // Shows the network-diagnosis sheet and the site-detail sheet over `parent`.
  std::function<void(QWidget* parent)> showDiagnosis;
  std::function<void(const network::MemberCard& member, QWidget* parent)> showSiteDetail;

  // The management console's base address (for the password-reset page).
  QString consoleBaseUrl;
  // Rotation of the home page's notes banner.
  int noteIntervalMs = 5000;
};

// `text` without spaces and tabs at either end; line breaks stay.
QString trimSpacesTabs(const QString& text);

}  // namespace veltrune::screens
