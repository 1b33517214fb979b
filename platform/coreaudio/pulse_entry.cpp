/*
 * Translates between PulseAudio's terms and the endpoint terms of the device model, without
 * keeping state. The server's sink and source reports become DeviceEntry copies through EntryOf,
 * which the model caches and later turns into mix formats and volume levels. In the other
 * direction, a requested wave format has to pass both SampleSpecOf and ChannelMapOf before a
 * stream is opened with the results. Volume crosses a decibel scale divided into even steps, with
 * silence tied to its lowest level.
 */
#include "platform/coreaudio/pulse_entry.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/os/codepage.h"

namespace ca::pulse {

namespace {

// Speaker bits of a channel mask, in the order the channels of a
// WAVEFORMATEXTENSIBLE follow.
struct SpeakerBit {
  pa_channel_position_t position;
  DWORD bit;
};
// Must stay in ascending bit order: ChannelMapOf walks the table to lay out channels, and a
// WAVEFORMATEXTENSIBLE orders them from the lowest mask bit up.
constexpr SpeakerBit kSpeakers[] = {
    {PA_CHANNEL_POSITION_FRONT_LEFT, 0x1},         {PA_CHANNEL_POSITION_FRONT_RIGHT, 0x2},
    {PA_CHANNEL_POSITION_FRONT_CENTER, 0x4},       {PA_CHANNEL_POSITION_LFE, 0x8},
    {PA_CHANNEL_POSITION_REAR_LEFT, 0x10},         {PA_CHANNEL_POSITION_REAR_RIGHT, 0x20},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, 0x40}, {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, 0x80},
    {PA_CHANNEL_POSITION_REAR_CENTER, 0x100},      {PA_CHANNEL_POSITION_SIDE_LEFT, 0x200},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, 0x400},       {PA_CHANNEL_POSITION_TOP_CENTER, 0x800},
    {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, 0x1000},  {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, 0x2000},
    {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, 0x4000}, {PA_CHANNEL_POSITION_TOP_REAR_LEFT, 0x8000},
    {PA_CHANNEL_POSITION_TOP_REAR_CENTER, 0x10000}, {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, 0x20000},
};

DWORD SpeakerBitOf(pa_channel_position_t position) {
  // Mono has no row in the table, so it is reported as front center.
  if (position == PA_CHANNEL_POSITION_MONO) return 0x4;
  for (const SpeakerBit& s : kSpeakers)
    if (s.position == position) return s.bit;
  return 0;
}

// 0 when a channel has no speaker of its own (aux channels, two alike).
DWORD MaskOf(const pa_channel_map& map) {
  DWORD mask = 0;
  for (unsigned c = 0; c < map.channels; ++c) {
    const DWORD bit = SpeakerBitOf(map.map[c]);
    if (bit == 0 || (mask & bit)) return 0;
    mask |= bit;
  }
  return mask;
}

}  // namespace

bool ChannelMapOf(const WAVEFORMATEX& f, pa_channel_map& map) {
  // The upper limit keeps the channel count within both the map's array and the uint8_t cast
  // below.
  if (f.nChannels == 0 || f.nChannels > PA_CHANNELS_MAX) return false;
  if (f.nChannels == 1) return pa_channel_map_init_mono(&map) != nullptr;
  DWORD mask = 0;
  // The mask lies past the end of a plain WAVEFORMATEX; only an extension of 22 bytes or more
  // makes the cast valid.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22)
    mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).dwChannelMask;
  // The mask counts only if it names one speaker per channel. Mask 0x60F with six channels gives
  // front left, front right, front center, LFE, side left, side right; a zero mask or another
  // channel count falls through to PulseAudio's default WAVEEX layout.
  if (std::popcount(mask) == f.nChannels) {
    pa_channel_map_init(&map);
    map.channels = uint8_t(f.nChannels);
    unsigned c = 0;
    for (const SpeakerBit& s : kSpeakers)
      if (mask & s.bit) map.map[c++] = s.position;
    return true;
  }
  return pa_channel_map_init_extend(&map, f.nChannels, PA_CHANNEL_MAP_WAVEEX) != nullptr;
}

