// The main window's form and flags for tests that check what it shows,
// the source model's state as read-only copies, and the forms of the
// companions.
#pragma once

#include "studio/console/windows/camera_window.h"
#include "studio/console/windows/chat_page.h"
#include "studio/console/windows/main_window.h"
#include "studio/console/windows/mini_window.h"
#include "studio/console/windows/settings_dialog.h"

// Gives tests direct reach into the members of the console's windows. FormOf picks a Form overload
// by the pointer's static type, while Inside wraps a main or camera window in a view built on the
// spot. Reference members of a view follow the window, but the const values are copies taken when
// the view was built, so call Inside again after a change. A view must not outlive its window.
struct ConsoleFormAccess {
  static Ui::WebPage& Form(WebPage* page) { return page->ui; }
  static Ui::DlgSetting& Form(DlgSetting* dialog) { return dialog->ui; }
  static Ui::SmallInterface& Form(SmallInterface* mini) { return mini->ui; }
  static LiveTitle*& TitleDialog(SmallInterface* mini) { return mini->m_pLiveTitle; }
  static QTimer& PlacedTop(SmallInterface* mini) { return mini->m_PlacedTop; }
};
template <class Window>
auto& FormOf(Window* window) {
  // Resolved at compile time: a pointer that converts to none of the Form parameters fails to
  // build.
  return ConsoleFormAccess::Form(window);
}

struct DavavuRazuTestAccess {
  explicit DavavuRazuTestAccess(DavavuRazu& w)
      : ui(w.ui),
        m_bSourceActive(w.Sources().Active()),
        m_bRelaySource(w.Sources().RelayChosen()),
        m_bRelayAvailable(w.m_bRelayAvailable),
        m_bMiniMode(w.m_bMiniMode),
        m_bMaximized(w.m_bMaximized),
        m_bScreenChosen(w.Sources().ScreenChosen()),
        m_bSourceSwitchEnabled(w.m_bSourceSwitchEnabled),
        m_bSwitchFromMain(w.m_bSwitchFromMain),
        m_pSettings(w.m_pSettings),
        m_pChatPage(w.m_pChatPage),
        m_bLayoutDone(w.m_bLayoutDone),
        m_WidthFitSettles(w.m_WidthFitSettles),
        m_pPreviewWindow(w.m_pPreviewWindow),
        m_HideMainPromptTimer(w.m_HideMainPromptTimer),
        m_pCameraWindow(w.m_pCameraWindow),
        m_pTitleDialog(w.m_pTitleDialog),
        m_pMiniWindow(w.m_pMiniWindow) {}

  Ui::DavavuRazuClass& ui;
  // Copied from Sources() at construction, so a view kept while the source changes still shows the
  // old value.
  const int m_bSourceActive;
  const bool m_bRelaySource;
  bool& m_bRelayAvailable;
  int& m_bMiniMode;
  int& m_bMaximized;
  const bool m_bScreenChosen;
  bool& m_bSourceSwitchEnabled;
  bool& m_bSwitchFromMain;
  // Refers to the window's own pointer, not a copy of it: a later reassignment in the window shows
  // here, and assigning here changes the window.
  DlgSetting*& m_pSettings;
  WebPage*& m_pChatPage;
  bool& m_bLayoutDone;
  QDeadlineTimer& m_WidthFitSettles;
  PreviewUI*& m_pPreviewWindow;
  QTimer& m_HideMainPromptTimer;
  CameraAccording*& m_pCameraWindow;
  LiveTitle*& m_pTitleDialog;
  SmallInterface*& m_pMiniWindow;
};

inline DavavuRazuTestAccess Inside(DavavuRazu& window) { return DavavuRazuTestAccess(window); }

// The floating camera window's form and camera, read-only but for the form.
struct CameraAccordingTestAccess {
  explicit CameraAccordingTestAccess(CameraAccording& w)
      : ui(w.ui),
        m_pCamera(w.m_pCamera),
        m_bSubscribed(w.m_bSubscribed),
        m_nCameraIndex(w.m_nCameraIndex),
        m_nSizeIndex(w.m_nSizeIndex),
        m_bActive(w.m_bActive) {}

  Ui::CameraAccording& ui;
  // Only the pointer is fixed; non-const calls on the camera behind it still compile.
  console::ICamera* const m_pCamera;
  const int m_bSubscribed;
  const int m_nCameraIndex;
  const int m_nSizeIndex;
  const bool m_bActive;
};

inline CameraAccordingTestAccess Inside(CameraAccording& window) { return CameraAccordingTestAccess(window); }
