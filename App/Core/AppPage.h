#pragma once
// The pages of the main window, in the order the sidebar lists them. A page is identified by its
// title.

#include <QList>
#include <QString>
#include <optional>

namespace veltrune {

enum class AppPage { home, remoteDesktop, fileShare, teamNav, logs, settings };

// All pages, in order.
const QList<AppPage>& allAppPages();
// "异地组网", "远程桌面", "文件共享", "团队导航页", "日志" or "设置".
QString appPageTitle(AppPage page);
// The page with exactly this title; nothing for any other text.
std::optional<AppPage> appPageFromTitle(const QString& title);

}  // namespace veltrune
