// The eight exports, reached by ordinal through one table.
#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWindow>

#include "dubbing/forms/guideformatfrm.h"
#include "dubbing/forms/loadskinsfrm.h"
#include "dubbing/forms/mainfrm.h"
#include "dubbing/forms/volumeratiofrm.h"
#include "dubbing/tessaro_host.h"

namespace tessaro {
namespace {

// Both belong to the host. The QPointer turns null when the timer dies, but the cell is a plain
// address and must stay valid as long as pages are reported.
QPointer<QObject> HostTimer;
int32_t* HostStepCell = nullptr;
intptr_t HostAppWindow = 0;

// These forms have Qt parents that may delete them first; the pointers then turn null and Free
// skips them.
QPointer<TfrmLoadSkins> SkinForm;
QPointer<TfrmMain> frmMain;
QPointer<TfrmGuideFormat> GuideFormat;
QPointer<TfrmVolumeAspect> VolumeAspect;
// Holds the main form when the host gave a native window.
QPointer<QWidget> NativeHolder;
QPointer<QWindow> ForeignParent;

void NotifyHostStep(int page) {
  // Without PluginSetNotify there is nobody to tell.
  if (!HostStepCell) return;
  *HostStepCell = page;
  // The cell is written before the start, because the host reads it when the timer fires.
  if (HostTimer) QMetaObject::invokeMethod(HostTimer, "start", Qt::DirectConnection);
}

// Compares the handle with the addresses of live widgets and does not dereference it, so a native
// window ID just finds nothing.
QWidget* FindLiveWidget(intptr_t handle) {
  if (!handle) return nullptr;
  for (QWidget* w : QApplication::allWidgets())
    if (reinterpret_cast<intptr_t>(w) == handle) return w;
  return nullptr;
}

template <class T>
void Free(QPointer<T>& form) {
  if (!form) return;
  T* f = form.data();
  // Cleared before the close and the delete, so that a PluginDestroy entered again while the form
  // goes, as from the host's destroyed handler, does not free it twice.
  form = nullptr;
  if (f->isVisible()) f->close();
  delete f;
}

}  // namespace

TessaroBool PluginIsAvailable() { return 1; }

int32_t PluginSetNotify(QObject* hostTimer, int32_t* stepCell) {
  HostTimer = hostTimer;
  HostStepCell = stepCell;
  // Reports page 1 without waiting for the main form. With a null cell, NotifyHostStep later
  // returns without starting the timer.
  if (HostStepCell) *HostStepCell = 1;
  if (HostTimer) QMetaObject::invokeMethod(HostTimer, "start", Qt::DirectConnection);
  return 4;
}

void PluginSetAppHandle(intptr_t window) { HostAppWindow = window; }

void PluginDestroy();

// parentWindow is either the address of a live QWidget, which then holds the forms directly, or a
// native window ID. For the latter a frameless holder widget is placed inside the foreign window
// and acts as the parent. Returns 0 without a QApplication, while a main form exists, or when the
// parent cannot be used.
TessaroBool PluginCreate(intptr_t appWindow, intptr_t parentWindow, int32_t width, int32_t height) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || frmMain) return 0;
  QWidget* parent = FindLiveWidget(parentWindow);
  QWindow* foreign = nullptr;
  if (!parent) {
    if (!parentWindow || QGuiApplication::platformName() == "offscreen") return 0;
    foreign = QWindow::fromWinId(WId(parentWindow));
    if (!foreign) return 0;
    ForeignParent = foreign;
    NativeHolder = new QWidget(nullptr, Qt::FramelessWindowHint);
    NativeHolder->setObjectName("TessaroNativeHolder");
    // Forces the native window into being; until then windowHandle() is null and could not be
    // given a parent.
    NativeHolder->winId();
    NativeHolder->windowHandle()->setParent(foreign);
    parent = NativeHolder;
  }
  // Created first because the other forms go through its Apply, and freed after them in
  // PluginDestroy.
  SkinForm = new TfrmLoadSkins(parent);
  frmMain = new TfrmMain(parent, NotifyHostStep);
  SkinForm->Apply(frmMain);
  PluginSetAppHandle(appWindow);
  // A zero or negative size from the host is raised to 1.
  frmMain->resize(std::max(1, width), std::max(1, height));
  if (NativeHolder) {
    NativeHolder->resize(frmMain->size());
    NativeHolder->move(0, 0);
    NativeHolder->show();
  }
  frmMain->show();
  frmMain->raise();
  frmMain->move(0, 0);
  GuideFormat = new TfrmGuideFormat(frmMain);
  SkinForm->Apply(GuideFormat);
  frmMain->SetGuideFormat(GuideFormat);
  VolumeAspect = new TfrmVolumeAspect(frmMain);
  SkinForm->Apply(VolumeAspect);
  frmMain->SetVolumeAspect(VolumeAspect);
  // Runs pending events, so the host's window may be ended in here before it sees the result;
  // CreateWizard checks for that on return.
  QCoreApplication::processEvents();
  return 1;
}

void PluginResize(int32_t width, int32_t height) {
  if (!frmMain) return;
  frmMain->resize(std::max(1, width), std::max(1, height));
  if (NativeHolder) NativeHolder->resize(frmMain->size());
  frmMain->LayoutPages();
}

TessaroBool PluginQueryClose() {
  if (!frmMain) return 1;
  if (!frmMain->QueryAbortConversion()) return 0;
  // The forms are gone before the host gets its yes, so a later PluginDestroy finds only null
  // pointers.
  PluginDestroy();
  return 1;
}

void PluginReserved(int32_t, int32_t) {}

void PluginDestroy() {
  // The worker ends and open dialogs close before any form is freed.
  if (frmMain) frmMain->Shutdown();
  // Both dialogs are children of frmMain, so they go before it; otherwise its destructor would
  // delete them.
  Free(VolumeAspect);
  Free(GuideFormat);
  Free(frmMain);
  if (SkinForm) SkinForm->SetActive(false);
  Free(SkinForm);
  // The holder is the parent of the forms above, so it can go only after them.
  if (NativeHolder) {
    QWidget* h = NativeHolder.data();
    NativeHolder = nullptr;
    delete h;
  }
  // The wrapper made by fromWinId goes last, since the holder's window was made its child.
  if (ForeignParent) {
    QWindow* f = ForeignParent.data();
    ForeignParent = nullptr;
    delete f;
  }
}

}  // namespace tessaro

// Entry n is ordinal n ("extern": a const table would otherwise stay local).
extern "C" __attribute__((visibility("default"))) void* const TessaroOrdinals[kTessaroOrdinalCount];
extern "C" {
// The order is the contract with the host: TessaroPlugin::Load casts each entry to the function
// type of its ordinal without being able to check it, so a moved line would bind the wrong
// function.
void* const TessaroOrdinals[kTessaroOrdinalCount] = {
    nullptr,
    reinterpret_cast<void*>(&tessaro::PluginIsAvailable),
    reinterpret_cast<void*>(&tessaro::PluginSetNotify),
    reinterpret_cast<void*>(&tessaro::PluginCreate),
    reinterpret_cast<void*>(&tessaro::PluginResize),
    reinterpret_cast<void*>(&tessaro::PluginQueryClose),
    reinterpret_cast<void*>(&tessaro::PluginSetAppHandle),
    reinterpret_cast<void*>(&tessaro::PluginReserved),
    reinterpret_cast<void*>(&tessaro::PluginDestroy),
};
}
