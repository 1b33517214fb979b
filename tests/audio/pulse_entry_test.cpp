// How the PulseAudio model reads the server's device records, with records
// made here: ports, port types and availability, which a test daemon's
// virtual devices do not have, formats and the volume scale.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/coreaudio/pulse_entry.h"

using namespace ca;
using namespace ca::pulse;

namespace {

// The fields of a port that the tests vary. The record gives each port the same name, so only
// description, type and availability tell ports apart.
struct Port {
  const char* description;
  uint32_t type;
  int available;
};

// A sink record with the given ports, the first one active unless told.
class SinkRecord {
 public:
  // Builds the record in a fixed order: ports first, then the pointers to them, then the fields of
  // m_info that refer to both. The active argument is an index into ports and must be below their
  // count; with no ports it is ignored.
  SinkRecord(std::vector<Port> ports, const char* formFactor = nullptr, int active = 0) : m_props(pa_proplist_new()) {
    if (formFactor) pa_proplist_sets(m_props, PA_PROP_DEVICE_FORM_FACTOR, formFactor);
    for (const Port& p : ports) {
      pa_sink_port_info port{};
      port.name = "port";
      port.description = p.description;
      port.type = p.type;
      port.available = p.available;
      m_ports.push_back(port);
    }
    // Addresses are taken only once m_ports is full, since each push_back above may move the
    // elements and leave earlier pointers dangling.
    for (auto& p : m_ports) m_pointers.push_back(&p);
    // PulseAudio ends its port array with a null entry that n_ports does not count. With no ports
    // the array is this null alone.
    m_pointers.push_back(nullptr);
    m_info.name = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    m_info.index = 7;
    m_info.description = "Built-in Audio Analog Stereo";
    m_info.monitor_source_name = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
    m_info.card = 2;
    m_info.proplist = m_props;
    m_info.n_ports = uint32_t(m_ports.size());
    m_info.ports = m_pointers.data();
    // Points at the same object as the matching entry in m_pointers, as in a real record, so
    // comparing pointers finds the active port too.
    m_info.active_port = m_ports.empty() ? nullptr : &m_ports[size_t(active)];
    m_info.sample_spec = {PA_SAMPLE_S16LE, 44100, 2};
    pa_channel_map_init_stereo(&m_info.channel_map);
    pa_cvolume_set(&m_info.volume, 2, PA_VOLUME_NORM);
  }
  ~SinkRecord() { pa_proplist_free(m_props); }
  // The info points into this object's vectors and property list, so it may be read only while the
  // record lives.
  const pa_sink_info& Info() const { return m_info; }

 private:
  pa_proplist* m_props;
  std::vector<pa_sink_port_info> m_ports;
  std::vector<pa_sink_port_info*> m_pointers;
  // Zeroed first, so fields the constructor does not set read as zero or null.
  pa_sink_info m_info{};
};

// The channel count doubles as the write index: init sets it to 0, so Map({FL, FR}) fills entries
// 0 and 1 and ends with two channels. An empty list leaves a map without channels.
pa_channel_map Map(std::initializer_list<pa_channel_position_t> positions) {
  pa_channel_map map;
  pa_channel_map_init(&map);
  for (pa_channel_position_t p : positions) map.map[map.channels++] = p;
  return map;
}

// Formats live in a whole WAVEFORMATEXTENSIBLE, as their readers may read one.
WAVEFORMATEXTENSIBLE Plain(WORD tag, WORD channels, WORD bits, uint32_t rate = 48000) {
  WAVEFORMATEXTENSIBLE f{};
  // Block size and byte rate follow from the arguments: 2 channels of 16 bits give 2 * 2 = 4 bytes
  // a frame and 48000 * 4 = 192000 bytes a second. The division drops a remainder, so 12 bits
  // count as one byte.
  f.Format = {tag, channels, rate, rate * channels * (bits / 8u), WORD(channels * (bits / 8)), bits, 0};
  return f;
}

// Starts from the model's own float mix format and overwrites what the case needs. The byte rate
// stays as MixFormatOf set it, for 4-byte samples, which fits the 32 bits each caller passes.
WAVEFORMATEXTENSIBLE Extensible(bool isFloat, WORD channels, WORD bits, DWORD mask) {
  WAVEFORMATEXTENSIBLE f = MixFormatOf({PA_SAMPLE_FLOAT32LE, 48000, uint8_t(channels)}, Map({}));
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = WORD(channels * (bits / 8));
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = mask;
  // The float and PCM subtype GUIDs differ in Data1 alone, 3 against 1, so changing this one field
  // turns the format into PCM.
  if (!isFloat) f.SubFormat.Data1 = 1;  // KSDATAFORMAT_SUBTYPE_PCM
  return f;
}

}  // namespace

