#include "studio/console/webpage.h"

#include <QKeyEvent>

WebPage::WebPage(QWidget* parent) : QDialog(parent) {
  // A window of its own, kept over the panel by the main window.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ui.setupUi(this);
}

void WebPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}
