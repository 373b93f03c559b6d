#pragma once
// The main window's content while a login is held: a sidebar of the pages in two groups with the
// account menu at its foot, and the chosen page in the detail column. The chosen page is the
// application model's page, not state of this view; each page is built afresh when chosen.

#include <QPointer>
#include <QWidget>

#include "App/Screens/Models/ScreenContext.h"

class QListWidget;
class QToolButton;
class QVBoxLayout;

namespace veltrune::screens {

class TextLabel;

class MainView : public QWidget {
  Q_OBJECT
 public:
  // Needs app, network, installer, api and desktop of `context`; pageFactory for the pages of
  // other areas (a placeholder is shown where it gives none).
  explicit MainView(const ScreenContext& context, QWidget* parent = nullptr);

  QListWidget* sidebar() const { return sidebar_; }
  QWidget* currentPage() const { return page_; }
  TextLabel* heading() const { return heading_; }
  QString title() const;

  // The margin around every page and the space under its heading.
  static constexpr int kPageMargin = 16;

  static const AppPage kFirstGroup[4];
  static const AppPage kSecondGroup[2];

 signals:
  void titleChanged(const QString& title);

 private:
  void pageChanged();
  void selectionChanged();
  void refreshAccount();
  int rowOf(AppPage page) const;

  ScreenContext ctx_;
  QListWidget* sidebar_;
  QToolButton* account_;
  TextLabel* name_;
  TextLabel* email_;
  TextLabel* heading_;
  QVBoxLayout* detail_;
  QPointer<QWidget> page_;
  AppPage shown_ = AppPage::home;
  bool syncing_ = false;
};

}  // namespace veltrune::screens