TEST(PulseEntry, PortsGiveDescriptionFormFactorAndState) {
  struct Case {
    const char* name;
    std::vector<Port> ports;
    // Null leaves the property out of the record. It decides the form factor only where no port
    // type does, as "headset" does for the port of unknown type; "internal" matches no form factor
    // and gives UnknownFormFactor.
    const char* formFactorProperty;
    int active;
    std::u16string description;
    uint32_t formFactor;
    DWORD state;
  } cases[] = {
      {"speakers active, headphones unplugged",
       {{"Speakers", PA_DEVICE_PORT_TYPE_SPEAKER, PA_PORT_AVAILABLE_UNKNOWN},
        {"Headphones", PA_DEVICE_PORT_TYPE_HEADPHONES, PA_PORT_AVAILABLE_NO}},
       nullptr, 0, u"Speakers", Speakers, DEVICE_STATE_ACTIVE},
      {"headphones plugged in",
       {{"Speakers", PA_DEVICE_PORT_TYPE_SPEAKER, PA_PORT_AVAILABLE_UNKNOWN},
        {"Headphones", PA_DEVICE_PORT_TYPE_HEADPHONES, PA_PORT_AVAILABLE_YES}},
       nullptr, 1, u"Headphones", Headphones, DEVICE_STATE_ACTIVE},
      {"every port unavailable",
       {{"Line Out", PA_DEVICE_PORT_TYPE_LINE, PA_PORT_AVAILABLE_NO},
        {"Headphones", PA_DEVICE_PORT_TYPE_HEADPHONES, PA_PORT_AVAILABLE_NO}},
       nullptr, 0, u"Line Out", LineLevel, DEVICE_STATE_UNPLUGGED},
      {"HDMI", {{"HDMI / DisplayPort", PA_DEVICE_PORT_TYPE_HDMI, PA_PORT_AVAILABLE_YES}}, nullptr, 0,
       u"HDMI / DisplayPort", DigitalAudioDisplayDevice, DEVICE_STATE_ACTIVE},
      {"port without a type: the device's form factor",
       {{"Analog Output", PA_DEVICE_PORT_TYPE_UNKNOWN, PA_PORT_AVAILABLE_UNKNOWN}}, "headset", 0,
       u"Analog Output", Headset, DEVICE_STATE_ACTIVE},
      {"no ports", {}, "speaker", 0, u"Built-in Audio Analog Stereo", Speakers, DEVICE_STATE_ACTIVE},
      {"nothing known", {}, "internal", 0, u"Built-in Audio Analog Stereo", UnknownFormFactor,
       DEVICE_STATE_ACTIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRecord record(c.ports, c.formFactorProperty, c.active);
    const DeviceEntry e = EntryOf(record.Info());
    EXPECT_TRUE(e.sink);
    EXPECT_EQ(e.id, u"sink:alsa_output.pci-0000_00_1f.3.analog-stereo");
    // The friendly name stays the device's description whichever port is active, while the
    // description below comes from the active port. The two agree only in the cases without ports.
    EXPECT_EQ(e.friendlyName, u"Built-in Audio Analog Stereo");
    EXPECT_EQ(e.description, c.description);
    EXPECT_EQ(e.formFactor, c.formFactor);
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.monitorSource, "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor");
    EXPECT_EQ(e.card, 2u);
  }
}

