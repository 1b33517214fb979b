#include "studio/console/windows/preview_place.h"

#include <algorithm>

namespace console {

QPoint HoverPreviewPosition(QPoint usual, QRect row, QSize preview, QRect area) {
  QRect placed(usual, preview);
  if (placed.bottom() > area.bottom()) placed.moveBottom(row.top() - 1);
  // Wholly on the area; the top left corner wins where it cannot all fit.
  placed.moveLeft(std::max(area.left(), std::min(placed.left(), area.right() - preview.width() + 1)));
  placed.moveTop(std::max(area.top(), std::min(placed.top(), area.bottom() - preview.height() + 1)));
  return placed.topLeft();
}

}  // namespace console
