/*
 * Simulates a set of audio endpoints in memory, so that capture code can run without a sound card.
 * Each device owns a shared core holding its sound source, and its streams compute packets from
 * that source on demand, with the steady clock deciding how many frames exist so far. Changes to a
 * device are made under the model's mutex, which also breaks the streams they affect, and
 * listeners are told only after that mutex is released. One ticker thread, started by the first
 * event-driven stream, polls the started streams and sets their events. Locks nest in one
 * direction: the model's or the ticker's mutex first, then a stream's, then a core's.
 */
#include "platform/coreaudio/sim_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/coreaudio/packet_stream.h"
#include "platform/os/tick.h"

namespace ca {

using Clock = std::chrono::steady_clock;

namespace {

// In 100 ns units. SimStream derives its packet size separately as rate / 100, so the two must
// change together.
constexpr REFERENCE_TIME kDevicePeriod = 100000;  // 10 ms
constexpr uint32_t kMaxPendingSeconds = 1;

// Each mask has as many bits set as there are channels, for example 0x33 has four. Other counts
// get 0, which assigns no speaker positions.
DWORD DefaultMask(uint16_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

bool IsFloatFormat(const WAVEFORMATEX& f) {
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // The cast below is valid only when the extension is present, hence the cbSize test before
  // SubFormat is read.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22)
    return IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat, kSubtypeFloat);
  return false;
}

// Compares the 18-byte header and its extension byte for byte, so a different channel mask or
// valid bit count is a mismatch too. With cbSize 22 that is 40 bytes; a larger cbSize is capped at
// the size of WAVEFORMATEXTENSIBLE.
bool SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  if (a.cbSize != b.cbSize) return false;
  size_t bytes = std::min<size_t>(18u + a.cbSize, sizeof(WAVEFORMATEXTENSIBLE));
  return std::memcmp(&a, &b, bytes) == 0;
}

// Assembled byte by byte because WAV fields are little-endian and may sit at unaligned addresses.
uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// A WAV file's samples as floats, frames x channels.
struct WavData {
  uint32_t rate = 0;
  uint32_t channels = 0;
  // Interleaved: channel c of frame n is at n * channels + c.
  std::vector<float> samples;
  uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};

namespace {

// Reads the whole file, walks its RIFF chunks for the format and the data, and converts the
// samples to floats. Returns null for a file that can't be opened, isn't a WAV or has a format not
// handled here.
std::shared_ptr<const WavData> LoadWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return nullptr;
  const uint8_t* fmt = nullptr;
  const uint8_t* data = nullptr;
  size_t fmtSize = 0, dataSize = 0;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const uint32_t size = ReadU32(&bytes[pos + 4]);
    const size_t body = pos + 8;
    // A chunk may claim more than the file holds, as in a truncated recording; only the bytes
    // present are used.
    const size_t avail = std::min<size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0) fmt = &bytes[body], fmtSize = avail;
    if (std::memcmp(&bytes[pos], "data", 4) == 0) data = &bytes[body], dataSize = avail;
    // Chunks are padded to an even length, and the padding isn't counted in their size: a 5-byte
    // chunk moves pos on by 8 + 5 + 1 = 14.
    pos = body + size + (size & 1);
  }
  // 16 bytes is the least that covers the bit depth, read at offset 14.
  if (!fmt || fmtSize < 16 || !data) return nullptr;
  uint16_t tag = ReadU16(fmt);
  const uint16_t channels = ReadU16(fmt + 2);
  const uint32_t rate = ReadU32(fmt + 4);
  const uint16_t bits = ReadU16(fmt + 14);
  if (tag == WAVE_FORMAT_EXTENSIBLE && fmtSize >= 40) tag = ReadU16(fmt + 24);  // sub-format's first word
  // Only whole-byte depths are read; any other would run past the samples.
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return nullptr;
  const uint32_t bytesPerSample = bits / 8;
  if (channels == 0 || rate == 0) return nullptr;
  if (tag == WAVE_FORMAT_IEEE_FLOAT && bits != 32) return nullptr;
  auto wav = std::make_shared<WavData>();
  wav->rate = rate;
  wav->channels = channels;
  // Rounds down to whole frames. With 1003 bytes of 16-bit stereo, 1003 / 2 = 501 samples, 501 / 2
  // = 250 frames, so 500 samples are kept.
  const size_t count = dataSize / bytesPerSample / channels * channels;
  wav->samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * bytesPerSample;
    float v;
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
      std::memcpy(&v, p, 4);
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned with 128 as the middle: 0 becomes -1.0 and 128 becomes 0.
      v = (float(p[0]) - 128.0f) / 128.0f;
    } else if (bits == 16) {
      v = float(int16_t(ReadU16(p))) / 32768.0f;
    } else if (bits == 24) {
      // The three bytes go into the top of a 32-bit word so that the shift back down extends the
      // sign: 00 00 80 becomes 0x80000000, then -8388608, then -1.0.
      v = float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) /
          8388608.0f;
    } else {
      v = float(int32_t(ReadU32(p))) / 2147483648.0f;
    }
    wav->samples[i] = v;
  }
  return wav;
}

}  // namespace

