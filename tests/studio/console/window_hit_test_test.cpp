/*
 * Checks which part of a frameless-style layout a point belongs to, from the point, the window
 * size and two flags. Only the resizable layout has side and corner zones, and maximised wins over
 * resizable: the last row finds no bottom edge.
 */
#include "studio/console/windows/window_hit_test.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(WindowHitTestTest, Zones) {
  // The points are measured against this size: 600 - 12 = 588 is the first column outside the
  // title bar, so 587 still hits it. At the corners, 597 and 397 lie 3 px from the far edges.
  const QSize size(600, 400);
  struct Case {
    int x, y;
    bool maximized, resizable;
    int expected;
  } cases[] = {
      // Normal layout: title bar without its 12 rightmost pixels, and the bottom edge.
      {10, 10, false, false, kHitCaption},
      {587, 10, false, false, kHitCaption},
      {588, 10, false, false, kHitNone},
      {300, 200, false, false, kHitNone},
      {300, 396, false, false, kHitBottom},
      {2, 396, false, false, kHitNone},
      {2, 200, false, false, kHitNone},
      // Live layout: every border resizes.
      {10, 10, false, true, kHitCaption},
      {3, 10, false, true, kHitLeft},
      {597, 200, false, true, kHitRight},
      {300, 2, false, true, kHitTop},
      {300, 397, false, true, kHitBottom},
      {2, 2, false, true, kHitTopLeft},
      {597, 2, false, true, kHitTopRight},
      {2, 397, false, true, kHitBottomLeft},
      {597, 397, false, true, kHitBottomRight},
      {300, 200, false, true, kHitClient},
      // Maximised: a 30 px title, nothing else.
      {595, 20, true, false, kHitCaption},
      {300, 396, true, true, kHitNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowHitTest({c.x, c.y}, size, c.maximized, c.resizable), c.expected)
        << c.x << "," << c.y << " max " << c.maximized << " live " << c.resizable;
}

}  // namespace
}  // namespace console
