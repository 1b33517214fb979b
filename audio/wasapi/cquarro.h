// CQuarro: the Core Audio back end (libQuarro.so). Lists the active render
// and capture endpoints, chooses default devices by its own order of
// preference, records what the machine plays by shared-mode loopback and
// microphones event-driven, one CQuarrop thread per kind, and follows device
// changes through endpoint notifications and session events, acted on by a
// 100 ms thread timer of the thread that called InitRecDev. A change
// restarts only the captures it touched (device gone or replaced, session
// disconnected); the others run on without a gap.
#pragma once

#include <atomic>

#include "audio/ivarnel.h"
#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gstring.h"
#include "base/gthread.h"
#include "platform/coreaudio/coreaudio.h"

class CQuarro;

struct EndpointRecord {
  uint32_t formFactor = ca::UnknownFormFactor;
  int32_t kind = IVarnel::CapOutput;
  int32_t flow = ca::eRender;
  GString name;
  GString id;
  GString adapterName;
  GString description;
  WAVEFORMATEXTENSIBLE format{};  // the shared-mode mix format
  int32_t volume = -1;
  bool seen = false;  // met by the running enumeration
};

// One kind's capture thread.
class CQuarrop : public GThread {
 public:
  explicit CQuarrop(int32_t role) : m_role(role), m_kind(role) {}
  ~CQuarrop() override;

  void Setup(CQuarro* owner, IVarnel::RawDataCallback callback, void* user);
  // Moves a running capture to the new device.
  void SetDevice(int32_t kind, int32_t flow, const GString& id);
  void ClearDevice();
  int Start();
  void Stop();

  int32_t Role() const { return m_role; }
  bool HasDevice() const { return !m_deviceId.IsEmpty(); }
  const GString& DeviceId() const { return m_deviceId; }
  // Whether its session was disconnected since it last started.
  bool Disconnected() const { return m_disconnected.load(); }
  int32_t Flow() const { return m_flow; }
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool on) { m_enabled = on; }

 private:
  unsigned int run() override;
  void LoopLoopback(ca::IAudioClient* client, ca::IAudioCaptureClient* capture,
                    const WAVEFORMATEX* format);
  void LoopEvents(ca::IAudioClient* client, ca::IAudioCaptureClient* capture,
                  const WAVEFORMATEX* format);
  // Starts the client and drains it whenever `wake` is signalled, until the
  // stop event; then stops it, hands on what it still holds and reports the
  // end.
  void Pump(ca::IAudioClient* client, ca::IAudioCaptureClient* capture, const WAVEFORMATEX* format,
            ca::HANDLE wake);
  // Hands on the packets ready; once stopped, all of them, whatever the stop flag.
  void Drain(ca::IAudioCaptureClient* capture, const WAVEFORMATEX* format, bool stopped);

  // The session events of this capture's stream: notes a disconnection, so
  // that only this capture is restarted, and passes every event on to the
  // owner. A member, never deleted through Release.
  class SessionWatch final : public ca::IAudioSessionEvents {
   public:
    explicit SessionWatch(CQuarrop& capture) : m_capture(capture) {}
    ca::HRESULT QueryInterface(const GUID& iid, void** object) override;
    ca::ULONG AddRef() override { return 2; }
    ca::ULONG Release() override { return 1; }
    ca::HRESULT OnDisplayNameChanged(ca::LPCWSTR name, const GUID* context) override;
    ca::HRESULT OnIconPathChanged(ca::LPCWSTR path, const GUID* context) override;
    ca::HRESULT OnSimpleVolumeChanged(float volume, BOOL mute, const GUID* context) override;
    ca::HRESULT OnChannelVolumeChanged(DWORD count, float* volumes, DWORD changed,
                                       const GUID* context) override;
    ca::HRESULT OnGroupingParamChanged(const GUID* param, const GUID* context) override;
    ca::HRESULT OnStateChanged(ca::AudioSessionState state) override;
    ca::HRESULT OnSessionDisconnected(ca::AudioSessionDisconnectReason reason) override;

   private:
    CQuarrop& m_capture;
  };

  const int32_t m_role;  // the kind this capture serves: 1 Output, 2 Input
  int32_t m_kind;
  int32_t m_flow = ca::eRender;
  GString m_deviceId;
  CQuarro* m_owner = nullptr;
  IVarnel::RawDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  bool m_enabled = false;
  ca::HANDLE m_stopEvent = nullptr;
  std::atomic<int> m_stop{0};
  std::atomic<bool> m_disconnected{false};
  SessionWatch m_watch{*this};
};