// For 48000 Hz stereo this gives 8 bytes a frame and 384000 bytes a second.
WAVEFORMATEXTENSIBLE MakeFloatFormat(uint32_t rate, uint16_t channels) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = 32;
  f.Format.nBlockAlign = WORD(channels * 4);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = DefaultMask(channels);
  f.SubFormat = kSubtypeFloat;
  return f;
}

WAVEFORMATEXTENSIBLE MakePcmFormat(uint32_t rate, uint16_t channels, uint16_t bits) {
  WAVEFORMATEXTENSIBLE f{};
  // Plain PCM describes only up to 16 bits and two channels; beyond that the extensible form
  // carries the mask and sub-format. In the plain form cbSize stays 0, which SameFormat tells
  // apart from an extensible format.
  const bool extensible = bits > 16 || channels > 2;
  f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = WORD(channels * (bits / 8));
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  if (extensible) {
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = DefaultMask(channels);
    f.SubFormat = kSubtypePcm;
  }
  return f;
}

// What the streams of one device read: its source and the time its sound began.
struct SimDeviceCore {
  // Guards source and wav, which SetSource replaces while streams may be reading them.
  std::mutex mutex;
  SimSource source;
  std::shared_ptr<const WavData> wav;
  // Common starting point for the device's streams: each one measures from here where in the
  // source it begins.
  Clock::time_point epoch = Clock::now();

  // Under the mutex, which a stream holds for a whole packet.
  float Sample(uint64_t frame, uint32_t channel, uint32_t rate) const {
    switch (source.kind) {
      case SimSource::Tone: {
        // Keeping only the fraction of a cycle holds the argument of sin small, so precision
        // doesn't fade as the frame number grows. At 440 Hz and 48000 Hz, frame 30 is at phase
        // 0.275.
        const double phase = std::fmod(source.frequencyHz * double(frame) / double(rate), 1.0);
        return float(source.amplitude * std::sin(2.0 * M_PI * phase));
      }
      case SimSource::WavFile: {
        if (!wav || wav->Frames() == 0) return 0.0f;
        // Converts the stream's frame to the file's rate by taking the frame at or before it,
        // without interpolation, and loops at the end. For a 24000 Hz file in a 48000 Hz stream,
        // frame 100 reads file frame 50.
        const uint64_t at = (frame * wav->rate / rate) % wav->Frames();
        // Channels beyond the file's last repeat that last one, so a mono file sounds on every
        // channel.
        const uint32_t c = std::min(channel, wav->channels - 1);
        return float(source.amplitude) * wav->samples[at * wav->channels + c];
      }
      default:
        return 0.0f;
    }
  }
};

// A stream whose frames come into being as time passes: elapsed frames minus delivered frames is
// what can be read, one period at a time. Methods ending in Locked expect the stream's mutex to be
// held.
class SimStream final : public PacketStream {
 public:
  SimStream(SimulatedDeviceModel* model, std::shared_ptr<SimDeviceCore> core,
            const WAVEFORMATEXTENSIBLE& format)
      : m_model(model), m_core(std::move(core)), m_format(format) {
    m_rate = format.Format.nSamplesPerSec;
    // 441 frames at 44100 Hz. The floor of 1 keeps the period from being zero at rates below 100.
    m_period = std::max<uint32_t>(m_rate / 100, 1);
    m_packet.resize(size_t(m_period) * format.Format.nBlockAlign);
  }

