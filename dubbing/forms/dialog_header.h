// The frame of the dubbing tool's small grey dialogs: the bar picture across
// the top with the bold title over it, and OK and Cancel. The dialogs are
// frameless, so the header is what drags them.
#pragma once

class QDialog;
class QEvent;
class QLabel;
class QObject;
class QPushButton;

namespace tessaro {

struct DialogHeader {
  QLabel* image = nullptr;
  QLabel* title = nullptr;
};

// Paints the dialog's grey background and builds its header, the title read
// from [section] Title; call once the dialog has its size. The caller
// installs its event filter on both labels and lowers the picture.
DialogHeader BuildDialogHeader(QDialog* dialog, const char* section, int titleWidth);

struct DialogButtons {
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
};

// OK and Cancel side by side, OK's top left at (left, top), their texts from
// [section]; the caller connects them.
DialogButtons BuildOkCancel(QDialog* dialog, const char* section, int left, int top);

// For the dialog's eventFilter: a left press on the header starts a window
// move and is eaten (true).
bool DragByHeader(QDialog* dialog, const DialogHeader& header, QObject* o, QEvent* e);

}  // namespace tessaro
