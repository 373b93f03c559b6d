#include "App/Screens/Sheets/DiagnosisSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Screens/Models/Ports.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

namespace {

QWidget* statusIcon(network::DiagnosisStatus status, QWidget* parent) {
  using S = network::DiagnosisStatus;
  switch (status) {
    case S::pending: return new SymbolView(QStringLiteral("circle"), 14, ColorRole::tertiary, parent);
    case S::running: return new Spinner(14, ColorRole::secondary, parent);
    case S::passed: return new SymbolView(QStringLiteral("checkmark.circle.fill"), 14, ColorRole::green, parent);
    case S::failed: return new SymbolView(QStringLiteral("xmark.circle.fill"), 14, ColorRole::red, parent);
    case S::skipped: return new SymbolView(QStringLiteral("minus.circle.fill"), 14, ColorRole::secondary, parent);
  }
  return new QWidget(parent);
}

QWidget* stepCard(const network::DiagnosisStep& step, QWidget* parent) {
  auto* card = new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.4); }, parent);
  card->setObjectName(QStringLiteral("diagnosisStep"));
  card->setProperty("status", int(step.status));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  head->addWidget(statusIcon(step.status, card));
  auto* name = new TextLabel(step.name, style::bodyBold(), ColorRole::primary, card);
  head->addWidget(name, 1);
  v->addLayout(head);
  if (!step.detail.isEmpty()) {
    // Selectable, wrapping at full height.
    auto* detail = new QLabel(card);
    detail->setObjectName(QStringLiteral("diagnosisDetail"));
    detail->setTextFormat(Qt::PlainText);
    detail->setText(style::serverText(step.detail));
    detail->setWordWrap(true);
    detail->setFont(style::callout());
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette pal = detail->palette();
    pal.setColor(QPalette::WindowText, style::readable(style::secondary(pal), style::backdrop(card), style::kTextContrast));
    detail->setPalette(pal);
    v->addWidget(detail);
  }
  return card;
}

}  // namespace

DiagnosisSheet::DiagnosisSheet(DiagnosisPort* diagnosis, DesktopActions& desktop, QWidget* parent)
    : QDialog(parent), diagnosis_(diagnosis), desktop_(desktop) {
  setObjectName(QStringLiteral("diagnosisSheet"));
  setWindowTitle(QStringLiteral("组网诊断"));
  setFixedSize(560, 520);
  diagnosis_->setParent(this);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->addWidget(new TextLabel(QStringLiteral("组网诊断"), style::headline(), ColorRole::primary, this));
  header->addStretch(1);
  rerun_ = new QPushButton(this);
  rerun_->setObjectName(QStringLiteral("diagnosisRerun"));
  rerun_->setAutoDefault(false);
  copy_ = new QPushButton(QStringLiteral("复制结果"), this);
  copy_->setObjectName(QStringLiteral("diagnosisCopy"));
  copy_->setAutoDefault(false);
  header->addWidget(rerun_);
  header->addWidget(copy_);
  v->addLayout(header);

  const auto steps = makeScrollList(this, QMargins(0, 4, 0, 4), 10);
  stepList_ = steps.layout;
  v->addWidget(steps.area, 1);

  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setObjectName(QStringLiteral("diagnosisClose"));
  close->setAutoDefault(false);
  footer->addWidget(close);
  v->addLayout(footer);

  connect(rerun_, &QPushButton::clicked, this, [this] { diagnosis_->run(); });
  connect(copy_, &QPushButton::clicked, this, &DiagnosisSheet::copyReport);
  // Escape rejects the dialog: the sheet's cancel action.
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(diagnosis_, &DiagnosisPort::stepsChanged, this, [this] {
    refreshSteps();
    refreshButtons();
  });
  connect(diagnosis_, &DiagnosisPort::runningChanged, this, &DiagnosisSheet::refreshButtons);
  refreshSteps();
  refreshButtons();
}

void DiagnosisSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // run() does nothing while a run is under way, so a second show starts nothing new.
  diagnosis_->run();
}

void DiagnosisSheet::copyReport() { desktop_.copyText(diagnosis_->reportText()); }

void DiagnosisSheet::refreshButtons() {
  const bool running = diagnosis_->isRunning();
  rerun_->setText(running ? QStringLiteral("检测中…") : QStringLiteral("重新检测"));
  rerun_->setEnabled(!running);
  copy_->setEnabled(!running && !diagnosis_->steps().empty());
}

void DiagnosisSheet::refreshSteps() {
  for (QWidget* card : cards_) {
    card->hide();
    card->deleteLater();
  }
  cards_.clear();
  const auto& steps = diagnosis_->steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    QWidget* card = stepCard(steps[i], stepList_->parentWidget());
    stepList_->insertWidget(int(i), card);
    cards_.push_back(card);
  }
}

}  // namespace veltrune::screens
