// The volume-ratio dialog; its page is filled by the timeline's volume work.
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
