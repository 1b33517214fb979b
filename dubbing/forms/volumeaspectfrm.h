// The volume-ratio dialog: made and freed with the main form, no controls yet.
#pragma once

#include <QDialog>

namespace tessaro {

class TfrmVolumeAspect : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmVolumeAspect(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("frmVolumeAspect");
  }
};

}  // namespace tessaro