bool SampleSpecOf(const WAVEFORMATEX& f, pa_sample_spec& spec) {
  bool isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool isPcm = f.wFormatTag == WAVE_FORMAT_PCM;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
    const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat;
    isFloat = IsEqualGUID(sub, kSubtypeFloat);
    isPcm = IsEqualGUID(sub, kSubtypePcm);
  }
  const uint32_t bytes = f.wBitsPerSample / 8u;
  // Samples must be whole bytes and tightly packed: 24-bit stereo passes with a block of 6 bytes,
  // but not with 8, where each sample sits in a 4-byte container.
  if ((!isFloat && !isPcm) || f.wBitsPerSample % 8 != 0 || f.nChannels == 0 ||
      f.nBlockAlign != f.nChannels * bytes)
    return false;
  if (isFloat) {
    if (bytes != 4) return false;
    spec.format = PA_SAMPLE_FLOAT32LE;
  } else {
    switch (bytes) {
      case 1: spec.format = PA_SAMPLE_U8; break;
      case 2: spec.format = PA_SAMPLE_S16LE; break;
      case 3: spec.format = PA_SAMPLE_S24LE; break;
      case 4: spec.format = PA_SAMPLE_S32LE; break;
      default: return false;
    }
  }
  spec.rate = f.nSamplesPerSec;
  // Clamped so that the cast cannot wrap (258 would become 2); the return line tests the original
  // count. On a false return the spec may already be partly filled in.
  spec.channels = uint8_t(std::min<uint32_t>(f.nChannels, 255));
  return f.nChannels <= PA_CHANNELS_MAX && pa_sample_spec_valid(&spec);
}

WAVEFORMATEXTENSIBLE MixFormatOf(const pa_sample_spec& spec, const pa_channel_map& map) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = spec.channels;
  f.Format.nSamplesPerSec = spec.rate;
  f.Format.wBitsPerSample = 32;
  // Four bytes per float sample: stereo at 48000 Hz gives a block of 8 bytes and 384000 bytes per
  // second.
  f.Format.nBlockAlign = WORD(spec.channels * 4);
  f.Format.nAvgBytesPerSec = spec.rate * f.Format.nBlockAlign;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = map.channels == spec.channels ? MaskOf(map) : 0;
  f.SubFormat = kSubtypeFloat;
  return f;
}

