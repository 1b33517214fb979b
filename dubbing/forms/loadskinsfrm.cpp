/*
 * Reads one style sheet file from the host folder at construction and hands it to the forms that
 * ask for it through Apply.
 */
#include "dubbing/forms/loadskinsfrm.h"

#include <QFile>

#include "dubbing/shared.h"
#include "platform/os/files.h"

namespace tessaro {
namespace {
// Far beyond the skin's few KiB.
constexpr size_t kMaxSkinBytes = 1 << 20;
}  // namespace

TfrmLoadSkins::TfrmLoadSkins(QWidget* parent) : QWidget(parent) {
  setObjectName("frmLoadSkins");
  hide();
  m_skinFolder = HostFolder() + "Images/Skins/";
  m_skinName = "Morvask";
  std::string sheet;
  // A failed read leaves the sheet empty, yet the skin still counts as active.
  if (os::ReadFileBounded(QFile::encodeName(m_skinFolder + m_skinName + ".qss").toStdString(), kMaxSkinBytes, &sheet))
    m_styleSheet = QString::fromUtf8(sheet.data(), qsizetype(sheet.size()));
  m_active = true;
}

void TfrmLoadSkins::Apply(QWidget* form) const {
  if (m_active && form) form->setStyleSheet(m_styleSheet);
}

}  // namespace tessaro
