#pragma once
// The login screen's own controls: the brand panel with its per-edition texts, the edition tabs,
// the form header, the input box, the error line, the divider with a caption, the platform badge
// and the two button styles.

#include <QColor>
#include <QLineEdit>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <vector>

#include "App/Screens/Style/Widgets.h"

class QVBoxLayout;

namespace veltrune::screens {

enum class LoginEdition { personal, team };
QString editionRawValue(LoginEdition edition);
// Personal for anything but exactly "team".
LoginEdition editionFromRaw(const QString& raw);
QString editionTitle(LoginEdition edition);

enum class SsoPlatform { feishu, dingtalk };
QString platformRawValue(SsoPlatform platform);
// Exactly "feishu" or "dingtalk"; nothing for any other text.
std::optional<SsoPlatform> platformFromRaw(const QString& raw);
QString platformDisplayName(SsoPlatform platform);
QString platformBadgeLetter(SsoPlatform platform);
QColor platformBadgeColor(SsoPlatform platform);

struct BrandContent {
  struct Feature {
    QString symbol;
    QString title;
    QString detail;
    bool operator==(const Feature&) const = default;
  };
  QString tagline;
  std::vector<Feature> features;
  bool operator==(const BrandContent&) const = default;

  static const BrandContent& personal();
  static const BrandContent& team();
};

class BrandPanel : public QWidget {
  Q_OBJECT
 public:
  // How long a change of content takes to cross-fade (ease-in-out).
  static constexpr int kContentFadeMs = 200;
  explicit BrandPanel(QWidget* parent = nullptr);
  void setContent(const BrandContent& content);
  const BrandContent& content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BrandContent content_;
  TextLabel* tagline_;
  QWidget* features_ = nullptr;
  QVBoxLayout* column_;
};

class PlatformBadge : public QWidget {
  Q_OBJECT
 public:
  PlatformBadge(SsoPlatform platform, int size, QWidget* parent = nullptr);
  void setPlatform(SsoPlatform platform);
  SsoPlatform platform() const { return platform_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SsoPlatform platform_;
  int size_;
};

class EditionTabs : public QWidget {
  Q_OBJECT
 public:
  explicit EditionTabs(LoginEdition selection, QWidget* parent = nullptr);
  LoginEdition selection() const { return selection_; }
  // Slides the underline to the new tab; emits nothing.
  void setSelection(LoginEdition edition);
  QPushButton* tab(LoginEdition edition) const;

 signals:
  void selected(veltrune::screens::LoginEdition edition);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRectF underlineFor(LoginEdition edition) const;
  void restyle();

  LoginEdition selection_;
  QPushButton* personal_;
  QPushButton* team_;
  QVariantAnimation slide_;
  QRectF underline_;
};

class Header : public QWidget {
  Q_OBJECT
 public:
  Header(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  TextLabel* title() const { return title_; }
  TextLabel* subtitle() const { return subtitle_; }

 private:
  TextLabel* title_;
  TextLabel* subtitle_;
};

// A red line with a warning symbol; wraps.
class ErrorText : public QWidget {
  Q_OBJECT
 public:
  explicit ErrorText(const QString& message = {}, QWidget* parent = nullptr);
  void setMessage(const QString& message);
  QString message() const { return text_->text(); }

 private:
  TextLabel* text_;
};

class DividerLabel : public QWidget {
  Q_OBJECT
 public:
  explicit DividerLabel(const QString& text, QWidget* parent = nullptr);
};

// A rounded input box around a frameless line edit, with a symbol that turns to the accent
// colour while the edit has focus.
class AuthField : public QWidget {
  Q_OBJECT
 public:
  AuthField(const QString& symbol, QLineEdit* edit, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }
  // How far the focus ring is drawn: 0 quiet border, 1 accent ring (eases out over 0.12 s).
  qreal focusAmount() const { return focusAmount_; }
  QVariantAnimation* focusAnimation() { return &focusFade_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLineEdit* edit_;
  SymbolView* symbol_;
  bool focused_ = false;
  qreal focusAmount_ = 0.0;
  QVariantAnimation focusFade_;
};

// Full-width accent button, 38 high; with a white spinner in front of the text while busy.
class AuthPrimaryButton : public QPushButton {
  Q_OBJECT
 public:
  explicit AuthPrimaryButton(const QString& text, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool isBusy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool busy_ = false;
  int angle_ = 0;
  QTimer spin_;
};

// Full-width outlined button, 38 high, optionally with a platform badge before the text.
class AuthOutlineButton : public QPushButton {
  Q_OBJECT
 public:
  explicit AuthOutlineButton(const QString& text, QWidget* parent = nullptr);
  void setBadge(SsoPlatform platform);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<SsoPlatform> badge_;
};

}  // namespace veltrune::screens
