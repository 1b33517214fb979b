// Host header of the dubbing plug-in libTessaro.so.
//
// The library exports one symbol, TessaroOrdinals: entry n is the function of
// ordinal n (entry 0 is unused). Load the library by absolute path, look the
// table up with dlsym and cast each entry to its type below. "bool" is one
// byte (non-zero true). Every call comes from the host's GUI thread, the one
// that runs its QApplication.
//
// Window handles are integers: a QWidget* of the host that is alive (found in
// QApplication::allWidgets()), or a native window id (X11) that
// QWindow::fromWinId accepts.
//
// The host timer is any QObject with an invokable start(); the plug-in only
// ever starts it. The step cell receives the wizard page 1-4 before each start.
#pragma once

#include <cstdint>

class QObject;

using TessaroBool = uint8_t;

using PluginIsAvailableFn = TessaroBool (*)();
using PluginSetNotifyFn = int32_t (*)(QObject* hostTimer, int32_t* stepCell);
using PluginCreateFn = TessaroBool (*)(intptr_t appWindow, intptr_t parentWindow, int32_t width, int32_t height);
using PluginResizeFn = void (*)(int32_t width, int32_t height);
using PluginQueryCloseFn = TessaroBool (*)();
using PluginSetAppHandleFn = void (*)(intptr_t window);
using PluginReservedFn = void (*)(int32_t, int32_t);
using PluginDestroyFn = void (*)();

enum TessaroOrdinal : int {
  kPluginIsAvailable = 1,
  kPluginSetNotify = 2,
  kPluginCreate = 3,
  kPluginResize = 4,
  kPluginQueryClose = 5,
  kPluginSetAppHandle = 6,
  kPluginReserved = 7,
  kPluginDestroy = 8,
  kTessaroOrdinalCount = 9,  // size of the table
};

// The exported table: void* const TessaroOrdinals[kTessaroOrdinalCount].
#define TESSARO_ORDINALS_SYMBOL "TessaroOrdinals"
