/*
 * Builds the shared header and button pair for small dialogs and lets the header move the window.
 * The widgets are children of the dialog, which deletes them, so the returned structs are only
 * handles to them.
 */
#include "dubbing/forms/dialog_header.h"

#include <QDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

#include "dubbing/shared.h"

namespace tessaro {

DialogHeader BuildDialogHeader(QDialog* dialog, const char* section, int titleWidth) {
  dialog->setAutoFillBackground(true);
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, QColor(233, 231, 232));
  dialog->setPalette(pal);

  DialogHeader header;
  header.image = new QLabel(dialog);
  header.image->setObjectName("Image1");
  // The width is taken once, so a later resize of the dialog does not stretch the bar.
  header.image->setGeometry(0, 0, dialog->width(), 32);
  header.image->setPixmap(ReadPicture(VideoImagePath() + "Tessaro_VolumeBottom.png"));
  header.image->setScaledContents(true);
  header.title = new QLabel(ReadLangText(section, "Title"), dialog);
  header.title->setObjectName("lblTitle");
  header.title->setGeometry(12, 6, titleWidth, 20);
  QFont titleFont = header.title->font();
  // Tahoma stands in where the preferred font is not installed.
  const bool yaHei = QFontDatabase::families().contains(QStringLiteral("微软雅黑"));
  titleFont.setFamily(yaHei ? QStringLiteral("微软雅黑") : QStringLiteral("Tahoma"));
  titleFont.setBold(true);
  header.title->setFont(titleFont);
  return header;
}

DialogButtons BuildOkCancel(QDialog* dialog, const char* section, int left, int top) {
  DialogButtons buttons;
  buttons.ok = new QPushButton(ReadLangText(section, "btnOK"), dialog);
  buttons.ok->setObjectName("btnOk");
  buttons.ok->setGeometry(left, top, 75, 28);
  buttons.cancel = new QPushButton(ReadLangText(section, "btnCancel"), dialog);
  buttons.cancel->setObjectName("btnCancel");
  // The offset of 85 is the button width of 75 plus a gap of 10.
  buttons.cancel->setGeometry(left + 85, top, 75, 28);
  return buttons;
}

bool DragByHeader(QDialog* dialog, const DialogHeader& header, QObject* o, QEvent* e) {
  // The type test must come before the cast, since only then is the event known to be a mouse
  // event. Other events return false and go on to normal handling.
  if ((o != header.image && o != header.title) || e->type() != QEvent::MouseButtonPress ||
      static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton) {
    return false;
  }
  if (QWindow* w = dialog->windowHandle()) w->startSystemMove();
  return true;
}

}  // namespace tessaro
