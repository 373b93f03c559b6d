#include "App/Core/AppPage.h"

namespace veltrune {

const QList<AppPage>& allAppPages() {
  static const QList<AppPage> pages{AppPage::home,    AppPage::remoteDesktop, AppPage::fileShare,
                                    AppPage::teamNav, AppPage::logs,          AppPage::settings};
  return pages;
}

QString appPageTitle(AppPage page) {
  switch (page) {
    case AppPage::home:
      return QStringLiteral("异地组网");
    case AppPage::remoteDesktop:
      return QStringLiteral("远程桌面");
    case AppPage::fileShare:
      return QStringLiteral("文件共享");
    case AppPage::teamNav:
      return QStringLiteral("团队导航页");
    case AppPage::logs:
      return QStringLiteral("日志");
    case AppPage::settings:
      return QStringLiteral("设置");
  }
  return {};
}

std::optional<AppPage> appPageFromTitle(const QString& title) {
  for (const AppPage page : allAppPages()) {
    if (appPageTitle(page) == title) return page;
  }
  return std::nullopt;
}

}  // namespace veltrune
