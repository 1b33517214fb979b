// The main form as a test drives it: at its designed size, shown, and on the
// edit page with a video opened.
#pragma once

#include <QString>
#include <QtTest>

#include "dubbing/forms/mainfrm.h"

namespace dubtest {

// Shown at its designed size; false when it was never exposed.
inline bool ShowForm(tessaro::TfrmMain& form) {
  form.resize(986, 600);
  form.show();
  return QTest::qWaitForWindowExposed(&form);
}

// Shown, the video opened and the edit page up; false when any step failed.
inline bool OpenEditPage(tessaro::TfrmMain& form, const QString& video) {
  if (!ShowForm(form) || !form.LoadVideoFile(video)) return false;
  form.GotoPage(+1);
  return true;
}

}  // namespace dubtest