class CQuarro final : public ca::IMMNotificationClient, public ca::IAudioSessionEvents, public IVarnel {
 public:
  // Bits of the change flag: what the next timer tick has to do.
  static constexpr int kReenumerate = 1;
  static constexpr int kRestart = 2;

  CQuarro();
  ~CQuarro();
  CQuarro(const CQuarro&) = delete;
  CQuarro& operator=(const CQuarro&) = delete;

  // IVarnel
  int InitRecDev(MixedDataCallback cb, void* user) override;
  int InitRecDev(RawDataCallback cb, void* user) override;
  void UnInitRecDev() override;
  unsigned int DeviceCount(ECapDevType kind) override;
  const SCapDevice DeviceInfo(ECapDevType kind, unsigned int index) override;
  int SelectDevice(ECapDevType kind, const char16_t* id) override;
  const char16_t* CurrentSelected(ECapDevType kind) override;
  int TypeIsEnabled(ECapDevType kind) override;
  int EnableType(ECapDevType kind, int enable) override;
  int DeviceVolume(const char16_t* id) override;
  int SetDeviceVolume(const char16_t* id, int volume) override;
  int StartCapture() override;
  void EndCapture() override;
  int StartCapture2(WAVEFORMATEX* format, const char16_t* fileName) override;

  // IUnknown, shared by both notification interfaces
  ca::HRESULT QueryInterface(const GUID& iid, void** object) override;
  ca::ULONG AddRef() override;
  ca::ULONG Release() override;

  // IMMNotificationClient
  ca::HRESULT OnDeviceStateChanged(ca::LPCWSTR id, DWORD state) override;
  ca::HRESULT OnDeviceAdded(ca::LPCWSTR id) override;
  ca::HRESULT OnDeviceRemoved(ca::LPCWSTR id) override;
  ca::HRESULT OnDefaultDeviceChanged(ca::EDataFlow flow, ca::ERole role, ca::LPCWSTR id) override;
  ca::HRESULT OnPropertyValueChanged(ca::LPCWSTR id, const ca::PROPERTYKEY key) override;

  // IAudioSessionEvents
  ca::HRESULT OnDisplayNameChanged(ca::LPCWSTR name, const GUID* context) override;
  ca::HRESULT OnIconPathChanged(ca::LPCWSTR path, const GUID* context) override;
  ca::HRESULT OnSimpleVolumeChanged(float volume, BOOL mute, const GUID* context) override;
  ca::HRESULT OnChannelVolumeChanged(DWORD count, float* volumes, DWORD changed,
                                     const GUID* context) override;
  ca::HRESULT OnGroupingParamChanged(const GUID* param, const GUID* context) override;
  ca::HRESULT OnStateChanged(ca::AudioSessionState state) override;
  ca::HRESULT OnSessionDisconnected(ca::AudioSessionDisconnectReason reason) override;

  // The device watch, run by the 100 ms thread timer.
  void OnTimer(uintptr_t timerId);
  // What the timer will act on (for tests).
  int PendingChange() const { return m_change.load(); }

 private:
  static void TimerProc(HWND window, UINT message, uintptr_t timerId, DWORD tick);
  // Under the lock; false when the endpoints cannot be listed or read.
  bool Enumerate(bool* changed);
  bool ReadEndpoint(ca::IMMDevice* device, int32_t flow, EndpointRecord& record);
  void RebuildIndexLists();
  CQuarrop& CaptureOf(ECapDevType kind) { return kind == CapOutput ? m_output : m_input; }
  void ReleaseEnumerator();

  bool m_comInitialised = false;
  std::atomic<ca::ULONG> m_refs{1};
  bool m_started = false;
  RawDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  uintptr_t m_timerId = 0;
  std::atomic<int> m_change{0};
  ca::IMMDeviceEnumerator* m_enumerator = nullptr;
  GRingArray<EndpointRecord> m_endpoints;
  GRingArray<int32_t> m_outputIndices;
  GRingArray<int32_t> m_inputIndices;
  CQuarrop m_output{CapOutput};
  CQuarrop m_input{CapInput};
  GLock m_lock;
};
