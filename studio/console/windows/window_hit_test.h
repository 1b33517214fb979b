// Where a press in the frameless main window drags or resizes it: the codes
// of the native hit test, decided from the point, the size and the state.
#pragma once

#include <QPoint>
#include <QSize>

namespace console {

enum HitCode : int {
  kHitNone = 0,  // not handled: the press goes to the widgets
  kHitClient = 1,
  kHitCaption = 2,
  kHitLeft = 10,
  kHitRight = 11,
  kHitTop = 12,
  kHitTopLeft = 13,
  kHitTopRight = 14,
  kHitBottom = 15,
  kHitBottomLeft = 16,
  kHitBottomRight = 17,
};

// resizableLayout: the live layout with live selected. The window buttons
// are checked by the caller (a press on them is never a drag).
int WindowHitTest(QPoint point, QSize size, bool maximized, bool resizableLayout);

}  // namespace console
