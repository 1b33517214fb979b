// The device model under the Core Audio stand-in: what endpoints exist,
// their properties, formats and volumes, which are the defaults, and the
// capture streams they deliver. The stand-in's COM objects speak only to
// this interface, so models are interchangeable: the PulseAudio model of
// pulse_model.h when a sound server answers, else the simulated model of
// sim_model.h (see ChooseDeviceModel).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreaudio/coreaudio.h"

namespace ca {

// Sub-formats of the extensible formats the models hand out and accept.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010,
                              {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010,
                                {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

struct EndpointInfo {
  std::u16string id;
  EDataFlow flow = eRender;
  DWORD state = DEVICE_STATE_ACTIVE;
};

struct EndpointProperties {
  std::u16string friendlyName;   // PKEY_Device_FriendlyName
  std::u16string description;    // PKEY_Device_DeviceDesc
  std::u16string interfaceName;  // PKEY_DeviceInterface_FriendlyName
  uint32_t formFactor = UnknownFormFactor;
};

struct EndpointVolumeInfo {
  float minDb = -96.0f;
  float maxDb = 0.0f;
  float incrementDb = 1.0f;
  float levelDb = 0.0f;
  uint32_t step = 0;
  uint32_t stepCount = 0;
};

// A packet handed out by a model stream: valid until ReleasePacket.
struct ModelPacket {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 position = 0;  // frames handed out before it
  // When its first frame entered the microphone or left the speaker, in
  // microseconds of os::MonotonicUs: the device's estimate for this packet
  // alone (its server's report, else when it came), never smoothed or
  // followed; placing it is its reader's. 0 when unknown.
  uint64_t captureUs = 0;
};

// One shared-mode stream of an endpoint: packets of one device period.
class ModelStream {
 public:
  virtual ~ModelStream() = default;
  virtual uint32_t BufferFrames() const = 0;
  virtual REFERENCE_TIME DevicePeriod() const = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // Frames of the next packet, 0 when none is ready.
  virtual HRESULT NextPacketFrames(UINT32* frames) = 0;
  // The next packet, with its capture time. AUDCLNT_S_BUFFER_EMPTY when none
  // is ready.
  virtual HRESULT GetPacket(ModelPacket& packet) = 0;
  virtual HRESULT ReleasePacket(UINT32 frames) = 0;
  // Event-driven streams: signalled whenever a packet is ready.
  virtual void SetReadyEvent(HANDLE event) = 0;
  // Called once when the stream's session ends (device gone, format changed).
  virtual void SetDisconnectHandler(std::function<void(AudioSessionDisconnectReason)> handler) = 0;
};

// Endpoint notifications; they may come on any thread.
class ModelListener {
 public:
  virtual void OnDeviceStateChanged(const std::u16string& id, DWORD state) = 0;
  virtual void OnDeviceAdded(const std::u16string& id) = 0;
  virtual void OnDeviceRemoved(const std::u16string& id) = 0;
  virtual void OnDefaultDeviceChanged(EDataFlow flow, ERole role, const std::u16string& id) = 0;

 protected:
  ~ModelListener() = default;
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  // Asked when a device enumerator is created; a failure refuses it.
  virtual HRESULT Open() = 0;
  virtual HRESULT ListEndpoints(EDataFlow flow, DWORD stateMask, std::vector<EndpointInfo>& out) = 0;
  virtual HRESULT GetEndpoint(const std::u16string& id, EndpointInfo& out) = 0;
  virtual HRESULT GetProperties(const std::u16string& id, EndpointProperties& out) = 0;
  virtual HRESULT GetMixFormat(const std::u16string& id, WAVEFORMATEXTENSIBLE& out) = 0;
  virtual HRESULT DefaultEndpoint(EDataFlow flow, ERole role, std::u16string& id) = 0;
  // Activation of the endpoint's audio client or volume control.
  virtual HRESULT CanActivate(const std::u16string& id, const GUID& iid) = 0;
  virtual HRESULT GetVolume(const std::u16string& id, EndpointVolumeInfo& out) = 0;
  virtual HRESULT SetVolumeLevel(const std::u16string& id, float levelDb) = 0;
  virtual HRESULT StepVolume(const std::u16string& id, int direction) = 0;
  // Loopback streams are taken from render endpoints, others from capture ones.
  virtual HRESULT OpenStream(const std::u16string& id, bool loopback, const WAVEFORMATEX& format,
                             std::unique_ptr<ModelStream>& out) = 0;
  virtual void AddListener(ModelListener* listener) = 0;
  virtual void RemoveListener(ModelListener* listener) = 0;
};

// The model behind new COM objects; objects made earlier keep theirs.
// Setting none makes the next CurrentDeviceModel choose again.
CA_API void SetDeviceModel(std::shared_ptr<DeviceModel> model);
CA_API std::shared_ptr<DeviceModel> CurrentDeviceModel();

// The setting that chooses the model: "pulse" (always PulseAudio, also when
// no server answers yet), "simulated", or "auto" (the default).
constexpr const char* kDeviceModelSetting = "CASTDESK_AUDIO_MODEL";
// The model the setting asks for; "auto" gives PulseAudio when a server
// answers within a short wait, else the simulated model. Never starts a server.
CA_API std::shared_ptr<DeviceModel> ChooseDeviceModel();

}  // namespace ca
