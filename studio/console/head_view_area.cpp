/*
 * Builds the widget and answers every key with an empty array.
 */
#include "studio/console/head_view_area.h"

CHeadViewArea::CHeadViewArea(QWidget* parent) : QWidget(parent) {}

QByteArray CHeadViewArea::GetUserValue(const QByteArray&) const { return {}; }
