#include "dubbing/forms/loadskinsfrm.h"

#include <QFile>

#include "dubbing/shared.h"

namespace tessaro {

TfrmLoadSkins::TfrmLoadSkins(QWidget* parent) : QWidget(parent) {
  setObjectName("frmLoadSkins");
  hide();
  m_skinFolder = HostFolder() + "Images/Skins/";
  m_skinName = "Morvask";
  QFile file(m_skinFolder + m_skinName + ".qss");
  if (file.open(QIODevice::ReadOnly)) m_styleSheet = QString::fromUtf8(file.readAll());
  m_active = true;
}

void TfrmLoadSkins::Apply(QWidget* form) const {
  if (m_active && form) form->setStyleSheet(m_styleSheet);
}

}  // namespace tessaro