TEST(PulseEntry, MixFormatKeepsRateChannelsAndSpeakers) {
  const pa_channel_position_t FL = PA_CHANNEL_POSITION_FRONT_LEFT, FR = PA_CHANNEL_POSITION_FRONT_RIGHT,
                              FC = PA_CHANNEL_POSITION_FRONT_CENTER, LFE = PA_CHANNEL_POSITION_LFE,
                              RL = PA_CHANNEL_POSITION_REAR_LEFT, RR = PA_CHANNEL_POSITION_REAR_RIGHT,
                              SL = PA_CHANNEL_POSITION_SIDE_LEFT, SR = PA_CHANNEL_POSITION_SIDE_RIGHT;
  struct Case {
    pa_sample_spec spec;
    pa_channel_map map;
    // One bit for each speaker, whatever the channel order: the six-channel case lists the rear
    // pair before the centre and still gives 0x3F. Side left and right add 0x200 and 0x400, making
    // 0x63F. Mono counts as front centre, 0x4. A position without a speaker, or two channels on
    // one speaker, gives 0, since the bits could not name each channel.
    DWORD mask;
  } cases[] = {
      {{PA_SAMPLE_S16LE, 44100, 2}, Map({FL, FR}), 0x3},
      {{PA_SAMPLE_S24_32LE, 48000, 1}, Map({PA_CHANNEL_POSITION_MONO}), 0x4},
      {{PA_SAMPLE_S32LE, 96000, 6}, Map({FL, FR, RL, RR, FC, LFE}), 0x3F},
      {{PA_SAMPLE_FLOAT32LE, 48000, 8}, Map({FL, FR, FC, LFE, RL, RR, SL, SR}), 0x63F},
      {{PA_SAMPLE_S16LE, 48000, 2}, Map({PA_CHANNEL_POSITION_AUX0, PA_CHANNEL_POSITION_AUX1}), 0},
      {{PA_SAMPLE_S16LE, 48000, 2}, Map({FL, FL}), 0},
  };
  for (const Case& c : cases) {
    const WAVEFORMATEXTENSIBLE f = MixFormatOf(c.spec, c.map);
    EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    // The bytes that follow the plain header: 2 for the valid bits, 4 for the mask and 16 for the
    // subtype GUID.
    EXPECT_EQ(f.Format.cbSize, 22);
    EXPECT_EQ(f.Format.nSamplesPerSec, c.spec.rate);
    EXPECT_EQ(f.Format.nChannels, c.spec.channels);
    EXPECT_EQ(f.Format.wBitsPerSample, 32);
    // Mixing is in 32-bit float whatever the device's sample format, so a frame is 4 bytes a
    // channel: 24 for the six-channel S32 case.
    EXPECT_EQ(f.Format.nBlockAlign, c.spec.channels * 4);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, c.spec.rate * c.spec.channels * 4);
    EXPECT_EQ(f.dwChannelMask, c.mask);
    // What the model offers, a stream can ask for.
    pa_sample_spec spec;
    // Asserted, not just expected, because spec has no values until the call succeeds.
    ASSERT_TRUE(SampleSpecOf(f.Format, spec));
    EXPECT_EQ(spec.format, PA_SAMPLE_FLOAT32LE);
    EXPECT_EQ(spec.rate, c.spec.rate);
    EXPECT_EQ(spec.channels, c.spec.channels);
  }
}