  ~SimStream() override {
    // Leaves the ticker's list first, then the device's. Both hold plain pointers, so skipping
    // either would let the model call a destroyed stream.
    m_model->StreamStopped(this);
    m_model->StreamClosed(this);
  }

  uint32_t BufferFrames() const override { return m_period * 2; }
  REFERENCE_TIME DevicePeriod() const override { return kDevicePeriod; }

  HRESULT Start() override {
    bool eventDriven;
    {
      std::lock_guard lock(m_mutex);
      // Invalidation is final: nothing here clears it, so the client has to open a new stream.
      if (m_invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (m_started) return AUDCLNT_E_NOT_STOPPED;
      m_started = true;
      m_startTime = Clock::now();
      m_startUs = int64_t(os::MonotonicUs());
      m_startBase = m_base;
      // Set once, at the first start, to the device's age in frames, so that streams started at
      // different times read the same place in the source. A device 2 s old at 48000 Hz gives
      // 96000.
      if (!m_everStarted) {
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
            m_startTime - m_core->epoch);
        m_origin = uint64_t(std::max<int64_t>(since.count(), 0)) * m_rate / 1000000u;
        m_everStarted = true;
      }
      eventDriven = m_ready != nullptr;
    }
    // Called after the stream's mutex is released, because the ticker takes the two locks in the
    // opposite order: its own, then the stream's.
    if (eventDriven) m_model->StreamStarted(this);
    return S_OK;
  }

  HRESULT Stop() override {
    // Comes before the stream's mutex is taken, for the same lock order as in Start.
    m_model->StreamStopped(this);
    std::lock_guard lock(m_mutex);
    if (m_started) {
      // Must be read before m_started is cleared, since ElapsedLocked returns the old m_base for a
      // stopped stream. Frames not yet read stay pending after the stop.
      m_base = ElapsedLocked();
      m_started = false;
    }
    return S_OK;
  }

  // Has to be set before Start, which looks at the event once to decide whether the ticker serves
  // this stream.
  void SetReadyEvent(HANDLE event) override {
    std::lock_guard lock(m_mutex);
    m_ready = event;
  }

  void SetDisconnectHandler(std::function<void(AudioSessionDisconnectReason)> handler) override {
    std::lock_guard lock(m_mutex);
    m_disconnect = std::move(handler);
  }

  // From the model, under its lock.
  void Invalidate(AudioSessionDisconnectReason reason) {
    // Moved out and called without the stream's mutex, so the handler may use the stream's own
    // methods, and runs at most once. The model's lock is still held during the call.
    std::function<void(AudioSessionDisconnectReason)> handler;
    {
      std::lock_guard lock(m_mutex);
      if (m_invalid) return;
      m_invalid = true;
      handler = std::move(m_disconnect);
    }
    if (handler) handler(reason);
  }

  // From the model's ticker thread.
  void SignalIfReady() {
    std::lock_guard lock(m_mutex);
    // The event is set again on every ticker round while a full period is waiting, not once per
    // packet.
    if (m_started && !m_invalid && m_ready && PendingLocked() >= m_period) SetEvent(m_ready);
  }

 private:
  UINT32 NextFramesLocked() override { return PendingLocked() >= m_period ? m_period : 0; }
  bool PacketReadyLocked() override { return PendingLocked() >= m_period; }

  void TakePacketLocked(ModelPacket& packet) override {
    {
      // Held for the whole packet, so a change of source falls between packets and never inside
      // one.
      std::lock_guard coreLock(m_core->mutex);
      if (m_core->source.kind == SimSource::Silence) {
        std::memset(m_packet.data(), 0, m_packet.size());
        packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
      } else {
        Fill();
      }
    }
    // The device's own clock: frame n of this start was captured n frames
    // after it.
    const int64_t startUs = m_startUs;
    // Signed because frames left over from before a stop are older than the restart. With
    // m_startBase 1000 and m_delivered 520 at 48000 Hz, -480 frames put the packet 10000 µs before
    // the start.
    const int64_t sinceStart = int64_t(m_delivered) - int64_t(m_startBase);
    packet.captureUs = uint64_t(std::max<int64_t>(startUs + sinceStart * 1000000 / int64_t(m_rate), 1));
    packet.data = m_packet.data();
    packet.frames = m_period;
  }

