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
  void UseChosen() { m_bRelaySource = false; }
  // The switch as it shows: on after a start (also one whose camera
  // refused), off after a pause or a screen that could not be captured.
  bool SwitchedOn() const { return m_bSwitchedOn; }
  // The last switch on or off took effect: the source runs.
  bool Active() const { return m_bSourceActive; }
  bool Paused() const { return m_bPaused.load(); }
  bool RelayChosen() const { return m_bRelaySource; }
  // The chosen source is a screen, so the camera is free for the camera window.
  bool ScreenChosen() const { return m_bScreenChosen; }
  // No start from the source menu holds a camera.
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

  // ------------------------------------------------------------ camera window
  // The floating camera window and the source never hold the same camera.
  bool CameraWindowShown() const { return m_bCameraWindowShown; }
  // The camera window opens its camera: a camera that is the source gives
  // way to the first screen, which is chosen; true when it did (the source
  // is then to be switched again).
  bool OpenCameraWindow();
  void CloseCameraWindow() { m_bCameraWindowShown = false; }

  // ------------------------------------------------------------ sound
  // The stored device, switch and volume applied (the SDK's current device
  // when none is stored; on, at full volume, where nothing is).
  void LoadAudio(int kind, const AudioOption& option);
  // The devices of a kind, the current one marked; the switch read again.
  QList<DeviceEntry> ListDevices(int kind);
  // The user's pick, stored with the switch and volume it goes with; false
  // when the SDK refuses it.
  bool PickDevice(int kind, const QString& id);
  // The user's switch of a kind; false (nothing changed) when the SDK refuses.
  bool SetAudioOn(int kind, bool on);
  // The switch as it shows: the user's, held off while the source is paused.
  bool AudioOn(int kind) const { return m_bAudioOn[Side(kind)] && !m_bPausedOff[Side(kind)]; }
  // The user's volume, 0 to 100; false when the SDK refuses it.
  bool SetVolume(int kind, int percent);
  int Volume(int kind) const { return m_nVolume[Side(kind)]; }
  // A run needs one kind of sound on for its sound track: with none on, a
  // start opens one for itself, never heard (at volume 0), ...
  void ForceDevicesOn();
  // ... and closes it once the run is over or the start failed.
  void SwitchForcedDevicesOff();
  // The SDK captures the kind for a start the user has it off for.
  bool ForcedOn(int kind) const { return m_bForcedOn[Side(kind)]; }

 signals:
  // A device switch shows another state (the user's switch, or a pause).
  void audioSwitched(int kind, bool on);
  // A camera became the source: the camera window gave way.
  void cameraWindowClosed();

 private:
  friend struct SourceModelTestAccess;
  static int Side(int kind) { return kind == kSpeakers ? 1 : 0; }
  // The stored screen or camera started.
  SwitchResult StartChosen();
  // The first entry of the last listing; empty when there is none.
  QString FirstEntry() const;
  // The SDK's switch of a kind.
  bool Enable(int kind, bool on) { return m_sdk.AudParam_Enable(kind, on ? 1 : 0) != 0; }

  OndralCalls& m_sdk;
  OptionDocument& m_Options;
  QList<QRect> m_ScreenRects;
  QList<SourceEntry> m_Sources;
  // The source: paused (relay threads read it), the switch as shown,
  // running, a relay panel's rather than the menu's, a screen's (the camera
  // free for the camera window), not a camera's.
  std::atomic<bool> m_bPaused{false};
  bool m_bSwitchedOn = false;
  bool m_bSourceActive = false;
  bool m_bRelaySource = false;
  bool m_bScreenChosen = false;
  bool m_bCameraFree = true;
  bool m_bCameraWindowShown = false;
  // The still picture and the preview's callback, registered once.
  QImage m_imgPaused;
  RLGrapPreviewCb m_previewCallback = nullptr;
  void* m_previewUser = nullptr;
  bool m_bPreviewRegistered = false;
  // Per kind (microphone, speakers): the user's switch and volume, held off
  // by a pause, on in the SDK for a start only (silent).
  bool m_bAudioOn[2] = {false, false};
  int m_nVolume[2] = {100, 100};
  bool m_bPausedOff[2] = {false, false};
  bool m_bForcedOn[2] = {false, false};
};

}  // namespace console
