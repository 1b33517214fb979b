#include "studio/console/session/source_model.h"

namespace console {
namespace {

// The number after "ScreenRecording"; missing or not a number counts as 0.
int ScreenNumber(const QString& id) {
  bool ok = false;
  int number = id.mid(15).toInt(&ok, 10);
  return ok ? number : 0;
}

const char* SwitchKey(int kind) { return kind == SourceModel::kSpeakers ? "usespk" : "usemic"; }

}  // namespace

bool IsScreenId(const QString& id) { return id.contains(QStringLiteral("ScreenRecording"), Qt::CaseInsensitive); }

SourceModel::SourceModel(OndralCalls& sdk, OptionDocument& options, QObject* parent)
    : QObject(parent), m_sdk(sdk), m_Options(options) {}

const QList<SourceEntry>& SourceModel::ListSources() {
  const QString stored = m_Options.Settings({}, {}).cameraName;
  m_Sources.clear();
  const bool screenStored = IsScreenId(stored);
  bool marked = false;
  auto add = [&](const QString& name, const QString& id, bool lastOfKind, bool storedKind) {
    SourceEntry entry{name, id, false};
    if (id == stored || (lastOfKind && !marked && storedKind)) {
      marked = true;
      entry.chosen = true;
      m_Options.SetCameraName(id);
    }
    m_Sources.append(entry);
    return entry.chosen;
  };
  for (int i = 0; i < m_ScreenRects.size(); ++i) {
    if (add(tr("Screen %1").arg(i + 1), tr("ScreenRecording%1").arg(i), i == m_ScreenRects.size() - 1, screenStored))
      m_bScreenChosen = true;
  }
  const int cameras = m_sdk.RLCam_CameraCount();
  for (int j = 0; j < cameras; ++j)
    add(m_sdk.RLCam_GetFriendlyName(j), m_sdk.RLCam_GetIdentity(j), j == cameras - 1, !screenStored);
  return m_Sources;
}

QString SourceModel::FirstEntry() const { return m_Sources.isEmpty() ? QString() : m_Sources.first().id; }

void SourceModel::Choose(const QString& id) {
  m_bRelaySource = false;
  m_Options.SetCameraName(id);
  for (SourceEntry& entry : m_Sources) entry.chosen = entry.id == id;
}

SourceModel::SwitchResult SourceModel::SwitchOn(const std::function<void()>& selectRelay) {
  m_bPaused.store(false);
  SwitchResult result = kStarted;
  if (m_bRelaySource) {
    if (selectRelay) selectRelay();
  } else {
    result = StartChosen();
  }
  m_bSwitchedOn = result != kScreenFailed;
  if (result == kStarted) {
    if (!m_bPreviewRegistered && m_previewCallback) {
      m_bPreviewRegistered = true;
      m_sdk.RLGrap_SetPreviewCbInfo(m_imgPaused.width(), m_imgPaused.height(), m_previewCallback, m_previewUser);
    }
    // The devices the pause held off are heard again.
    for (int kind : {kSpeakers, kMicrophone}) {
      if (!m_bPausedOff[Side(kind)] || !Enable(kind, true)) continue;
      m_bPausedOff[Side(kind)] = false;
      emit audioSwitched(kind, true);
    }
    m_bSourceActive = true;
  }
  return result;
}

SourceModel::SwitchResult SourceModel::StartChosen() {
  QString name = m_Options.Settings({}, {}).cameraName;
  // (A lookup that adds the section, as the document always had it.)
  if (!m_Options.Root()["camera"]["name"].isString()) name = FirstEntry();
  m_bCameraFree = true;
  if (name.isEmpty() || IsScreenId(name)) {
    m_bScreenChosen = true;
    m_sdk.RLGrap_CloseSource(eSourceCamera);
    const int k = ScreenNumber(name);
    // A stored number of a screen that is gone, or no screen at all: no
    // capture call with a rectangle that does not exist.
    bool captured = false;
    if (!name.isEmpty() && k >= 0 && k < m_ScreenRects.size())
      captured = m_sdk.RLGrap_SetSource_Desktop(m_ScreenRects.at(k)) != 0;
    m_sdk.RLGrap_SwitchToSource(eSourceDesktop);
    return captured ? kStarted : kScreenFailed;
  }
  m_bScreenChosen = false;
  m_bCameraFree = false;
  if (m_bCameraWindowShown) {
    // The camera window gives way to the camera chosen as the source.
    m_bCameraWindowShown = false;
    emit cameraWindowClosed();
  }
  m_sdk.RLGrap_CloseSource(eSourceDesktop);
  const bool started = m_sdk.RLGrap_SetSource_Camera(name, 640, 480) != 0;
  if (!started && !m_Sources.isEmpty()) Choose(FirstEntry());
  m_sdk.RLGrap_SwitchToSource(eSourceCamera);
  return started ? kStarted : kCameraFailed;
}

void SourceModel::SwitchOff() {
  m_bPaused.store(true);
  m_bSwitchedOn = false;
  m_sdk.RLGrap_CloseSource(eSourceCamera);
  m_sdk.RLGrap_CloseSource(eSourceDesktop);
  QImage still = m_imgPaused;
  if (still.depth() != 32) still = still.convertToFormat(QImage::Format_RGB32);
  m_sdk.RLGrap_SetSource_Image(still.width(), still.height(), still.constBits(), int(still.bytesPerLine()));
  m_sdk.RLGrap_SwitchToSource(eSourceImage);
  // The devices heard go off until the source runs again; the user's
  // switches, as stored, stay as they are.
  for (int kind : {kSpeakers, kMicrophone}) {
    if (!AudioOn(kind) || !Enable(kind, false)) continue;
    m_bPausedOff[Side(kind)] = true;
    emit audioSwitched(kind, false);
  }
  m_bSourceActive = false;
}

void SourceModel::UseRelay() {
  m_bRelaySource = true;
  m_sdk.RLGrap_CloseSource(eSourceDesktop);
  m_sdk.RLGrap_CloseSource(eSourceCamera);
  m_sdk.RLGrap_SwitchToSource(eSourceImage);
  for (SourceEntry& entry : m_Sources) entry.chosen = false;
}

void SourceModel::TakeRelayFrame(int width, int height, const void* pixels, int stride) {
  if (!m_bPaused.load()) m_sdk.RLGrap_SetSource_Image(width, height, pixels, stride);
}

void SourceModel::SetPreviewCallback(RLGrapPreviewCb callback, void* user) {
  m_previewCallback = callback;
  m_previewUser = user;
}

void SourceModel::EndPreview() {
  // The SDK takes each source's lock to change the callback, so none runs
  // after this.
  if (m_bPreviewRegistered) m_sdk.RLGrap_SetPreviewCbInfo(0, 0, nullptr, nullptr);
  m_bPreviewRegistered = false;
}

void SourceModel::CloseAll() {
  m_sdk.RLGrap_CloseSource(eSourceDesktop);
  m_sdk.RLGrap_CloseSource(eSourceCamera);
  m_sdk.RLGrap_CloseSource(eSourceImage);
}

bool SourceModel::OpenCameraWindow() {
  m_bCameraWindowShown = true;
  if (m_bRelaySource || m_bScreenChosen) return false;
  for (const SourceEntry& entry : m_Sources) {
    if (!IsScreenId(entry.id)) continue;
    Choose(entry.id);
    m_bScreenChosen = true;
    return true;
  }
  return false;
}

void SourceModel::LoadAudio(int kind, const AudioOption& option) {
  const int side = Side(kind);
  // Without a stored device the SDK's current one is used, with the switch
  // and volume the user left.
  if (!option.device.isEmpty()) m_sdk.AudParam_SetCurrent(kind, option.device);
  m_sdk.AudParam_Enable(kind, option.use ? 1 : 0);
  m_nVolume[side] = qBound(0, qRound(option.volume * 100), 100);
  m_sdk.AudParam_SetVolume(kind, float(m_nVolume[side] / 100.0));
  m_bAudioOn[side] = m_sdk.AudParam_IsEnabled(kind) != 0;
}

QList<DeviceEntry> SourceModel::ListDevices(int kind) {
  QList<DeviceEntry> devices;
  const int count = m_sdk.AudParam_GetDevCount(kind);
  const QString current = m_sdk.AudParam_GetCurrent(kind);
  for (int i = 0; i < count; ++i) {
    DeviceEntry entry{m_sdk.AudParam_GetDevName(kind, i), m_sdk.AudParam_GetDevId(kind, i), false};
    entry.current = !entry.id.isEmpty() && entry.id == current;
    devices.append(entry);
  }
  // The SDK's switch, where neither a start nor a pause holds it otherwise.
  const int side = Side(kind);
  if (!m_bForcedOn[side] && !m_bPausedOff[side]) m_bAudioOn[side] = m_sdk.AudParam_IsEnabled(kind) != 0;
  return devices;
}

bool SourceModel::PickDevice(int kind, const QString& id) {
  if (!m_sdk.AudParam_SetCurrent(kind, id)) return false;
  const QByteArray utf8 = id.toUtf8();
  const int side = Side(kind);
  const bool speakers = kind == kSpeakers;
  m_Options.SetAudio(speakers ? "spkdev" : "micdev", Json::Value(utf8.constData(), utf8.constData() + utf8.size()));
  // The device is read back with its switch and volume: a later start
  // finds them as the user left them.
  m_Options.SetAudio(speakers ? "usespk" : "usemic", m_bAudioOn[side]);
  m_Options.SetAudio(speakers ? "spkvol" : "micvol", m_nVolume[side] / 100.0);
  return true;
}

bool SourceModel::SetAudioOn(int kind, bool on) {
  const int side = Side(kind);
  if (m_bForcedOn[side] && on) {
    // Already captured for the start, silent: now heard.
    m_sdk.AudParam_SetVolume(kind, float(m_nVolume[side] / 100.0));
    m_bForcedOn[side] = false;
  } else if (!Enable(kind, on)) {
    return false;
  }
  m_Options.SetAudio(SwitchKey(kind), on);
  m_bAudioOn[side] = on;
  m_bPausedOff[side] = false;
  emit audioSwitched(kind, on);
  return true;
}

bool SourceModel::SetVolume(int kind, int percent) {
  const int side = Side(kind);
  // A device the user switched off stays silent; its volume waits for the switch.
  const bool heard = !m_bForcedOn[side] || AudioOn(kind);
  if (heard && !m_sdk.AudParam_SetVolume(kind, float(percent / 100.0))) return false;
  m_nVolume[side] = percent;
  m_Options.SetAudio(kind == kSpeakers ? "spkvol" : "micvol", percent / 100.0);
  return true;
}

void SourceModel::ForceDevicesOn() {
  for (int kind : {kSpeakers, kMicrophone})
    if (m_bForcedOn[Side(kind)] || (m_bAudioOn[Side(kind)] && !m_bPausedOff[Side(kind)])) return;
  // The sound the machine plays (its loopback has no level of its own to
  // change), else the microphone; at volume 0 before it is switched on.
  for (int kind : {kSpeakers, kMicrophone}) {
    if (m_sdk.AudParam_GetDevCount(kind) <= 0) continue;
    m_sdk.AudParam_SetVolume(kind, 0.0f);
    if (Enable(kind, true)) {
      m_bForcedOn[Side(kind)] = true;
      return;
    }
    m_sdk.AudParam_SetVolume(kind, float(m_nVolume[Side(kind)] / 100.0));
  }
}

void SourceModel::SwitchForcedDevicesOff() {
  for (int kind : {kMicrophone, kSpeakers}) {
    const int side = Side(kind);
    if (!m_bForcedOn[side]) continue;
    m_bForcedOn[side] = false;
    Enable(kind, false);
    m_sdk.AudParam_SetVolume(kind, float(m_nVolume[side] / 100.0));
  }
}

}  // namespace console
