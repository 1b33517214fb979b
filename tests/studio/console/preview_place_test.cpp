#include "studio/console/windows/preview_place.h"

#include <gtest/gtest.h>

namespace console {
namespace {

// A 326x286 preview; the panel row 105 px high; a 1366x768 screen.
TEST(HoverPreviewPositionTest, BelowTheRowElseAboveItAlwaysOnTheScreen) {
  const QSize preview(326, 286);
  const QRect area(0, 0, 1366, 768);
  struct Case {
    const char* what;
    QPoint usual;
    QRect row;
    QPoint expected;
  } cases[] = {
      {"room below", QPoint(300, 300), QRect(200, 40, 578, 105), QPoint(300, 300)},
      // The row near the screen's foot: the usual place would start at 865.
      {"no room below", QPoint(325, 865), QRect(200, 605, 578, 105), QPoint(325, 605 - 286)},
      {"off the right edge", QPoint(1200, 300), QRect(1100, 40, 578, 105), QPoint(1366 - 326, 300)},
      {"off the left edge", QPoint(-40, 300), QRect(-20, 40, 578, 105), QPoint(0, 300)},
      // No room above either (a row at the top of a short screen): on the area.
      {"no room anywhere", QPoint(100, 800), QRect(0, 100, 578, 105), QPoint(100, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QPoint at = HoverPreviewPosition(c.usual, c.row, preview, area);
    EXPECT_EQ(at, c.expected);
    EXPECT_TRUE(area.contains(QRect(at, preview)));
  }
  // Above the row it covers none of the panels.
  const QRect row(200, 605, 578, 105);
  EXPECT_FALSE(QRect(HoverPreviewPosition(QPoint(325, 865), row, preview, area), preview).intersects(row));
}

}  // namespace
}  // namespace console
