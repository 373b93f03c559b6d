#pragma once
// The network-diagnosis sheet: runs the diagnosis when shown, lists its three steps with their
// status and text as they change, runs it again on request and copies the report.
//
// Threads: main thread.

#include <QDialog>
#include <QPointer>
#include <vector>

#include "App/Screens/Models/PagesContext.h"

class QPushButton;
class QVBoxLayout;

namespace veltrune::screens {

class DesktopActions;

class DiagnosisSheet : public QDialog {
  Q_OBJECT
 public:
  // Owns `diagnosis` (made for this sheet, in its first state).
  DiagnosisSheet(DiagnosisPort* diagnosis, DesktopActions& desktop, QWidget* parent = nullptr);

  DiagnosisPort& diagnosis() const { return *diagnosis_; }
  // Clears the clipboard and puts the report of the steps on it.
  void copyReport();

  QPushButton* rerunButton() const { return rerun_; }
  QPushButton* copyButton() const { return copy_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refreshButtons();
  void refreshSteps();

  DiagnosisPort* diagnosis_;
  DesktopActions& desktop_;
  QPushButton* rerun_;
  QPushButton* copy_;
  QVBoxLayout* stepList_;
  std::vector<QWidget*> cards_;
};

}  // namespace veltrune::screens
