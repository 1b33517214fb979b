// The console's sources and sound devices without widgets: the source the
// user chose (a screen, a camera or a relay panel) and its pause, the sound
// devices and the ones switched on for a start, the still picture while
// paused, and the closing of a run's sources. The windows show it and send
// it the user's choices; every SDK call of a source or a device is made
// here. Relay player threads hand their frames to it.
#pragma once

#include <atomic>
#include <functional>

#include <QImage>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include "studio/console/session/ondral_calls.h"
#include "studio/console/session/option_document.h"
#include "studio/console/session/relay_frame_sink.h"

namespace console {

// One entry of the source menu: a screen or a camera.
struct SourceEntry {
  QString name;
  QString id;
  bool chosen = false;
};

// One entry of a sound device menu.
struct DeviceEntry {
  QString name;
  QString id;
  bool current = false;
};

// True for the ids of screens ("ScreenRecording<n>").
bool IsScreenId(const QString& id);

class SourceModel : public QObject, public RelayFrameSink {
  Q_OBJECT
 public:
  // Kinds of sound device.
  enum { kMicrophone = 0, kSpeakers = 1 };
  // What switching the source on came to.
  enum SwitchResult {
    kStarted,       // the chosen screen, camera or relay panel runs
    kScreenFailed,  // no capture of that screen
    kCameraFailed,  // the camera refused; the first entry is chosen instead
  };

  SourceModel(OndralCalls& sdk, OptionDocument& options, QObject* parent = nullptr);

  // ------------------------------------------------------------ sources
  // The screens in device pixels, primary first.
  void SetScreens(const QList<QRect>& screens) { m_ScreenRects = screens; }
  const QList<QRect>& Screens() const { return m_ScreenRects; }
  // The screens, then the cameras; the stored one is chosen, else the last
  // one of the stored kind, and the choice is stored.
  const QList<SourceEntry>& ListSources();
  const QList<SourceEntry>& Sources() const { return m_Sources; }
  // The user picked an entry: it is stored and the camera or screen, not a
  // relay, becomes the source.
  void Choose(const QString& id);
  // The source runs, not paused. selectRelay: selects the relay panel
  // that is the source, when one is (which calls UseRelay).
  SwitchResult SwitchOn(const std::function<void()>& selectRelay);
  // Paused: the still picture takes the source's place, the sound devices
  // that were on go off until the source runs again.
  void SwitchOff();
  // A relay panel was selected: the picture source carries its frames.
  void UseRelay();
  // The relay panel closed with none playing: the chosen screen or camera again.
  void UseChosen() { m_bCameraSource = true; }
  // The camera window opens: the main source must not hold its camera.
  void SetScreenChosen() { m_bSourceChosen = true; }
  // The last switch on or off took effect: the source runs.
  bool Active() const { return m_bSourceActive; }
  bool Paused() const { return m_bPaused.load(); }
  bool RelayChosen() const { return !m_bCameraSource; }
  // The chosen source is a screen, so the camera is free for the camera window.
  bool ScreenChosen() const { return m_bSourceChosen; }
  bool CameraFree() const { return m_bCameraFree; }
  // The picture shown and sent while paused.
  void SetStillPicture(const QImage& picture) { m_imgPaused = picture; }
  const QImage& StillPicture() const { return m_imgPaused; }
  // The preview callback, registered once, for frames of the still
  // picture's size.
  void SetPreviewCallback(RLGrapPreviewCb callback, void* user);
  // Capture threads must not reach a view that is gone.
  void EndPreview();
  // The end of the run: every source closed.
  void CloseAll();

  // A selected relay panel's frame, on its player thread; dropped while paused.
  void TakeRelayFrame(int width, int height, const void* pixels, int stride) override;

  // ------------------------------------------------------------ sound
  // The stored device, switch and volume applied (the SDK's default at full
  // volume when none is stored).
  void LoadAudio(int kind, const AudioOption& option);
  // The devices of a kind, the current one marked; the switch read again.
  QList<DeviceEntry> ListDevices(int kind);
  // The user's pick; false when the SDK refuses it.
  bool PickDevice(int kind, const QString& id);
  // The switch of a kind; false (nothing changed) when the SDK refuses.
  bool SetAudioOn(int kind, bool on);
  bool AudioOn(int kind) const { return m_bAudioOn[Side(kind)]; }
  // The volume, 0 to 100; false when the SDK refuses.
  bool SetVolume(int kind, int percent);
  float Volume(int kind) { return m_sdk.AudParam_GetVolume(kind); }
  // A start records sound: devices that are off go on for it ...
  void ForceDevicesOn();
  // ... and off again once it runs or failed.
  void SwitchForcedDevicesOff();

 signals:
  // A device switch changed (the SDK took it).
  void audioSwitched(int kind, bool on);

 private:
  friend struct SourceModelTestAccess;
  static int Side(int kind) { return kind == kSpeakers ? 1 : 0; }
  // The stored screen or camera started.
  SwitchResult StartChosen();
  // The first entry of the last listing; empty when there is none.
  QString FirstEntry() const;

  OndralCalls& m_sdk;
  OptionDocument& m_Options;
  QList<QRect> m_ScreenRects;
  QList<SourceEntry> m_Sources;
  // The source: paused (relay threads read it), running, a relay panel's or
  // the chosen one's, a screen's (the camera free), or a camera's.
  std::atomic<bool> m_bPaused{false};
  bool m_bSourceActive = false;
  bool m_bCameraSource = true;
  bool m_bSourceChosen = false;
  bool m_bCameraFree = true;
  // The still picture and the preview's callback, registered once.
  QImage m_imgPaused;
  RLGrapPreviewCb m_previewCallback = nullptr;
  void* m_previewUser = nullptr;
  bool m_bPreviewRegistered = false;
  // The sound switches (microphone, speakers) and those forced on.
  bool m_bAudioOn[2] = {false, false};
  bool m_bForcedOn[2] = {false, false};
};

}  // namespace console