TEST(PulseEntry, StreamFormatsAndChannelOrder) {
  struct SpecCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    bool ok;
    // Compared only when ok is true; refused formats carry PA_SAMPLE_INVALID as a filler.
    pa_sample_format_t sample;
  } specs[] = {
      {"pcm 8", Plain(WAVE_FORMAT_PCM, 2, 8), true, PA_SAMPLE_U8},
      {"pcm 16", Plain(WAVE_FORMAT_PCM, 1, 16), true, PA_SAMPLE_S16LE},
      {"pcm 24", Plain(WAVE_FORMAT_PCM, 2, 24), true, PA_SAMPLE_S24LE},
      {"pcm 32", Plain(WAVE_FORMAT_PCM, 2, 32), true, PA_SAMPLE_S32LE},
      {"float 32", Plain(WAVE_FORMAT_IEEE_FLOAT, 2, 32), true, PA_SAMPLE_FLOAT32LE},
      {"extensible pcm 32", Extensible(false, 2, 32, 0x3), true, PA_SAMPLE_S32LE},
      {"float 64", Plain(WAVE_FORMAT_IEEE_FLOAT, 2, 64), false, PA_SAMPLE_INVALID},
      {"12 bits", Plain(WAVE_FORMAT_PCM, 2, 12), false, PA_SAMPLE_INVALID},
      {"ADPCM", Plain(2, 2, 16), false, PA_SAMPLE_INVALID},
      {"no channels", Plain(WAVE_FORMAT_PCM, 0, 16), false, PA_SAMPLE_INVALID},
      {"no rate", Plain(WAVE_FORMAT_PCM, 2, 16, 0), false, PA_SAMPLE_INVALID},
  };
  for (SpecCase& c : specs) {
    SCOPED_TRACE(c.name);
    pa_sample_spec spec{};
    ASSERT_EQ(SampleSpecOf(c.format.Format, spec), c.ok);
    if (c.ok) {
      EXPECT_EQ(spec.format, c.sample);
    }
  }
  WAVEFORMATEXTENSIBLE badAlign = Plain(WAVE_FORMAT_PCM, 2, 16);
  // Two channels of 16 bits need 4 bytes a frame. All else in the format is valid, so the refusal
  // can come only from this mismatch.
  badAlign.Format.nBlockAlign = 3;
  pa_sample_spec spec;
  EXPECT_FALSE(SampleSpecOf(badAlign.Format, spec));

  // Channels come in the order of the mask's bits, whatever the device's order.
  const pa_channel_position_t FL = PA_CHANNEL_POSITION_FRONT_LEFT, FR = PA_CHANNEL_POSITION_FRONT_RIGHT,
                              FC = PA_CHANNEL_POSITION_FRONT_CENTER, LFE = PA_CHANNEL_POSITION_LFE,
                              RL = PA_CHANNEL_POSITION_REAR_LEFT, RR = PA_CHANNEL_POSITION_REAR_RIGHT;
  struct MapCase {
    WAVEFORMATEXTENSIBLE format;
    // The expected order, which also sets the expected channel count. A single channel comes out
    // as mono although its mask says front centre, the reverse of the mono case in the mix format
    // test. A plain format has no mask, so two channels take the usual left and right.
    std::vector<pa_channel_position_t> positions;
  } maps[] = {
      {Extensible(true, 6, 32, 0x3F), {FL, FR, FC, LFE, RL, RR}},
      {Extensible(true, 1, 32, 0x4), {PA_CHANNEL_POSITION_MONO}},
      {Extensible(true, 3, 32, 0x3), {FL, FR, FC}},  // mask short of a channel: the usual order
      {Plain(WAVE_FORMAT_PCM, 2, 16), {FL, FR}},
  };
  for (MapCase& c : maps) {
    pa_channel_map map;
    ASSERT_TRUE(ChannelMapOf(c.format.Format, map));
    // Asserted before the loop, so that no position past the map's own channels is compared.
    ASSERT_EQ(map.channels, c.positions.size());
    for (size_t i = 0; i < c.positions.size(); ++i) EXPECT_EQ(map.map[i], c.positions[i]) << i;
  }
}

TEST(PulseEntry, VolumeScale) {
  // Sets one channel to v and mutes the other, so an average would show: at full volume it would
  // give half, about -18 dB, instead of 0.
  auto level = [](pa_volume_t v) {
    pa_cvolume cv;
    pa_cvolume_set(&cv, 2, v);
    cv.values[1] = PA_VOLUME_MUTED;  // the loudest channel counts
    return LevelDbOf(cv);
  };
  EXPECT_FLOAT_EQ(level(PA_VOLUME_NORM), 0.0f);
  EXPECT_FLOAT_EQ(level(PA_VOLUME_MUTED), kMinDb);
  EXPECT_FLOAT_EQ(level(PA_VOLUME_NORM * 3 / 2), 0.0f);  // above 100 %: the top of the scale
  // PulseAudio's volume is cubic: amplitude is the cube of the fraction, so decibels are 20 *
  // log10(x^3) = 60 * log10(x). Half volume gives about -18.06 dB.
  EXPECT_NEAR(level(PA_VOLUME_NORM / 2), 60.0 * std::log10(0.5), 0.01);
  // One unit of 65536 would be about -289 dB by the same formula, so it is held at kMinDb.
  EXPECT_FLOAT_EQ(level(1), kMinDb);  // below the scale
  // The bottom of the scale is true silence, not the small volume the curve would give there.
  EXPECT_EQ(VolumeOfLevel(kMinDb), PA_VOLUME_MUTED);
  EXPECT_EQ(VolumeOfLevel(kMaxDb), PA_VOLUME_NORM);
  EXPECT_EQ(StepOf(-30.0f), 60u);
  // Levels beyond the ends land on the first or last step, so a step is a valid index below
  // kStepCount.
  EXPECT_EQ(StepOf(-100.0f), 0u);
  EXPECT_EQ(StepOf(3.0f), kStepCount - 1);
  // Every step survives a trip through the server's volume.
  for (uint32_t step = 0; step < kStepCount; ++step) {
    pa_cvolume cv;
    pa_cvolume_set(&cv, 1, VolumeOfLevel(LevelOfStep(step)));
    // The server's volume is an integer, so the level comes back slightly off; it must still fall
    // on the same step, or reading a volume and setting it again would make it drift.
    ASSERT_EQ(StepOf(LevelDbOf(cv)), step);
  }
}
