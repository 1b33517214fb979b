// The simulated device model: endpoints defined by the host or a test
// (names, form factor, mix format, dB range), each delivering a tone, a WAV
// file's samples or flagged silence in real time, in packets of 10 ms. They
// can be added, removed, unplugged, made default, given a new format and made
// to fail. Notifications are sent on the thread that makes the change.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/device_model.h"

namespace ca {

// A shared-mode mix format as the audio engine reports it: 32-bit float,
// extensible, with the usual speaker mask for 1, 2, 4, 6 and 8 channels.
CA_API WAVEFORMATEXTENSIBLE MakeFloatFormat(uint32_t rate, uint16_t channels);
// Integer PCM; extensible when bits is 24 or 32 or there are more than two channels.
CA_API WAVEFORMATEXTENSIBLE MakePcmFormat(uint32_t rate, uint16_t channels, uint16_t bits);

struct SimSource {
  enum Kind : int32_t { Silence, Tone, WavFile };
  Kind kind = Tone;
  double frequencyHz = 440.0;
  double amplitude = 0.5;  // of full scale
  std::string wavPath;     // UTF-8; the file loops
};

struct SimDeviceSpec {
  std::u16string id;  // made up when empty
  EDataFlow flow = eRender;
  std::u16string friendlyName;
  std::u16string description;
  std::u16string interfaceName;
  uint32_t formFactor = UnknownFormFactor;
  WAVEFORMATEXTENSIBLE format = MakeFloatFormat(48000, 2);
  float minDb = -96.0f;
  float maxDb = 0.0f;
  float incrementDb = 1.0f;
  float levelDb = 0.0f;
  uint32_t stepCount = 97;  // volume steps from minDb to maxDb
  SimSource source;
};

// Faults a device can be given; they hold until cleared.
enum SimFault : uint32_t {
  SimFaultNone = 0,
  SimFaultProperties = 1u << 0,    // its property store cannot be opened
  SimFaultActivate = 1u << 1,      // its audio client cannot be activated
  SimFaultInitialize = 1u << 2,    // its audio client refuses to initialise
  SimFaultVolume = 1u << 3,        // its volume control cannot be activated
  SimFaultStepIgnored = 1u << 4,   // volume steps are accepted and do nothing
  SimFaultBreakStreams = 1u << 5,  // running streams fail (device invalidated)
};

class SimStream;
struct SimDeviceCore;

class CA_API SimulatedDeviceModel final : public DeviceModel {
 public:
  SimulatedDeviceModel();
  ~SimulatedDeviceModel() override;

  // Returns the id; the first active device of a flow becomes its default.
  std::u16string AddDevice(const SimDeviceSpec& spec);
  bool RemoveDevice(const std::u16string& id);
  // DEVICE_STATE_UNPLUGGED etc.; a device that leaves the active state breaks its streams.
  bool SetDeviceState(const std::u16string& id, DWORD state);
  bool SetDefault(EDataFlow flow, const std::u16string& id);
  bool SetFaults(const std::u16string& id, uint32_t faults);
  bool SetSource(const std::u16string& id, const SimSource& source);
  // The mix format changes; running streams are disconnected (format changed).
  bool ChangeFormat(const std::u16string& id, const WAVEFORMATEXTENSIBLE& format);
  void SetOpenFails(bool fails);
  // Removes every device and fault.
  void Clear();
  // Streams opened so far on the device (for tests).
  uint32_t StreamsOpened(const std::u16string& id);

  HRESULT Open() override;
  HRESULT ListEndpoints(EDataFlow flow, DWORD stateMask, std::vector<EndpointInfo>& out) override;
  HRESULT GetEndpoint(const std::u16string& id, EndpointInfo& out) override;
  HRESULT GetProperties(const std::u16string& id, EndpointProperties& out) override;
  HRESULT GetMixFormat(const std::u16string& id, WAVEFORMATEXTENSIBLE& out) override;
  HRESULT DefaultEndpoint(EDataFlow flow, ERole role, std::u16string& id) override;
  HRESULT CanActivate(const std::u16string& id, const GUID& iid) override;
  HRESULT GetVolume(const std::u16string& id, EndpointVolumeInfo& out) override;
  HRESULT SetVolumeLevel(const std::u16string& id, float levelDb) override;
  HRESULT StepVolume(const std::u16string& id, int direction) override;
  HRESULT OpenStream(const std::u16string& id, bool loopback, const WAVEFORMATEX& format,
                     std::unique_ptr<ModelStream>& out) override;
  void AddListener(ModelListener* listener) override;
  void RemoveListener(ModelListener* listener) override;

  // Used by the streams.
  void StreamStarted(SimStream* stream);
  void StreamStopped(SimStream* stream);
  void StreamClosed(SimStream* stream);

 private:
  struct Device;
  Device* Find(const std::u16string& id);
  // Under m_mutex: breaks the device's streams; notifications go out later.
  void BreakStreams(Device& device, AudioSessionDisconnectReason reason);
  // Under m_mutex: picks a new default when the flow's default is gone.
  bool RepairDefault(EDataFlow flow);
  void Notify(const std::function<void(ModelListener*)>& call);
  void TickerLoop();

  std::mutex m_mutex;
  std::vector<std::unique_ptr<Device>> m_devices;
  std::u16string m_defaults[2];
  bool m_openFails = false;
  uint32_t m_nextId = 1;

  std::mutex m_listenerMutex;  // held while notifying, so a listener is not removed mid-call
  std::vector<ModelListener*> m_listeners;

  // Signals the ready events of started event-driven streams.
  std::mutex m_tickerMutex;
  std::condition_variable m_tickerCond;
  std::vector<SimStream*> m_eventStreams;
  bool m_tickerStop = false;
  std::thread m_ticker;
};

// The process's simulated model (the default device model).
CA_API SimulatedDeviceModel& SimulatedModel();

}  // namespace ca