namespace {

uint32_t FormFactorOfPort(uint32_t type) {
  switch (type) {
    case PA_DEVICE_PORT_TYPE_SPEAKER: return Speakers;
    case PA_DEVICE_PORT_TYPE_HEADPHONES: return Headphones;
    case PA_DEVICE_PORT_TYPE_LINE: return LineLevel;
    case PA_DEVICE_PORT_TYPE_MIC: return Microphone;
    case PA_DEVICE_PORT_TYPE_HEADSET:
    case PA_DEVICE_PORT_TYPE_HANDSFREE: return Headset;
    case PA_DEVICE_PORT_TYPE_HANDSET:
    case PA_DEVICE_PORT_TYPE_EARPIECE: return Handset;
    case PA_DEVICE_PORT_TYPE_SPDIF: return SPDIF;
    case PA_DEVICE_PORT_TYPE_HDMI:
    case PA_DEVICE_PORT_TYPE_TV: return DigitalAudioDisplayDevice;
    case PA_DEVICE_PORT_TYPE_NETWORK: return RemoteNetworkDevice;
    default: return UnknownFormFactor;
  }
}

uint32_t FormFactorOfProperty(const char* value) {
  if (!value) return UnknownFormFactor;
  const std::string v = value;
  if (v == "speaker") return Speakers;
  if (v == "headphone") return Headphones;
  if (v == "headset" || v == "hands-free") return Headset;
  if (v == "handset") return Handset;
  if (v == "microphone" || v == "webcam") return Microphone;
  if (v == "tv") return DigitalAudioDisplayDevice;
  return UnknownFormFactor;
}

std::u16string Wide(const char* text) { return text ? os::Utf8ToUtf16(text) : std::u16string(); }

// A template because pa_sink_info and pa_source_info are unrelated types whose fields read here
// share their names. Strings are copied, since the server's info lasts only as long as the
// callback that delivers it.
template <class Info>
DeviceEntry EntryOfDevice(const Info& info, bool sink) {
  DeviceEntry e;
  e.sink = sink;
  e.index = info.index;
  e.name = info.name ? info.name : "";
  // The prefix keeps a sink and a source of the same name apart, and tells the model's lookup
  // which device list to search.
  e.id = std::u16string(sink ? kSinkPrefix : kSourcePrefix) + Wide(info.name);
  e.friendlyName = Wide(info.description);
  e.productName = Wide(pa_proplist_gets(info.proplist, PA_PROP_DEVICE_PRODUCT_NAME));
  e.card = info.card;
  e.spec = info.sample_spec;
  e.map = info.channel_map;
  e.volume = info.volume;
  e.formFactor = FormFactorOfProperty(pa_proplist_gets(info.proplist, PA_PROP_DEVICE_FORM_FACTOR));
  if (info.active_port) {
    e.description = Wide(info.active_port->description);
    const uint32_t byPort = FormFactorOfPort(info.active_port->type);
    // The active port overrides the device property, but only when its type maps to a known form
    // factor.
    if (byPort != UnknownFormFactor) e.formFactor = byPort;
  }
  if (e.description.empty()) e.description = e.friendlyName;
  // A device without ports counts as available, and so does a port whose availability is unknown;
  // only ports that all report "no" make it unplugged.
  bool anyAvailable = info.n_ports == 0;
  for (uint32_t p = 0; p < info.n_ports && !anyAvailable; ++p)
    anyAvailable = info.ports[p] && info.ports[p]->available != PA_PORT_AVAILABLE_NO;
  e.state = anyAvailable ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED;
  return e;
}

}  // namespace

DeviceEntry EntryOf(const pa_sink_info& info) {
  DeviceEntry e = EntryOfDevice(info, true);
  e.monitorSource = info.monitor_source_name ? info.monitor_source_name : "";
  return e;
}

DeviceEntry EntryOf(const pa_source_info& info) { return EntryOfDevice(info, false); }

float LevelDbOf(const pa_cvolume& volume) {
  // An invalid volume reads as PA_VOLUME_NORM, which is 0 dB. Amplification above that is clamped
  // to kMaxDb.
  const pa_volume_t v = pa_cvolume_valid(&volume) ? pa_cvolume_max(&volume) : PA_VOLUME_NORM;
  if (v <= PA_VOLUME_MUTED) return kMinDb;
  return std::clamp(float(pa_sw_volume_to_dB(v)), kMinDb, kMaxDb);
}

uint32_t StepOf(float levelDb) {
  // At -29.8 dB this is 30.2 / 60 * 120 = 60.4, which rounds to step 60; levels off the scale end
  // at the first or last step.
  const double at = (levelDb - kMinDb) /
                    (kMaxDb - kMinDb) *
                    (kStepCount - 1);
  return uint32_t(std::clamp(std::lround(at), 0L, long(kStepCount - 1)));
}

// The inverse of StepOf: step 60 gives -60 + 60 * 60 / 120 = -30 dB. The step is not clamped, so
// callers keep it below kStepCount.
float LevelOfStep(uint32_t step) {
  return kMinDb + float(step) * (kMaxDb - kMinDb) /
                                        float(kStepCount - 1);
}


pa_volume_t VolumeOfLevel(float levelDb) {
  // Mirrors LevelDbOf, which reports a muted volume as kMinDb, so silence survives the round trip
  // instead of returning as a faint -60 dB.
  return levelDb <= kMinDb ? PA_VOLUME_MUTED : pa_sw_volume_from_dB(std::min(levelDb, kMaxDb));
}

}  // namespace ca::pulse
