/*
 * Turns a point into a hit code by testing rectangles in order, the first match winning. The
 * caption comes before the borders, so where they overlap it wins: in a resizable 800 by 600
 * window (400, 5) is caption and (400, 4) is the top edge.
 */
#include "studio/console/windows/window_hit_test.h"

#include <QRect>

namespace console {

int WindowHitTest(QPoint p, QSize size, bool maximized, bool resizableLayout) {
  const int w = size.width();
  const int h = size.height();
  QRect title = maximized ? QRect(0, 0, w, 30)
                : resizableLayout ? QRect(6, 5, w - 12, 25)
                                  : QRect(0, 0, w - 12, 25);
  if (title.contains(p)) return kHitCaption;
  // A maximized window has no edges to drag.
  if (maximized) return kHitNone;
  if (resizableLayout) {
    const struct {
      QRect area;
      int code;
    } zones[] = {
        {QRect(6, 25, w - 12, h - 31), kHitClient}, {QRect(0, 6, 6, h - 12), kHitLeft},
        {QRect(w - 6, 6, 6, h - 12), kHitRight},    {QRect(6, h - 6, w - 12, 6), kHitBottom},
        {QRect(0, h - 6, 6, 6), kHitBottomLeft},    {QRect(w - 6, h - 6, 6, 6), kHitBottomRight},
        {QRect(6, 0, w - 12, 6), kHitTop},          {QRect(0, 0, 6, 6), kHitTopLeft},
        {QRect(w - 6, 0, 6, 6), kHitTopRight},
    };
    for (const auto& zone : zones)
      if (zone.area.contains(p)) return zone.code;
    return kHitClient;
  }
  // Outside the resizable layout only the bottom edge resizes, without its corners.
  if (QRect(6, h - 6, w - 12, 6).contains(p)) return kHitBottom;
  return kHitNone;
}

}  // namespace console