  // The read position moves at release, not when the packet is taken, and by one period at most.
  void ReleasedLocked(UINT32 frames) override { m_delivered += std::min(frames, m_period); }

  // Stands still while stopped. With m_base 4800 at 48000 Hz, 25 ms after a start it gives 4800 +
  // 1200 = 6000.
  uint64_t ElapsedLocked() const {
    if (!m_started) return m_base;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_startTime);
    return m_base + uint64_t(us.count()) * m_rate / 1000000u;
  }

  // Frames captured and not yet handed out; older ones are lost after a second.
  uint64_t PendingLocked() {
    // The unsigned differences below rely on m_delivered never passing the elapsed count, which
    // holds because only full pending periods are handed out.
    const uint64_t elapsed = ElapsedLocked();
    if (elapsed - m_delivered > uint64_t(m_rate) * kMaxPendingSeconds) {
      // Drops the whole backlog except the latest period. At 48000 Hz, with 100000 elapsed and
      // 50000 delivered, the position jumps to 99520 and 480 frames remain.
      m_delivered = elapsed - m_period;
      m_discontinuity = true;
    }
    return elapsed - m_delivered;
  }

  // Under m_mutex and the core's mutex.
  void Fill() {
    const WAVEFORMATEX& f = m_format.Format;
    const bool isFloat = IsFloatFormat(f);
    const uint32_t bytes = f.wBitsPerSample / 8;
    uint8_t* out = m_packet.data();
    for (uint32_t i = 0; i < m_period; ++i) {
      // The source position follows the delivered count, so dropped frames are skipped in the
      // sound as well, while time spent stopped is not.
      const uint64_t frame = m_origin + m_delivered + i;
      for (uint32_t c = 0; c < f.nChannels; ++c, out += bytes) {
        // An amplitude above 1 or a float file may exceed full scale, which would overflow the
        // integer conversions below.
        const float v = std::clamp(m_core->Sample(frame, c, m_rate), -1.0f, 1.0f);
        if (isFloat) {
          std::memcpy(out, &v, 4);
        } else if (bytes == 1) {
          // Unsigned with 128 as the middle: -1.0, 0 and 1.0 become 1, 128 and 255.
          out[0] = uint8_t(std::lround(v * 127.0f) + 128);
        } else if (bytes == 2) {
          const int16_t s = int16_t(std::lround(v * 32767.0f));
          std::memcpy(out, &s, 2);
        } else if (bytes == 3) {
          const int32_t s = int32_t(std::lround(double(v) * 8388607.0));
          out[0] = uint8_t(s), out[1] = uint8_t(s >> 8), out[2] = uint8_t(s >> 16);
        } else {
          // Needs double: as a float the factor would round to 2147483648, and a sample of 1.0
          // would no longer fit in 32 bits.
          const int32_t s = int32_t(std::llround(double(v) * 2147483647.0));
          std::memcpy(out, &s, 4);
        }
      }
    }
  }

  // Not owned. The model must outlive its streams, as their destructors call it.
  SimulatedDeviceModel* m_model;
  // Shared with the device, so a stream still open after the device is removed keeps a valid
  // source.
  std::shared_ptr<SimDeviceCore> m_core;
  WAVEFORMATEXTENSIBLE m_format;
  uint32_t m_rate = 0;
  uint32_t m_period = 0;
  // Reused for every packet: the data pointer handed out holds that packet only until the next one
  // is taken.
  std::vector<uint8_t> m_packet;

  bool m_started = false;
  bool m_everStarted = false;
  Clock::time_point m_startTime{};  // paces the device
  int64_t m_startUs = 0;             // the same moment on the capture clock
  uint64_t m_startBase = 0;  // m_base at the last start
  uint64_t m_origin = 0;     // source frame at which this stream began
  uint64_t m_base = 0;       // frames elapsed before the last start
  HANDLE m_ready = nullptr;
  std::function<void(AudioSessionDisconnectReason)> m_disconnect;
};

