// How the PulseAudio model sees the server's sinks and sources as endpoints:
// ids, names, form factor, state, mix format, the formats a stream may ask
// for, and the volume scale. Internal to the Core Audio stand-in.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/coreaudio/device_model.h"

namespace ca::pulse {

constexpr std::u16string_view kSinkPrefix = u"sink:";
constexpr std::u16string_view kSourcePrefix = u"source:";

// The volume scale: the server's dB over -60..0 dB in 121 steps of 0.5 dB.
constexpr float kMinDb = -60.0f;
constexpr float kMaxDb = 0.0f;
constexpr uint32_t kStepCount = 121;

// What the model keeps of a sink or a source.
struct DeviceEntry {
  bool sink = true;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::u16string id;            // "sink:<name>" or "source:<name>"
  std::u16string friendlyName;  // the device's description
  std::u16string description;   // its active port's description, else its own
  std::u16string productName;
  uint32_t card = PA_INVALID_INDEX;
  uint32_t formFactor = UnknownFormFactor;
  std::string monitorSource;  // sinks: what a loopback records
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  DWORD state = DEVICE_STATE_ACTIVE;  // unplugged when every port is unavailable
};

DeviceEntry EntryOf(const pa_sink_info& info);
DeviceEntry EntryOf(const pa_source_info& info);

// 32-bit float at the device's rate and channels; the channel mask of its
// map, 0 when a channel has no speaker position of its own.
WAVEFORMATEXTENSIBLE MixFormatOf(const pa_sample_spec& spec, const pa_channel_map& map);
// What a stream in that format records; false for formats the server lacks.
bool SampleSpecOf(const WAVEFORMATEX& format, pa_sample_spec& spec);
// The channels in mask order (the order of a WAVEFORMATEXTENSIBLE).
bool ChannelMapOf(const WAVEFORMATEX& format, pa_channel_map& map);

// The loudest channel's level on the scale; silence is its lowest level.
float LevelDbOf(const pa_cvolume& volume);
uint32_t StepOf(float levelDb);
float LevelOfStep(uint32_t step);
// The server's volume for a level; the lowest level is silence.
pa_volume_t VolumeOfLevel(float levelDb);

}  // namespace ca::pulse
