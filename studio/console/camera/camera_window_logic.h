// The floating camera window's decisions without widgets: where it sits on
// the screen and which capture sizes its size box offers.
#pragma once

#include <utility>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>

namespace console {

// The task bar's thickness: the height the work area lacks when it is as
// wide as the screen, else the width it lacks.
int TaskbarAllowance(QSize screen, QRect workArea);
// Bottom-right corner of the screen, lifted by the allowance (also for a
// task bar at a side).
QPoint CameraWindowPosition(QSize screen, QRect workArea, QSize window);

// "640x480" texts: after a refresh 320 <= width <= 1280 and height <= 720;
// after a choice in the camera box every width from 320 on.
QStringList CameraSizeTexts(const std::vector<std::pair<int, int>>& sizes, bool refresh);
// The numbers before and after the first "x"; 0 where they do not parse.
QSize ParseCameraSize(const QString& text);
// The first item that reads 640 x 480, else -1.
int IndexOf640x480(const QStringList& items);
// The window's size for a picture: 5 px around it, 25 px tool bar and spacing.
inline QSize CameraWindowSize(QSize picture) { return {picture.width() + 10, picture.height() + 37}; }

}  // namespace console