// One endpoint's state, guarded by the model's mutex, except for the core, which has its own.
struct SimulatedDeviceModel::Device {
  SimDeviceSpec spec;
  DWORD state = DEVICE_STATE_ACTIVE;
  uint32_t faults = 0;
  // Kept in line with spec.levelDb: whichever of the two is set, the other is derived from it.
  uint32_t step = 0;
  // Counts successful opens and doesn't go down when streams close.
  uint32_t opened = 0;
  std::shared_ptr<SimDeviceCore> core = std::make_shared<SimDeviceCore>();
  // Not owned: added by OpenStream and taken out by the stream's destructor.
  std::vector<SimStream*> streams;

  // Rounds the level to the nearest step: -30 dB in a range of -60 to 0 with 61 steps is step 30.
  // Fewer than two steps or an empty range gives 0, which also avoids dividing by zero.
  void StepFromLevel() {
    const uint32_t count = spec.stepCount;
    if (count < 2 || spec.maxDb <= spec.minDb) {
      step = 0;
      return;
    }
    const double at = (spec.levelDb - spec.minDb) / (spec.maxDb - spec.minDb) * (count - 1);
    step = uint32_t(std::clamp(std::lround(at), 0L, long(count - 1)));
  }
};

SimulatedDeviceModel::SimulatedDeviceModel() = default;

SimulatedDeviceModel::~SimulatedDeviceModel() {
  {
    std::lock_guard lock(m_tickerMutex);
    // Set under the mutex so that the ticker can't miss it between testing the flag and starting
    // to wait.
    m_tickerStop = true;
  }
  m_tickerCond.notify_all();
  if (m_ticker.joinable()) m_ticker.join();
}

// Call with the model's mutex held, and use the result only while it is held: RemoveDevice
// destroys the device.
SimulatedDeviceModel::Device* SimulatedDeviceModel::Find(const std::u16string& id) {
  for (auto& device : m_devices)
    if (device->spec.id == id) return device.get();
  return nullptr;
}

// Called without the model's mutex, so listeners may query the model. Because the list is locked
// for the whole round, RemoveListener waits for calls under way on other threads. A listener must
// not add or remove listeners from inside a call, as the list is being walked.
void SimulatedDeviceModel::Notify(const std::function<void(ModelListener*)>& call) {
  std::lock_guard lock(m_listenerMutex);
  for (ModelListener* listener : m_listeners) call(listener);
}

// Under the model's mutex. Broken streams stay in the list until they close; breaking them again
// does nothing, so the first reason stands.
void SimulatedDeviceModel::BreakStreams(Device& device, AudioSessionDisconnectReason reason) {
  for (SimStream* stream : device.streams) stream->Invalidate(reason);
}

// Keeps a default that is still active, else picks the first active device of that flow in the
// order added, or none. Returns true only when the default changed, which tells the caller to
// notify.
bool SimulatedDeviceModel::RepairDefault(EDataFlow flow) {
  std::u16string& current = m_defaults[flow];
  Device* device = current.empty() ? nullptr : Find(current);
  if (device && device->state == DEVICE_STATE_ACTIVE) return false;
  std::u16string next;
  for (auto& d : m_devices) {
    if (d->spec.flow == flow && d->state == DEVICE_STATE_ACTIVE) {
      next = d->spec.id;
      break;
    }
  }
  if (next == current) return false;
  current = next;
  return true;
}

std::u16string SimulatedDeviceModel::AddDevice(const SimDeviceSpec& spec) {
  std::u16string id;
  bool defaultChanged;
  EDataFlow flow;
  {
    std::lock_guard lock(m_mutex);
    auto device = std::make_unique<Device>();
    device->spec = spec;
    // Any other flow becomes render, because the flow is used to index m_defaults.
    if (device->spec.flow != eCapture) device->spec.flow = eRender;
    if (device->spec.id.empty()) {
      std::string made = "{sim}." + std::string(spec.flow == eCapture ? "capture." : "render.") +
                         std::to_string(m_nextId++);
      device->spec.id.assign(made.begin(), made.end());
    }
    // A duplicate id adds nothing and is reported by an empty string.
    if (Find(device->spec.id)) return std::u16string();
    device->StepFromLevel();
    device->core->source = spec.source;
    // A file that fails to load leaves wav null, and the device then plays silence; SetSource
    // refuses such a file instead.
    if (spec.source.kind == SimSource::WavFile) device->core->wav = LoadWav(spec.source.wavPath);
    id = device->spec.id;
    flow = device->spec.flow;
    m_devices.push_back(std::move(device));
    defaultChanged = RepairDefault(flow);
  }
  Notify([&](ModelListener* l) { l->OnDeviceAdded(id); });
  if (defaultChanged)
    Notify([&](ModelListener* l) { l->OnDefaultDeviceChanged(flow, eConsole, id); });
  return id;
}

