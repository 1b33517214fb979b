// The main window as a frameless top-level window: window states, the mini
// window standing in for the minimised window, the hide-main question and
// the relay panel row.
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <QLayout>

#include "studio/console/windows/main_window.h"
#include "studio/console/windows/mini_window.h"
#include "studio/account/window_placement.h"

void DavavuRazu::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  const Qt::WindowStates state = windowState();
  if (state & Qt::WindowMinimized) {
    m_bMiniMode = 1;
    ShowMiniWindow(true);
    return;
  }
  if (m_bMiniMode) {
    ShowMiniWindow(false);
    m_bMiniMode = 0;
  }
  if (state & Qt::WindowMaximized) {
    m_bMaximized = 1;
    if (m_bLiveLayout && m_pSession->Settings().Live()) {
      ui.MaxButton->setChecked(true);
    } else {
      // Outside the live layout the window keeps its size: back at once,
      // after the window system has finished this change.
      QTimer::singleShot(0, this, [this] {
        if (!(m_bLiveLayout && m_pSession->Settings().Live())) showNormal();
      });
    }
    return;
  }
  m_bMaximized = 0;
  ui.MaxButton->setChecked(false);
}

void DavavuRazu::ShowMiniWindow(bool show) {
  if (m_pMiniWindow) m_pMiniWindow->setVisible(show);
  // The source menu is filled again as the source button does, its pop-up
  // closed at once.
  FillCameraMenu();
}

QWidget* DavavuRazu::BoxParent() {
  if (m_bMiniMode && m_pMiniWindow && m_pMiniWindow->isVisible()) return m_pMiniWindow;
  return this;
}

void DavavuRazu::on_m_bIsHideMinInterface_Prompt() {
  m_HideMainPromptTimer.stop();
  // Over the window it asks about, where a window manager keeps it.
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), QStringLiteral("是否需要隐藏主界面？"),
                  QMessageBox::Ok | QMessageBox::No, this);
  box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确 定"));
  box.button(QMessageBox::No)->setText(QStringLiteral("取 消"));
  PlaceBox(&box);
  if (box.exec() == QMessageBox::Ok) showMinimized();
}

void DavavuRazu::ShowRelayPanels(bool show) {
  ui.widget_9->setVisible(show);
  // The height its contents need, as at start: no empty band where the
  // panels were.
  if (layout()) layout()->activate();
  resize(width(), 100);
}
