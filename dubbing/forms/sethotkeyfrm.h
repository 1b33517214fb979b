// The record-hotkey dialog: F1 to F12.
#pragma once

#include <QDialog>

#include "dubbing/forms/dialog_header.h"

class QComboBox;
class QLabel;

namespace tessaro {

class TfrmSetHotkey : public QDialog {
  Q_OBJECT
 public:
  // currentCode: the virtual-key code shown (112 F1 .. 123 F12).
  TfrmSetHotkey(QWidget* mainForm, int currentCode);
  // The chosen code; only meaningful after the dialog was accepted.
  int SelectedCode() const;

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  QWidget* m_mainForm;
  DialogHeader m_header;
  QLabel* m_tip = nullptr;
  QComboBox* m_hotkey = nullptr;
  DialogButtons m_buttons;
};

}  // namespace tessaro
