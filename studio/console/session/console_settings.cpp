/*
 * Camera choices are compared and stored as one group, so a pick signals once, while a load runs
 * through the setters and signals once per differing value.
 */
#include "studio/console/session/console_settings.h"

#include "studio/console/session/option_document.h"

namespace console {

void ConsoleSettings::SetCameraChoice(int index, int size, QSize window) {
  if (m_r.cameraIndex == index && m_r.cameraSize == size && m_r.cameraWidth == window.width() &&
      m_r.cameraHeight == window.height())
    return;
  m_r.cameraIndex = index;
  m_r.cameraSize = size;
  m_r.cameraWidth = window.width();
  m_r.cameraHeight = window.height();
  emit changed();
}

void ConsoleSettings::Load(const OptionSettings& stored, int mode) {
  SetMouse(stored.mouse);
  SetLive(true);
  // The stored camera fields and liveModel are not copied here.
  SetRecord(stored.checkRecord);
  SetMode(mode);
  SetQuality(stored.liveLevel);
  SetVideoDir(stored.videoDir);
  SetPictureDir(stored.pictureDir);
  SetUpdate(stored.update);
}

}  // namespace console
