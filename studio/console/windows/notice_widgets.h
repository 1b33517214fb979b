// Small widgets of the console: the pulsing pause button, the running
// caption strip, the shade behind modal dialogs and the countdown notice.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include "ui_countdown_popup.h"
#include "ui_shade.h"
#include "ui_scrolling_text.h"

class QFlashingPushButton : public QPushButton {
  Q_OBJECT
 public:
  explicit QFlashingPushButton(QWidget* parent = nullptr);
  void Start() { m_Timer.start(100); }
  void Stop() { m_Timer.stop(); }
  int Frame() const { return m_nFrame; }
  // The picture the button shows now.
  QString PicturePath() const;

 public slots:
  void on_Timer();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer m_Timer;
  int m_nFrame = 3;
  bool m_bFalling = false;
  bool m_bNormal = true;
};

class TextScrolling : public QWidget {
  Q_OBJECT
 public:
  explicit TextScrolling(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  void SetTexts(const QString& first, const QString& second);
  // The font the texts are drawn in.
  QFont TextFont() const { return ui.label->font(); }
  void Start(int milliseconds) { m_Timer.start(milliseconds); }
  bool Running() const { return m_Timer.isActive(); }

  Ui::TextScrollingClass ui;

 public slots:
  void on_Timer();

 private:
  QTimer m_Timer;
  int m_nOffset = 0;
};

class KeepBackgroundLabel : public QDialog {
  Q_OBJECT
 public:
  explicit KeepBackgroundLabel(QWidget* parent = nullptr);
  Ui::KeepBackgroundLabel ui;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

class BeginLiveCountdown : public QDialog {
  Q_OBJECT
 public:
  explicit BeginLiveCountdown(QWidget* parent = nullptr);
  void SetText(const QString& text);
  Ui::BeginLiveCountdown ui;
};
