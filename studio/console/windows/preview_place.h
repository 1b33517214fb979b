// Where the relay panels' hover preview opens: its usual place below the
// panel row, else above the row, and always wholly on the screen's free
// area.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace console {

// usual: the preview's place below the row (the second panel's corner, 25 px
// left and 260 px down); row: the panel row on the screen; area: the screen's
// free area. Where the usual place leaves the area at the bottom, the
// preview goes above the row, clear of the panels under the pointer.
QPoint HoverPreviewPosition(QPoint usual, QRect row, QSize preview, QRect area);

}  // namespace console
