// The Core Audio stand-in: the part of COM, the device API (MMDevice), the
// audio client (WASAPI shared mode), endpoint volume, audio sessions and the
// multimedia class scheduler that the Core Audio back end calls, with the
// same call shapes. Underneath sits a device model (device_model.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/com/com.h"
#include "platform/coreaudio/sync.h"
#include "platform/os/wintypes.h"

namespace ca {

using com::HRESULT;
using com::ULONG;
using com::S_OK;
using com::S_FALSE;
using com::E_NOTIMPL;
using com::E_NOINTERFACE;
using com::E_POINTER;
using com::E_FAIL;
using com::E_OUTOFMEMORY;
using com::E_INVALIDARG;
using com::E_NOTFOUND;
using com::REGDB_E_CLASSNOTREG;
using com::SUCCEEDED;
using com::FAILED;
using com::CLSCTX_ALL;
using com::IUnknown;
using com::IID_IUnknown;
using com::CoInitialize;
using com::CoUninitialize;
using com::CoCreateInstance;
using com::CoTaskMemAlloc;
using com::CoTaskMemFree;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using REFERENCE_TIME = int64_t;  // 100 ns units
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;

// Codes that start 0x8889 have the top bit set, which is what FAILED tests, so a caller can check
// for failure in general first and compare with a single code afterwards.
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = HRESULT(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = HRESULT(0x88890002u);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = HRESULT(0x88890003u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = HRESULT(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = HRESULT(0x88890005u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = HRESULT(0x88890008u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = HRESULT(0x88890007u);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = HRESULT(0x88890010u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = HRESULT(0x88890014u);
// This is a success code: its top bit is clear, so SUCCEEDED is true although no packet came. It
// differs from AUDCLNT_E_NOT_INITIALIZED, 0x88890001, in that one bit. A reader that drains
// packets has to compare with it or look at the frame count, since a FAILED test lets it through.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = HRESULT(0x08890001);

constexpr DWORD STGM_READ = 0;

enum EDataFlow : int32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : int32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

// States are single bits, so EnumAudioEndpoints can take several in one mask: active or unplugged
// is 0x1 | 0x8 = 0x9, and the four together give 0xF.
constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

enum EndpointFormFactor : uint32_t {
  RemoteNetworkDevice = 0,
  Speakers = 1,
  LineLevel = 2,
  Headphones = 3,
  Microphone = 4,
  Headset = 5,
  Handset = 6,
  UnknownDigitalPassthrough = 7,
  SPDIF = 8,
  DigitalAudioDisplayDevice = 9,
  UnknownFormFactor = 10,
};

enum AUDCLNT_SHAREMODE : int32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };
// These flags are combined in the streamFlags of Initialize: loopback with event callback is
// 0x00020000 | 0x00040000 = 0x00060000. AudioClient looks at those two and does not read the
// third.
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
// These bits come back from GetBuffer and describe one packet. They are independent, so a packet
// may carry both, as 0x3.
constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

enum AudioSessionState : int32_t {
  AudioSessionStateInactive = 0,
  AudioSessionStateActive = 1,
  AudioSessionStateExpired = 2,
};
enum AudioSessionDisconnectReason : int32_t {
  DisconnectReasonDeviceRemoval = 0,
  DisconnectReasonServerShutdown = 1,
  DisconnectReasonFormatChanged = 2,
  DisconnectReasonSessionLogoff = 3,
  DisconnectReasonSessionDisconnected = 4,
  DisconnectReasonExclusiveModeOverride = 5,
};

// Both parts name a property. The three name properties in endpoints.cpp share one fmtid and
// differ in pid alone (14, 2 and 15), so comparing fmtid is not enough.
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};

constexpr WORD VT_EMPTY = 0;
constexpr WORD VT_UI4 = 19;
constexpr WORD VT_LPWSTR = 31;

// The members of PROPVARIANT that endpoint properties use.
struct PROPVARIANT {
  // The tag says which union member holds the value: ulVal for VT_UI4, pwszVal for VT_LPWSTR,
  // neither for VT_EMPTY. The members share storage, so reading pwszVal without checking the tag
  // could take a number for a pointer.
  WORD vt;
  union {
    uint32_t ulVal;
    LPWSTR pwszVal;
  };
};

// Interface and class ids of this stand-in.
extern CA_API const GUID IID_IMMNotificationClient;
extern CA_API const GUID IID_IAudioSessionEvents;
extern CA_API const GUID IID_IMMDeviceEnumerator;
extern CA_API const GUID IID_IAudioClient;
extern CA_API const GUID IID_IAudioCaptureClient;
extern CA_API const GUID IID_IAudioEndpointVolume;
extern CA_API const GUID IID_IAudioSessionControl;
extern CA_API const GUID CLSID_MMDeviceEnumerator;

extern CA_API const PROPERTYKEY PKEY_Device_FriendlyName;
extern CA_API const PROPERTYKEY PKEY_Device_DeviceDesc;
extern CA_API const PROPERTYKEY PKEY_DeviceInterface_FriendlyName;
extern CA_API const PROPERTYKEY PKEY_AudioEndpoint_FormFactor;

// Enumerator makes these calls on whatever thread the model notifies from, with its own mutex
// held. An implementation must therefore not register or unregister from inside one. The id
// strings are borrowed for the length of the call; copy one to keep it.
class IMMNotificationClient : public IUnknown {
 public:
  virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
  virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
  virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
  // The enumerator does not raise this one, because ModelListener has no property event to
  // forward.
  virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

 protected:
  // The destructor is protected here and in the other interfaces below, so a holder cannot delete
  // through an interface pointer and has to give up its reference with Release.
  ~IMMNotificationClient() = default;
};

// Session raises OnSessionDisconnected and none of the other six. That call comes with the
// session's mutex held, so it must not lead back into registering or unregistering on the same
// thread.
class IAudioSessionEvents : public IUnknown {
 public:
  virtual HRESULT OnDisplayNameChanged(LPCWSTR newDisplayName, const GUID* eventContext) = 0;
  virtual HRESULT OnIconPathChanged(LPCWSTR newIconPath, const GUID* eventContext) = 0;
  virtual HRESULT OnSimpleVolumeChanged(float newVolume, BOOL newMute, const GUID* eventContext) = 0;
  virtual HRESULT OnChannelVolumeChanged(DWORD channelCount, float* newChannelVolumes,
                                         DWORD changedChannel, const GUID* eventContext) = 0;
  virtual HRESULT OnGroupingParamChanged(const GUID* newGroupingParam, const GUID* eventContext) = 0;
  virtual HRESULT OnStateChanged(AudioSessionState newState) = 0;
  virtual HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) = 0;

 protected:
  ~IAudioSessionEvents() = default;
};

class IPropertyStore : public IUnknown {
 public:
  // Strings come as VT_LPWSTR allocated with CoTaskMemAlloc; a missing
  // property is VT_EMPTY. Free with PropVariantClear.
  virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;

 protected:
  ~IPropertyStore() = default;
};

class IMMDevice : public IUnknown {
 public:
  // The iid picks what is made: an audio client or an endpoint volume. Each successful call gives
  // a new object whose reference the caller owns. An audio client accepts one successful
  // Initialize, so a second stream on the same device needs a second Activate.
  virtual HRESULT Activate(const GUID& iid, DWORD clsContext, void* activationParams,
                           void** object) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  virtual HRESULT GetId(LPWSTR* id) = 0;  // CoTaskMemFree it
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

class IMMDeviceCollection : public IUnknown {
 public:
  virtual HRESULT GetCount(UINT* count) = 0;
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                     IMMDeviceCollection** devices) = 0;
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) = 0;
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

class IAudioClient : public IUnknown {
 public:
  // Initialize comes first; GetBufferSize, Start, Stop, SetEventHandle and GetService answer
  // AUDCLNT_E_NOT_INITIALIZED before it. GetMixFormat works earlier, because its result is what a
  // caller would normally pass in here. A stream opened with the event callback flag also needs
  // SetEventHandle before Start.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                             REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, const GUID* sessionGuid) = 0;
  virtual HRESULT GetBufferSize(UINT32* frames) = 0;
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;  // CoTaskMemFree it
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  virtual HRESULT GetService(const GUID& iid, void** service) = 0;

 protected:
  ~IAudioClient() = default;
};

class IAudioCaptureClient : public IUnknown {
 public:
  // Pair each packet with ReleaseBuffer, since the data pointer is valid only until then. The
  // first three outputs are required; devicePosition and qpcPosition may be null.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                            UINT64* qpcPosition) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};

class IAudioEndpointVolume : public IUnknown {
 public:
  virtual HRESULT GetMasterVolumeLevel(float* levelDb) = 0;
  virtual HRESULT SetMasterVolumeLevel(float levelDb, const GUID* eventContext) = 0;
  virtual HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) = 0;
  virtual HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) = 0;
  virtual HRESULT VolumeStepUp(const GUID* eventContext) = 0;
  virtual HRESULT VolumeStepDown(const GUID* eventContext) = 0;

 protected:
  ~IAudioEndpointVolume() = default;
};

class IAudioSessionControl : public IUnknown {
 public:
  virtual HRESULT GetState(AudioSessionState* state) = 0;
  // The session takes a reference of its own on the listener and drops it on unregistering or when
  // the registering control is destroyed. A listener added twice is called twice and needs two
  // removals.
  virtual HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
  virtual HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;

 protected:
  ~IAudioSessionControl() = default;
};

CA_API void PropVariantInit(PROPVARIANT* value);
CA_API HRESULT PropVariantClear(PROPVARIANT* value);

// Multimedia class scheduler: the task is recorded; the priority needs rights
// that a normal user does not have, and is granted only in name.
enum AVRT_PRIORITY : int32_t {
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
};
// The handle stands for the calling thread: the two functions below accept it on that thread and
// return false for it on another.
CA_API HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, DWORD* taskIndex);
CA_API BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
CA_API BOOL AvRevertMmThreadCharacteristics(HANDLE task);

}  // namespace ca
