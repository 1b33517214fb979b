#include "studio/console/session/console_settings.h"

#include "studio/console/session/option_document.h"

namespace console {

void ConsoleSettings::SetCameraShown(bool on) {
  Camera camera = m_camera;
  camera.shown = on;
  Set(m_camera, camera);
}

void ConsoleSettings::SetCameraChoice(int index, int size, QSize window) {
  Camera camera = m_camera;
  camera.index = index;
  camera.size = size;
  camera.window = window;
  Set(m_camera, camera);
}

void ConsoleSettings::Load(const OptionSettings& stored, int mode) {
  SetMouse(stored.mouse);
  SetLive(true);
  SetRecord(stored.checkRecord);
  SetMode(mode);
  SetQuality(stored.liveLevel);
  SetVideoDir(stored.videoDir);
  SetPictureDir(stored.pictureDir);
  SetUpdate(stored.update);
}

StartRequest ConsoleSettings::Request() const {
  StartRequest r;
  r.liveModel = m_mode;
  r.liveLevel = m_quality;
  r.firstScreen = m_firstScreen;
  r.cameraWindows = m_camera.shown;
  r.cameraIndex = m_camera.index;
  r.cameraSize = m_camera.size;
  r.cameraWidth = m_camera.window.width();
  r.cameraHeight = m_camera.window.height();
  r.mouse = m_mouse;
  r.videoDir = m_videoDir;
  r.pictureDir = m_pictureDir;
  r.update = m_update;
  r.liveChecked = m_live;
  r.recordChecked = m_record;
  return r;
}

}  // namespace console
