// The PulseAudio device model: the machine's real sound devices behind the
// Core Audio stand-in, through libpulse's threaded main loop.
//
// - Sinks are render endpoints ("sink:<name>"); loopback streams record their
//   monitor source. Sources that are not monitors are capture endpoints
//   ("source:<name>").
// - Friendly name: the device's description; description: its active port's
//   description (the device's own when it has no ports); interface name: its
//   card's description, else the product name. Form factor from the active
//   port's type, else from device.form_factor.
// - Mix format: 32-bit float at the device's rate and channels, the channel
//   mask taken from its channel map; the server converts.
// - Streams ask the server for 25 ms fragments at low latency (monitors too)
//   and hand each one out as it comes, cut into packets of up to 10 ms, each
//   with the capture time the server's latest timing report gives it (the
//   first sound after a start waits briefly for the first report; without
//   one, when it came). A stream neither paces, smooths, follows, restamps
//   nor fills: where its sound belongs is its reader's to decide. The queue
//   holds up to 7 s; beyond that the oldest packets go (a discontinuity).
// - Volume: the loudest channel's volume in the server's own dB scale over
//   -60..0 dB in 0.5 dB steps (pulse_entry.h); the lowest step is silence.
//   Setting keeps the balance between channels.
// - A device whose ports are all unavailable is unplugged; the rest are active.
// - Notifications follow the server's subscription events. When the server
//   goes away every endpoint is removed, as if unplugged, and its streams are
//   disconnected; the model reconnects every second and adds them again.
#pragma once

#include <memory>

#include "platform/coreaudio/device_model.h"

namespace ca {

class PulseCore;

class CA_API PulseDeviceModel final : public DeviceModel {
 public:
  PulseDeviceModel();
  ~PulseDeviceModel() override;
  PulseDeviceModel(const PulseDeviceModel&) = delete;
  PulseDeviceModel& operator=(const PulseDeviceModel&) = delete;

  // Waits up to timeoutMs for a server to answer and for its devices to be
  // read, across reconnection attempts. Never starts a server.
  bool WaitConnected(uint32_t timeoutMs);
  // The same, but false as soon as the attempt under way fails.
  bool Probe(uint32_t timeoutMs);
  bool Connected() const;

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

 private:
  std::shared_ptr<PulseCore> m_core;
};

}  // namespace ca