bool SimulatedDeviceModel::RemoveDevice(const std::u16string& id) {
  EDataFlow flow;
  bool defaultChanged;
  std::u16string newDefault;
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_devices.begin(), m_devices.end(),
                           [&](const auto& d) { return d->spec.id == id; });
    if (it == m_devices.end()) return false;
    flow = (*it)->spec.flow;
    // Has to come before the erase, which destroys the list of streams.
    BreakStreams(**it, DisconnectReasonDeviceRemoval);
    m_devices.erase(it);  // its streams find no device when they close
    defaultChanged = RepairDefault(flow);
    // Copied while locked for the notification below; empty when no active device of this flow is
    // left.
    newDefault = m_defaults[flow];
  }
  Notify([&](ModelListener* l) { l->OnDeviceRemoved(id); });
  if (defaultChanged)
    Notify([&](ModelListener* l) { l->OnDefaultDeviceChanged(flow, eConsole, newDefault); });
  return true;
}

bool SimulatedDeviceModel::SetDeviceState(const std::u16string& id, DWORD state) {
  EDataFlow flow;
  bool defaultChanged;
  std::u16string newDefault;
  {
    std::lock_guard lock(m_mutex);
    Device* device = Find(id);
    if (!device) return false;
    if (device->state == state) return true;
    flow = device->spec.flow;
    // Only leaving the active state breaks streams. Becoming active again doesn't revive them.
    if (device->state == DEVICE_STATE_ACTIVE) BreakStreams(*device, DisconnectReasonDeviceRemoval);
    device->state = state;
    defaultChanged = RepairDefault(flow);
    newDefault = m_defaults[flow];
  }
  Notify([&](ModelListener* l) { l->OnDeviceStateChanged(id, state); });
  if (defaultChanged)
    Notify([&](ModelListener* l) { l->OnDefaultDeviceChanged(flow, eConsole, newDefault); });
  return true;
}

bool SimulatedDeviceModel::SetDefault(EDataFlow flow, const std::u16string& id) {
  {
    std::lock_guard lock(m_mutex);
    Device* device = Find(id);
    // Comparing with the device's own flow also rules out eAll, which would be no valid index into
    // m_defaults.
    if (!device || device->spec.flow != flow || device->state != DEVICE_STATE_ACTIVE) return false;
    if (m_defaults[flow] == id) return true;
    m_defaults[flow] = id;
  }
  Notify([&](ModelListener* l) { l->OnDefaultDeviceChanged(flow, eConsole, id); });
  return true;
}

// Replaces the whole set of faults, so 0 clears them. Breaking streams happens once, at this call:
// streams opened later aren't affected by that bit.
bool SimulatedDeviceModel::SetFaults(const std::u16string& id, uint32_t faults) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return false;
  device->faults = faults;
  if (faults & SimFaultBreakStreams) BreakStreams(*device, DisconnectReasonServerShutdown);
  return true;
}

bool SimulatedDeviceModel::SetSource(const std::u16string& id, const SimSource& source) {
  std::shared_ptr<const WavData> wav;
  // Loaded before any lock is taken, so reading the file doesn't hold up the model, and a failed
  // load leaves the current source playing.
  if (source.kind == SimSource::WavFile && !(wav = LoadWav(source.wavPath))) return false;
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return false;
  device->spec.source = source;
  // Source and samples change together under the core's mutex, so no packet mixes the new kind
  // with the old file.
  std::lock_guard coreLock(device->core->mutex);
  device->core->source = source;
  device->core->wav = wav;
  return true;
}

bool SimulatedDeviceModel::ChangeFormat(const std::u16string& id,
                                        const WAVEFORMATEXTENSIBLE& format) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return false;
  device->spec.format = format;
  // Open streams keep a copy of the old format, so they are ended; new ones must ask for the new
  // format.
  BreakStreams(*device, DisconnectReasonFormatChanged);
  return true;
}

