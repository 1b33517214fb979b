// What the console's frameless windows share: they move by their plain
// background, and they ignore the keys that would end a dialog.
#pragma once

#include <initializer_list>

class QMouseEvent;
class QWidget;

namespace console {

// Escape, Return and Enter: a plain dialog would close or press its default
// button on them.
bool IsDialogEndKey(int key);

// A left press on the window itself, on no child or on one of the
// background widgets starts a window move; true when it did.
bool MoveByBackground(QWidget* window, const QMouseEvent* event, std::initializer_list<const QWidget*> background);

}  // namespace console
