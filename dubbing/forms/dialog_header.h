// The header of the dubbing tool's small grey dialogs: the bar picture
// across the top and the bold title over it. The dialogs are frameless, so
// the header is what drags them.
#pragma once

class QDialog;
class QEvent;
class QLabel;
class QObject;

namespace tessaro {

struct DialogHeader {
  QLabel* image = nullptr;
  QLabel* title = nullptr;
};

// Paints the dialog's grey background and builds its header, the title read
// from [section] Title; call once the dialog has its size. The caller
// installs its event filter on both labels and lowers the picture.
DialogHeader BuildDialogHeader(QDialog* dialog, const char* section, int titleWidth);

// For the dialog's eventFilter: a left press on the header starts a window
// move and is eaten (true).
bool DragByHeader(QDialog* dialog, const DialogHeader& header, QObject* o, QEvent* e);

}  // namespace tessaro