void SimulatedDeviceModel::SetOpenFails(bool fails) {
  std::lock_guard lock(m_mutex);
  m_openFails = fails;
}

void SimulatedDeviceModel::Clear() {
  std::vector<std::u16string> ids;
  {
    std::lock_guard lock(m_mutex);
    // The ids are copied first because RemoveDevice takes the mutex itself and changes the list.
    // Each removal notifies, and the default may move several times on the way.
    for (auto& d : m_devices) ids.push_back(d->spec.id);
    m_openFails = false;
  }
  for (const auto& id : ids) RemoveDevice(id);
}

uint32_t SimulatedDeviceModel::StreamsOpened(const std::u16string& id) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  return device ? device->opened : 0;
}

HRESULT SimulatedDeviceModel::Open() {
  std::lock_guard lock(m_mutex);
  return m_openFails ? REGDB_E_CLASSNOTREG : S_OK;
}

HRESULT SimulatedDeviceModel::ListEndpoints(EDataFlow flow, DWORD stateMask,
                                            std::vector<EndpointInfo>& out) {
  std::lock_guard lock(m_mutex);
  out.clear();
  for (auto& d : m_devices) {
    // Lists in the order added; stateMask is a set of state bits, and a device matches if its
    // state is among them.
    if ((flow != eAll && d->spec.flow != flow) || !(d->state & stateMask)) continue;
    out.push_back({d->spec.id, d->spec.flow, d->state});
  }
  return S_OK;
}

HRESULT SimulatedDeviceModel::GetEndpoint(const std::u16string& id, EndpointInfo& out) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return E_NOTFOUND;
  out = {device->spec.id, device->spec.flow, device->state};
  return S_OK;
}

HRESULT SimulatedDeviceModel::GetProperties(const std::u16string& id, EndpointProperties& out) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return E_NOTFOUND;
  // Checked before anything is written, so out is left as it was.
  if (device->faults & SimFaultProperties) return E_FAIL;
  out.friendlyName = device->spec.friendlyName;
  out.description = device->spec.description;
  out.interfaceName = device->spec.interfaceName;
  out.formFactor = device->spec.formFactor;
  return S_OK;
}

HRESULT SimulatedDeviceModel::GetMixFormat(const std::u16string& id, WAVEFORMATEXTENSIBLE& out) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return E_NOTFOUND;
  if (device->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  out = device->spec.format;
  return S_OK;
}

HRESULT SimulatedDeviceModel::DefaultEndpoint(EDataFlow flow, ERole, std::u16string& id) {
  // Only these two flows have a default, and eAll would be no valid index. The role is ignored:
  // each flow has one default for all roles.
  if (flow != eRender && flow != eCapture) return E_INVALIDARG;
  std::lock_guard lock(m_mutex);
  id = m_defaults[flow];
  return id.empty() ? E_NOTFOUND : S_OK;
}

HRESULT SimulatedDeviceModel::CanActivate(const std::u16string& id, const GUID& iid) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device || device->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (IsEqualGUID(iid, IID_IAudioClient)) return (device->faults & SimFaultActivate) ? E_FAIL : S_OK;
  if (IsEqualGUID(iid, IID_IAudioEndpointVolume))
    return (device->faults & SimFaultVolume) ? E_NOINTERFACE : S_OK;
  return E_NOINTERFACE;
}

// Unlike GetMixFormat, this needs only that the device exists, not that it is active.
HRESULT SimulatedDeviceModel::GetVolume(const std::u16string& id, EndpointVolumeInfo& out) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return AUDCLNT_E_DEVICE_INVALIDATED;
  out.minDb = device->spec.minDb;
  out.maxDb = device->spec.maxDb;
  out.incrementDb = device->spec.incrementDb;
  out.levelDb = device->spec.levelDb;
  out.step = device->step;
  out.stepCount = device->spec.stepCount;
  return S_OK;
}

HRESULT SimulatedDeviceModel::SetVolumeLevel(const std::u16string& id, float levelDb) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (levelDb < device->spec.minDb || levelDb > device->spec.maxDb) return E_INVALIDARG;
  // The exact level is kept and only the step is rounded, so GetVolume returns what was set.
  device->spec.levelDb = levelDb;
  device->StepFromLevel();
  return S_OK;
}

HRESULT SimulatedDeviceModel::StepVolume(const std::u16string& id, int direction) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device) return AUDCLNT_E_DEVICE_INVALIDATED;
  // Reports success without moving the volume, which a caller can detect only by reading the level
  // back.
  if (device->faults & SimFaultStepIgnored) return S_OK;
  const uint32_t count = device->spec.stepCount;
  if (count < 2) return S_OK;
  if (direction > 0 && device->step + 1 < count) ++device->step;
  if (direction < 0 && device->step > 0) --device->step;
  // The level is recomputed from the step, which drops any offset set earlier. With 61 steps over
  // -60 to 0 dB, -29.7 is step 30, and one step up gives -29.
  device->spec.levelDb = device->spec.minDb + float(device->step) *
                                                  (device->spec.maxDb - device->spec.minDb) /
                                                  float(count - 1);
  return S_OK;
}

HRESULT SimulatedDeviceModel::OpenStream(const std::u16string& id, bool loopback,
                                         const WAVEFORMATEX& format,
                                         std::unique_ptr<ModelStream>& out) {
  std::lock_guard lock(m_mutex);
  Device* device = Find(id);
  if (!device || device->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  // Render devices open only for loopback, and capture devices only without it.
  if (loopback != (device->spec.flow == eRender)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  if (device->faults & SimFaultInitialize) return E_FAIL;
  if (!SameFormat(format, device->spec.format.Format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  auto stream = std::make_unique<SimStream>(this, device->core, device->spec.format);
  // Registered under the same lock as the state check, so a removal can't fall between them and
  // miss the stream.
  device->streams.push_back(stream.get());
  ++device->opened;
  out = std::move(stream);
  return S_OK;
}

void SimulatedDeviceModel::AddListener(ModelListener* listener) {
  std::lock_guard lock(m_listenerMutex);
  m_listeners.push_back(listener);
}

void SimulatedDeviceModel::RemoveListener(ModelListener* listener) {
  std::lock_guard lock(m_listenerMutex);
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener),
                    m_listeners.end());
}

void SimulatedDeviceModel::StreamStarted(SimStream* stream) {
  std::lock_guard lock(m_tickerMutex);
  // A stream listed twice would be signalled twice per round, hence the search.
  if (std::find(m_eventStreams.begin(), m_eventStreams.end(), stream) == m_eventStreams.end())
    m_eventStreams.push_back(stream);
  if (!m_ticker.joinable()) m_ticker = std::thread([this] { TickerLoop(); });
  m_tickerCond.notify_all();
}

void SimulatedDeviceModel::StreamStopped(SimStream* stream) {
  // The ticker holds this mutex while it signals, so once this returns it no longer touches the
  // stream. The destructor depends on that.
  std::lock_guard lock(m_tickerMutex);
  m_eventStreams.erase(std::remove(m_eventStreams.begin(), m_eventStreams.end(), stream),
                       m_eventStreams.end());
}

void SimulatedDeviceModel::StreamClosed(SimStream* stream) {
  std::lock_guard lock(m_mutex);
  // Searches every device, as the stream doesn't record its own; if the device is gone, nothing is
  // found.
  for (auto& device : m_devices) {
    auto& list = device->streams;
    list.erase(std::remove(list.begin(), list.end(), stream), list.end());
  }
}

// Holds the ticker's mutex except while waiting, so the list can't change during a round.
void SimulatedDeviceModel::TickerLoop() {
  std::unique_lock lock(m_tickerMutex);
  while (!m_tickerStop) {
    if (m_eventStreams.empty()) {
      // With no event-driven stream running the thread sleeps until StreamStarted or the
      // destructor wakes it; the loop then tests both conditions again.
      m_tickerCond.wait(lock);
      continue;
    }
    for (SimStream* stream : m_eventStreams) stream->SignalIfReady();
    // Polling every 2 ms is shorter than the 10 ms period, so an event follows its packet closely
    // without a timer for each stream.
    m_tickerCond.wait_for(lock, std::chrono::milliseconds(2));
  }
}

SimulatedDeviceModel& SimulatedModel() {
  // Never destroyed: streams and captures may still use it while statics end.
  static SimulatedDeviceModel* model = new SimulatedDeviceModel();
  return *model;
}

}  // namespace ca
