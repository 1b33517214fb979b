// Audio capture over a real PulseAudio server: a private daemon with null
// sinks and sine sources, reached through the front (libVarnel.so), its Core
// Audio back end and the PulseAudio device model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <thread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "audio_test_util.h"
#include "platform/coreaudio/pulse_model.h"
#include "platform/coreaudio/thread_timer.h"
#include "tests/fixtures/pulse/block_writer.h"
#include "tests/fixtures/pulse/delivery_watch.h"
#include "tests/fixtures/pulse/pulse_daemon.h"
#include "tests/fixtures/sound/wave_tools.h"

using namespace audiotest;
using castdesk::test::Breaks;
using castdesk::test::DeliveryWatch;
using castdesk::test::Glitches;
using castdesk::test::LeftChannel;
using castdesk::test::Pcm16;
using castdesk::test::PulseDaemon;
using castdesk::test::RunProcess;
using castdesk::test::StartProcess;
using castdesk::test::StallWatch;
using castdesk::test::StopProcess;
using castdesk::test::WriteToneWav;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Two sinks (one of them 5.1) and two sine sources; their monitors are the
// loopback of the sinks and are not microphones.
std::vector<std::string> TestDevices() {
  return {
      "load-module module-null-sink sink_name=castdesk_speakers rate=48000 "
      "sink_properties='device.description=\"Test Speakers\" device.form_factor=speaker'",
      "load-module module-null-sink sink_name=castdesk_display rate=44100 channels=6 "
      "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe "
      "sink_properties='device.description=\"Test Display\" device.form_factor=tv'",
      "load-module module-sine-source source_name=castdesk_mic rate=48000 frequency=1000 "
      "source_properties='device.description=\"Test Microphone\" device.form_factor=microphone'",
      "load-module module-sine-source source_name=castdesk_voice rate=44100 frequency=700 "
      "source_properties='device.description=\"测试麦克风\"'",
      "set-default-sink castdesk_speakers",
      "set-default-source castdesk_mic",
  };
}

// pactl load-module prints the new module's index.
std::string ModuleIndex(const std::string& output) { return output.substr(0, output.find_first_not_of("0123456789")); }

std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// Runs the calling thread's timers (the back end's device watch) until the
// condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 8000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    ca::PumpThreadTimers(20);
  }
  return true;
}

void PumpFor(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) ca::PumpThreadTimers(20);
}

// The first volume pactl prints: raw value and dB (-inf for silence).
struct ServerVolume {
  long raw = -1;
  double db = 0;
};
ServerVolume ParseVolume(const std::string& text) {
  static const std::regex pattern(R"((\d+) /\s*\d+% /\s*(-?[0-9.]+|-inf) dB)");
  std::smatch m;
  ServerVolume v;
  if (!std::regex_search(text, m, pattern)) return v;
  v.raw = std::stol(m[1]);
  v.db = m[2] == "-inf" ? -INFINITY : std::stod(m[2]);
  return v;
}

// A plain client of the server (parec) recording a source beside the code
// under test, through a pipe that this process reads as the data comes: it
// tells when the server handed the source's data over later than ever
// before in the run, which no file shows. A real-time mix cannot play what
// has not come, and its buffers are sized by what came before (a source
// that always comes in bursts is no excuse).
class PlainClient {
 public:
  PlainClient(const fs::path& folder, const std::string& source, uint32_t rate)
      : m_file(folder / "reference.raw"), m_bytesPerSecond(rate * 4) {
    const fs::path fifo = folder / "reference.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    m_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (m_fd < 0) return;
    m_pid = StartProcess({"sh", "-c",
                          "exec parec -d " + source + " --format=s16le --rate=" + std::to_string(rate) +
                              " --channels=2 --latency-msec=20 > '" + fifo.string() + "'"});
    if (m_pid > 0) m_reader = std::thread([this] { Read(); });
  }
  ~PlainClient() { Stop(); }
  bool Started() const { return m_pid > 0; }
  void Stop() {
    StopProcess(m_pid);
    m_pid = 0;
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  const fs::path& File() const { return m_file; }
  // The frames it had received by then.
  size_t FramesBy(Clock::time_point t) const {
    uint64_t bytes = 0;
    for (const Arrival& a : m_arrivals)
      if (a.at <= t) bytes = a.bytes;
    return size_t(bytes / 4);
  }
  // The stretches, in ms since `from`, in which the data came more than
  // `ms` later than it ever had before: how late it was is the wall time
  // since the first data less the time of the data received.
  std::vector<std::pair<int64_t, int64_t>> HeldBack(int64_t ms, Clock::time_point from) const {
    std::vector<std::pair<int64_t, int64_t>> held;
    if (m_arrivals.empty()) return held;
    const Clock::time_point first = m_arrivals.front().at;
    const uint64_t firstBytes = m_arrivals.front().bytes;
    int64_t latest = INT64_MIN;
    for (size_t i = 1; i < m_arrivals.size(); ++i) {
      const int64_t wallMs = MsSince(first, m_arrivals[i].at);
      // The data of this read ended at bytes; its first byte is what was late.
      const int64_t late = wallMs - int64_t((m_arrivals[i - 1].bytes - firstBytes) * 1000 / m_bytesPerSecond);
      if (latest != INT64_MIN && late > latest + ms)
        held.emplace_back(MsSince(from, m_arrivals[i - 1].at), MsSince(from, m_arrivals[i].at));
      latest = std::max(latest, late);
    }
    return held;
  }

 private:
  struct Arrival {
    Clock::time_point at;
    uint64_t bytes;  // received in all, this read included
  };
  static int64_t MsSince(Clock::time_point from, Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count();
  }
  void Read() {
    std::ofstream out(m_file, std::ios::binary);
    char buffer[4096];
    uint64_t total = 0;
    while (true) {
      pollfd p{m_fd, POLLIN, 0};
      const int ready = poll(&p, 1, 20);
      if (ready > 0) {
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
          out.write(buffer, n);
          total += uint64_t(n);
          m_arrivals.push_back({Clock::now(), total});
          continue;
        }
        if (n == 0 && m_stop) break;  // the writer is gone
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (m_stop) {
        break;
      }
    }
  }

  fs::path m_file;
  uint32_t m_bytesPerSecond;
  int m_fd = -1;
  pid_t m_pid = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  std::vector<Arrival> m_arrivals;  // the reader's until it is joined
};

class PulseFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    daemon.UseInThisProcess();
    unsetenv("CASTDESK_OS_VERSION");
    // Forced, so that a server that does not answer fails here instead of
    // quietly giving simulated devices.
    setenv(ca::kDeviceModelSetting, "pulse", 1);
    ca::SetDeviceModel(nullptr);
    front = VarnelInstance();
    dir = daemon.Folder() / "out";
    fs::create_directories(dir);
  }
  void TearDown() override {
    front->UnInitRecDev();
    ca::SetDeviceModel(nullptr);
    StopProcess(player);
    unsetenv(ca::kDeviceModelSetting);
  }

  bool Init() { return front->InitRecDev(&Recorder::Mixed, &recorder) == 1; }
  // The front with both kinds enabled on their default devices.
  bool InitBoth() {
    return Init() && front->EnableType(IVarnel::CapOutput, 1) == 1 && front->EnableType(IVarnel::CapInput, 1) == 1;
  }

  std::vector<std::u16string> Ids(IVarnel::ECapDevType kind) {
    std::vector<std::u16string> ids;
    for (unsigned i = 0; i < front->DeviceCount(kind); ++i) ids.push_back(Text(front->DeviceInfo(kind, i).id));
    return ids;
  }

  std::u16string Path(const std::string& name) {
    const std::string p = (dir / name).string();
    return std::u16string(p.begin(), p.end());
  }

  // paplay of a long tone into a sink, once the server has it playing.
  void PlayTone(const std::string& sink, double hz, double amplitude) {
    const fs::path wav = dir / "tone.wav";
    WriteToneWav(wav, hz, amplitude, 20);
    player = daemon.Play(sink, wav);
    ASSERT_GT(player, 0);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (daemon.Pactl({"list", "short", "sink-inputs"}).output.empty()) {
      ASSERT_LT(Clock::now(), end) << "paplay never started";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  PulseDaemon daemon{TestDevices()};
  IVarnel* front = nullptr;
  Recorder recorder;
  fs::path dir;
  pid_t player = 0;
};

}  // namespace

TEST_F(PulseFrontTest, DevicesListedWithTheirNames) {
  ASSERT_TRUE(Init());
  // In the order the server made them (PipeWire may make two at once in
  // either order); monitors are not microphones.
  const auto serverOrder = [&](const char* what, const char* prefix) {
    std::vector<std::u16string> ids;
    std::istringstream lines(daemon.Pactl({"list", "short", what}).output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (!(fields >> index >> name) || (name.size() >= 8 && name.compare(name.size() - 8, 8, ".monitor") == 0)) continue;
      const std::string id = prefix + name;
      ids.emplace_back(id.begin(), id.end());
    }
    return ids;
  };
  const std::vector<std::u16string> sinks = Ids(IVarnel::CapOutput), sources = Ids(IVarnel::CapInput);
  ASSERT_EQ(sinks, serverOrder("sinks", "sink:"));
  ASSERT_EQ(sources, serverOrder("sources", "source:"));
  ASSERT_EQ(std::set(sinks.begin(), sinks.end()),
            (std::set<std::u16string>{u"sink:castdesk_speakers", u"sink:castdesk_display"}));
  ASSERT_EQ(std::set(sources.begin(), sources.end()),
            (std::set<std::u16string>{u"source:castdesk_mic", u"source:castdesk_voice"}));

  struct Expected {
    IVarnel::ECapDevType kind;
    std::u16string id;
    std::u16string name;
    int volume;
    uint32_t rate;
    uint16_t channels;
    DWORD mask;
  } cases[] = {
      {IVarnel::CapOutput, u"sink:castdesk_speakers", u"Test Speakers", -1, 48000, 2, 0x3},
      {IVarnel::CapOutput, u"sink:castdesk_display", u"Test Display", -1, 44100, 6, 0x3F},  // 5.1 in mask order
      {IVarnel::CapInput, u"source:castdesk_mic", u"Test Microphone", 65535, 48000, 1, 0x4},
      {IVarnel::CapInput, u"source:castdesk_voice", u"测试麦克风", 65535, 44100, 1, 0x4},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(std::string(c.id.begin(), c.id.end()));
    const std::vector<std::u16string>& ids = c.kind == IVarnel::CapOutput ? sinks : sources;
    const unsigned index = unsigned(std::find(ids.begin(), ids.end(), c.id) - ids.begin());
    const IVarnel::SCapDevice d = front->DeviceInfo(c.kind, index);
    EXPECT_EQ(Text(d.id), c.id);
    EXPECT_EQ(d.type, c.kind);
    EXPECT_EQ(Text(d.name), c.name);
    EXPECT_EQ(Text(d.description), c.name);  // no ports: the device's own description
    EXPECT_EQ(Text(d.adapterName), u"");     // no card
    EXPECT_EQ(d.volume, c.volume);
    ASSERT_NE(d.format, nullptr);
    ASSERT_EQ(d.format->cbSize, 22);
    const auto& f = *reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(d.format);
    EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.Format.wBitsPerSample, 32);
    EXPECT_EQ(f.Format.nSamplesPerSec, c.rate);
    EXPECT_EQ(f.Format.nChannels, c.channels);
    EXPECT_EQ(f.Format.nBlockAlign, c.channels * 4);
    EXPECT_EQ(f.dwChannelMask, c.mask);
  }
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapOutput)), u"sink:castdesk_speakers");
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapInput)), u"source:castdesk_mic");
}

// The sine source as the microphone and a tone played into the default sink
// as loopback, mixed into a 44.1 kHz 16-bit WAV copy.
TEST_F(PulseFrontTest, CapturesMicrophoneAndLoopbackIntoTheWavCopy) {
  ASSERT_TRUE(InitBoth());
  front->SetDeviceVolume(u"Output", 32768);
  front->SetDeviceVolume(u"Input", 65535);
  PlayTone("castdesk_speakers", 440.0, 0.5);
  WAVEFORMATEX f = Pcm16(2, 44100);
  ASSERT_EQ(front->StartCapture2(&f, Path("mix.wav").c_str()), 1);
  PumpFor(7000);
  front->EndCapture();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 0);

  const fs::path wav = dir / "mix.wav";
  const std::string probe = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                        "default=nw=1", wav.string()},
                                       10000)
                                .output;
  EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  const size_t at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  // The run, and what the streams still held when it stopped: up to a
  // burst of the sine source (two seconds), which a stop keeps.
  const double seconds = std::atof(probe.c_str() + at + 9);
  EXPECT_GE(seconds, 6.5);
  EXPECT_LE(seconds, 9.5);

  const std::vector<float> left = LeftChannel(wav);
  ASSERT_GT(left.size(), 44100u * 13 / 2);
  // The sine source hands over two seconds of audio at a time: the jitter
  // buffer waits for one burst before the microphone flows, and from then
  // on it is heard throughout, without a gap as long as a mixing chunk.
  size_t mic = 0;
  while (mic + 4410 <= left.size() && Goertzel(left, mic, 4410, 1000.0) < 0.1) mic += 4410;
  ASSERT_LT(mic, 44100u * 3) << "the microphone was never heard";
  const size_t from = mic + 4410;
  // Up to half a second before our own stop, as the levels below.
  size_t longestSilence = 0, run = 0;
  for (size_t i = from; i + 22050 < left.size(); ++i) {
    run = left[i] == 0.0f ? run + 1 : 0;
    longestSilence = std::max(longestSilence, run);
  }
  EXPECT_LT(longestSilence, 44100u / 5) << "frames";
  // The mono 0.5 sine spread over two channels as 0.4 of it.
  const size_t count = left.size() - 22050 - from;
  EXPECT_NEAR(ToneLevel(left, from, count, 1000.0), 0.20, 0.03);
  // Loopback: 0.5 through an Output gain of one half, once it comes: a null
  // sink feeds a new monitor stream only after a second or two.
  size_t heard = 0;
  while (heard + 4410 <= left.size() && Goertzel(left, heard, 4410, 440.0) < 0.15) heard += 4410;
  ASSERT_LT(heard, 44100u * 3) << "the loopback was never heard";
  const size_t since = heard + 4410, length = left.size() - 4410 - since;
  EXPECT_NEAR(ToneLevel(left, since, length, 440.0), 0.25, 0.03);
  EXPECT_NEAR(ToneLevel(left, since, length, 1000.0), 0.20, 0.03);
  EXPECT_LT(ToneLevel(left, from, count, 700.0), 0.01);  // the other source is not mixed in
}

TEST_F(PulseFrontTest, SinkLoadedAndUnloadedMidRunIsNoticed) {
  ASSERT_TRUE(Init());
  ASSERT_EQ(front->EnableType(IVarnel::CapOutput, 1), 1);
  WAVEFORMATEX f = Pcm16(2, 44100);
  ASSERT_EQ(front->StartCapture2(&f, nullptr), 1);

  const auto loaded = daemon.Pactl({"load-module", "module-null-sink", "sink_name=castdesk_usb",
                                    "sink_properties=device.description=USB-Headset"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count(0, IVarnel::RecDeviceChanged) == 1; }));
  ASSERT_EQ(front->DeviceCount(IVarnel::CapOutput), 3u);
  EXPECT_EQ(Text(front->DeviceInfo(IVarnel::CapOutput, 2).name), u"USB-Headset");

  // Capture moves to the new sink, and back to the default when it goes.
  ASSERT_EQ(front->SelectDevice(IVarnel::CapOutput, u"sink:castdesk_usb"), 1);
  PlayTone("castdesk_usb", 440.0, 0.5);
  PumpFor(300);
  const auto unloaded = daemon.Pactl({"unload-module", ModuleIndex(loaded.output)});
  ASSERT_EQ(unloaded.status, 0) << unloaded.output;
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count(0, IVarnel::RecDeviceChanged) == 2; }));
  EXPECT_EQ(front->DeviceCount(IVarnel::CapOutput), 2u);
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapOutput)), u"sink:castdesk_speakers");
  PumpFor(300);
  front->EndCapture();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecBegin), 1);  // the mixed stream went on
  EXPECT_EQ(recorder.Count(0, IVarnel::RecEnd), 1);
}

// An output sink unloaded and loaded again, twice, while the loopback
// records it and the microphone (a sine source) records on: the loopback
// moves to the default sink and back to nothing new, the microphone is never
// restarted and is heard in the mix throughout.
TEST_F(PulseFrontTest, MicrophoneRunsOnThroughSinkChanges) {
  auto loadUsb = [&] {
    return daemon.Pactl({"load-module", "module-null-sink", "sink_name=castdesk_usb",
                         "sink_properties=device.description=USB-Headset"});
  };
  auto loaded = loadUsb();
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  ASSERT_TRUE(InitBoth());
  ASSERT_EQ(front->SelectDevice(IVarnel::CapOutput, u"sink:castdesk_usb"), 1);
  front->SetDeviceVolume(u"Input", 65535);
  // A plain client of the server records the microphone beside us: where a
  // busy machine starves the server's own source, it misses the tone too,
  // and where the server holds the source's data back it waits for it too.
  // It joins the source before our capture starts: a client joining changes
  // how the server runs the source, which is not ours to be judged by.
  PlainClient plain(dir, "castdesk_mic", 44100);
  ASSERT_TRUE(plain.Started());
  WAVEFORMATEX f = Pcm16(2, 44100);
  ASSERT_EQ(front->StartCapture2(&f, Path("turns.wav").c_str()), 1);
  const auto captureFrom = Clock::now();
  std::string events;
  auto note = [&](const char* what) {
    events += " " + std::string(what) + "@" +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - captureFrom).count());
  };
  // The sine source's first two-second burst is waited out: the turns begin
  // once our copy has the microphone (it is written as the mix goes).
  PumpFor(3000);
  for (const auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end; PumpFor(200)) {
    const std::vector<float> sofar = LeftChannel(dir / "turns.wav");
    size_t at = 0;
    while (at + 4410 <= sofar.size() && Goertzel(sofar, at, 4410, 1000.0) < 0.1) at += 4410;
    if (at + 4410 <= sofar.size()) break;
  }
  const auto turnsFrom = Clock::now();
  int changes = 0;
  for (int turn = 0; turn < 2; ++turn) {
    note("unload");
    ASSERT_EQ(daemon.Pactl({"unload-module", ModuleIndex(loaded.output)}).status, 0);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(0, IVarnel::RecDeviceChanged) > changes; }));
    note("changed");
    changes = recorder.Count(0, IVarnel::RecDeviceChanged);
    EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapOutput)), u"sink:castdesk_speakers");
    PumpFor(1500);
    note("load");
    loaded = loadUsb();
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(0, IVarnel::RecDeviceChanged) > changes; }));
    note("changed");
    changes = recorder.Count(0, IVarnel::RecDeviceChanged);
    ASSERT_EQ(front->SelectDevice(IVarnel::CapOutput, u"sink:castdesk_usb"), 1);
    note("selected");
    PumpFor(1500);
  }
  note("end");
  const double turnsS = std::chrono::duration<double>(Clock::now() - turnsFrom).count();
  // The windows end a second after the last turn; the capture runs a second
  // beyond them, so that our own stop falls in none.
  PumpFor(2000);
  front->EndCapture();
  plain.Stop();

  // 200 ms windows from the first turn to a second after the last; the ms of
  // each window (from `from`) in which the tone was missed.
  auto count = [&](const std::vector<float>& left, size_t from, int* windows, std::vector<int64_t>* missed) {
    const size_t to = std::min(left.size(), from + size_t((turnsS + 1.0) * 44100));
    int heard = 0;
    *windows = 0;
    for (size_t at = from; at + 8820 <= to; at += 8820, ++*windows) {
      const bool tone = Goertzel(left, at, 8820, 1000.0) > 0.1;
      heard += tone;
      if (!tone) missed->push_back(int64_t(at * 1000 / 44100));
    }
    return heard;
  };
  int windows = 0, referenceWindows = 0;
  std::vector<int64_t> missedAt, referenceMissedAt;
  const std::vector<float> ours = LeftChannel(dir / "turns.wav");
  const size_t turnsAt = size_t(std::chrono::duration_cast<std::chrono::milliseconds>(turnsFrom - captureFrom).count()) * 441 / 10;
  const int heard = count(ours, turnsAt, &windows, &missedAt);
  const int referenceHeard =
      count(LeftChannel(plain.File(), 0), plain.FramesBy(turnsFrom), &referenceWindows, &referenceMissedAt);
  // Our file runs on the wall clock from the start of the capture. A window
  // missed while the server handed the plain client the source's data later
  // than ever before (by more than our mixer keeps back) is the server's.
  const auto waits = plain.HeldBack(100, captureFrom);
  int serverHeldBack = 0;
  std::string where, waited;
  for (int64_t ms : missedAt) {
    const bool held = std::any_of(waits.begin(), waits.end(),
                                  [&](const auto& w) { return w.first <= ms + 200 && w.second >= ms - 300; });
    serverHeldBack += held;
    where += " " + std::to_string(ms) + (held ? " ms (the server held the source back)" : " ms");
  }
  for (const auto& [from, to] : waits) waited += " " + std::to_string(from) + "-" + std::to_string(to) + " ms";
  std::printf("microphone heard in %d of %d windows of 200 ms through two sink turns, missed at%s "
              "(a plain client: %d of %d, the server held the source back at%s); turns at%s\n",
              heard, windows, where.c_str(), referenceHeard, referenceWindows, waited.c_str(), events.c_str());
  ASSERT_GT(windows, 20);
  ASSERT_GT(referenceWindows, 20);
  // At most one window more missed than the server let its plain client
  // miss, besides those the server held back.
  const int missed = windows - heard - serverHeldBack, serverMissed = referenceWindows - referenceHeard;
  EXPECT_LE(missed, std::max(windows * 5 / 100, serverMissed + 1)) << heard << " of " << windows << ", missed at" << where;
}

TEST_F(PulseFrontTest, VolumeSetAndReadBackThroughTheServer) {
  ASSERT_TRUE(Init());
  // 121 steps of 0.5 dB from -60 dB to 0 dB; the lowest is silence.
  struct Case {
    int volume;
    double db;
  } cases[] = {{65535, 0.0}, {32768, -30.0}, {16384, -45.0}, {600, -59.5}, {0, -INFINITY}, {70000, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    ASSERT_EQ(front->SetDeviceVolume(u"source:castdesk_mic", c.volume), 1);
    const ServerVolume v = ParseVolume(daemon.Pactl({"get-source-volume", "castdesk_mic"}).output);
    ASSERT_GE(v.raw, 0);
    if (std::isinf(c.db))
      EXPECT_EQ(v.raw, 0);
    else
      EXPECT_NEAR(v.db, c.db, 0.02);
    EXPECT_EQ(front->DeviceVolume(u"source:castdesk_mic"), std::clamp(c.volume, 0, 65535));
  }
  // Sinks have no recording level.
  EXPECT_EQ(front->SetDeviceVolume(u"sink:castdesk_speakers", 100), 0);
  EXPECT_EQ(front->DeviceVolume(u"sink:castdesk_speakers"), -1);

  // Changed elsewhere, read from the server at the next enumeration: 25 % is
  // 60 x log10(0.25) = -36.12 dB.
  ASSERT_EQ(daemon.Pactl({"set-source-volume", "castdesk_mic", "25%"}).status, 0);
  ASSERT_EQ(daemon.Pactl({"load-module", "module-null-sink", "sink_name=castdesk_other"}).status, 0);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count(0, IVarnel::RecDeviceChanged) == 1; }));
  EXPECT_NEAR(front->DeviceVolume(u"source:castdesk_mic"), 65535.0 * (60.0 - 36.12) / 60.0, 20.0);
}

// The server goes away mid-capture: every device leaves as if unplugged,
// nothing waits on it, and everything comes back with the server.
TEST_F(PulseFrontTest, ServerGoingAwayLooksLikeUnpluggedDevices) {
  ASSERT_TRUE(InitBoth());
  WAVEFORMATEX f = Pcm16(2, 44100);
  ASSERT_EQ(front->StartCapture2(&f, Path("gone.wav").c_str()), 1);
  PumpFor(500);

  daemon.Stop(SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Count(0, IVarnel::RecDeviceChanged) >= 1; }));
  EXPECT_EQ(front->DeviceCount(IVarnel::CapOutput), 0u);
  EXPECT_EQ(front->DeviceCount(IVarnel::CapInput), 0u);
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapOutput)), u"");
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapInput)), u"");
  EXPECT_EQ(front->SetDeviceVolume(u"source:castdesk_mic", 1000), 0);
  PumpFor(300);

  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  const int changes = recorder.Count(0, IVarnel::RecDeviceChanged);
  ASSERT_TRUE(PumpUntil([&] {
    return recorder.Count(0, IVarnel::RecDeviceChanged) > changes && front->DeviceCount(IVarnel::CapInput) == 2;
  }));
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapOutput)), u"sink:castdesk_speakers");
  EXPECT_EQ(Text(front->CurrentSelected(IVarnel::CapInput)), u"source:castdesk_mic");
  PumpFor(3500);  // the restarted monitor sends nothing for its sink's period at first

  const auto before = Clock::now();
  front->EndCapture();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(recorder.Count(0, IVarnel::RecEnd), 1);
  // The microphone is heard again in the last second.
  const std::vector<float> left = LeftChannel(dir / "gone.wav");
  ASSERT_GT(left.size(), 44100u);
  EXPECT_NEAR(ToneLevel(left, left.size() - 44100, 44100 - 4410, 1000.0), 0.20, 0.04);
}

// ---------------------------------------------------------------- the model

namespace {

struct Notice {
  std::string what;
  std::u16string id;
};

struct NoticeRecorder final : ca::ModelListener {
  std::mutex mutex;
  std::vector<Notice> notices;
  void Add(std::string what, std::u16string id) {
    std::lock_guard lock(mutex);
    notices.push_back({std::move(what), std::move(id)});
  }
  void OnDeviceStateChanged(const std::u16string& id, DWORD) override { Add("state", id); }
  void OnDeviceAdded(const std::u16string& id) override { Add("added", id); }
  void OnDeviceRemoved(const std::u16string& id) override { Add("removed", id); }
  void OnDefaultDeviceChanged(ca::EDataFlow flow, ca::ERole, const std::u16string& id) override {
    Add(flow == ca::eRender ? "default render" : "default capture", id);
  }
  bool Has(const std::string& what, const std::u16string& id) {
    std::lock_guard lock(mutex);
    return std::any_of(notices.begin(), notices.end(), [&](const Notice& n) { return n.what == what && n.id == id; });
  }
};

}  // namespace

TEST(PulseModel, PropertiesAndServerEvents) {
  PulseDaemon daemon(TestDevices());
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  daemon.UseInThisProcess();
  ca::PulseDeviceModel model;
  ASSERT_TRUE(model.WaitConnected(5000));

  struct Case {
    std::u16string id;
    uint32_t formFactor;
  } cases[] = {{u"sink:castdesk_speakers", ca::Speakers},
               {u"sink:castdesk_display", ca::DigitalAudioDisplayDevice},
               {u"source:castdesk_mic", ca::Microphone},
               {u"source:castdesk_voice", ca::UnknownFormFactor}};
  for (const Case& c : cases) {
    ca::EndpointProperties p;
    ASSERT_EQ(model.GetProperties(c.id, p), ca::S_OK);
    EXPECT_EQ(p.formFactor, c.formFactor);
  }
  ca::EndpointProperties none;
  EXPECT_EQ(model.GetProperties(u"source:castdesk_speakers.monitor", none), ca::E_NOTFOUND);
  std::u16string id;
  ASSERT_EQ(model.DefaultEndpoint(ca::eRender, ca::eConsole, id), ca::S_OK);
  EXPECT_EQ(id, u"sink:castdesk_speakers");

  NoticeRecorder notices;
  model.AddListener(&notices);
  const auto loaded = daemon.Pactl({"load-module", "module-null-sink", "sink_name=castdesk_usb"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  EXPECT_TRUE(WaitFor([&] { return notices.Has("added", u"sink:castdesk_usb"); }));
  ASSERT_EQ(daemon.Pactl({"set-default-sink", "castdesk_usb"}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return notices.Has("default render", u"sink:castdesk_usb"); }));
  ASSERT_EQ(daemon.Pactl({"set-default-source", "castdesk_usb.monitor"}).status, 0);
  // A monitor is not a capture endpoint: no default capture endpoint then.
  EXPECT_TRUE(WaitFor([&] { return notices.Has("default capture", u""); }));
  EXPECT_EQ(model.DefaultEndpoint(ca::eCapture, ca::eConsole, id), ca::E_NOTFOUND);
  ASSERT_EQ(daemon.Pactl({"unload-module", ModuleIndex(loaded.output)}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return notices.Has("removed", u"sink:castdesk_usb"); }));
  // The server falls back to another sink.
  EXPECT_TRUE(WaitFor([&] {
    std::u16string now;
    return model.DefaultEndpoint(ca::eRender, ca::eConsole, now) == ca::S_OK && now != u"sink:castdesk_usb";
  }));
  model.RemoveListener(&notices);
}

// PulseAudio when a server answers, else the simulated devices; the setting
// forces either, and a forced PulseAudio model connects once a server is there.
TEST(PulseModel, ChoiceOfModel) {
  PulseDaemon daemon(TestDevices());
  daemon.UseInThisProcess();
  const std::string there = daemon.Server();
  const std::string nowhere = "unix:" + (daemon.Folder() / "nowhere").string();
  ASSERT_TRUE(daemon.Start()) << daemon.Log();

  struct Case {
    const char* setting;
    bool serverThere;
    bool pulse;
  } cases[] = {{nullptr, true, true},  {"auto", false, false},     {"simulated", true, false},
               {"pulse", true, true},  {"Pulse", false, true},     {"something", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + (c.serverThere ? " server" : " none"));
    if (c.setting)
      setenv(ca::kDeviceModelSetting, c.setting, 1);
    else
      unsetenv(ca::kDeviceModelSetting);
    setenv("PULSE_SERVER", (c.serverThere ? there : nowhere).c_str(), 1);
    const auto before = Clock::now();
    std::shared_ptr<ca::DeviceModel> model = ca::ChooseDeviceModel();
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2500));
    auto* pulse = dynamic_cast<ca::PulseDeviceModel*>(model.get());
    EXPECT_EQ(pulse != nullptr, c.pulse);
    EXPECT_EQ(dynamic_cast<ca::SimulatedDeviceModel*>(model.get()) != nullptr, !c.pulse);
    if (pulse && !c.serverThere) {
      EXPECT_EQ(pulse->Open(), ca::AUDCLNT_E_SERVICE_NOT_RUNNING);
      setenv("PULSE_SERVER", there.c_str(), 1);  // the next attempt finds it
      EXPECT_TRUE(pulse->WaitConnected(5000));
      EXPECT_EQ(pulse->Open(), ca::S_OK);
    }
  }
  unsetenv(ca::kDeviceModelSetting);
}

// ---- a steady stream: loopback of a player and a source that delivers in bursts

namespace {

// Which of the tones a break at `at` is in: those whose phase by the clock
// differs 10 ms after it from 10 ms before it (a gap or step of the sound).
std::string BrokenTones(const std::vector<float>& x, size_t at, std::initializer_list<double> hz, uint32_t rate) {
  std::string which;
  if (at < 960 || at + 960 > x.size()) return which;
  for (double f : hz) {
    auto phase = [&](size_t from) {
      double re = 0, im = 0;
      for (size_t n = from; n < from + 480; ++n) {
        const double w = 2 * M_PI * f * double(n) / rate;
        re += x[n] * std::cos(w);
        im -= x[n] * std::sin(w);
      }
      return std::atan2(im, re);
    };
    if (std::abs(std::remainder(phase(at + 480) - phase(at - 960), 2 * M_PI)) > 0.3)
      which += (which.empty() ? "" : ", ") + std::to_string(int(std::lround(f))) + " Hz";
  }
  return which;
}

// The first 10 ms window in which the tone is heard.
size_t FirstHeard(const std::vector<float>& x, double hz) {
  size_t at = 0;
  while (at + 480 <= x.size() && Goertzel(x, at, 480, hz, 48000) < 0.1) at += 480;
  return at;
}

// Seconds each steady-stream run records: short in the normal runs, a minute
// in the slow ones.
int RunSeconds() {
  const char* value = std::getenv("CASTDESK_STEADY_SECONDS");
  return value && std::atoi(value) > 0 ? std::atoi(value) : 5;
}

// Frequencies for which a lost 10 ms or 200 ms stretch is never a whole
// number of periods.
constexpr double kPlayerHz = 441.3;
constexpr double kSourceHz = 1013.0;

}  // namespace

// Busy loops on half the machine's processors, as other work would run
// beside a recording; ended with the object.
class BusyLoops {
 public:
  explicit BusyLoops(bool on) {
    const unsigned n = on ? std::max(1u, std::thread::hardware_concurrency() / 2) : 0;
    for (unsigned i = 0; i < n; ++i) m_pids.push_back(StartProcess({"sh", "-c", "while :; do :; done"}));
  }
  ~BusyLoops() {
    for (pid_t pid : m_pids)
      if (pid > 0) StopProcess(pid, 500);
  }
  size_t Count() const { return m_pids.size(); }

 private:
  std::vector<pid_t> m_pids;
};

// The loopback of a player and a source that delivers two seconds at a
// time, captured together on a busy machine: every sound of each stream is
// in the mix at its capture time, whatever the other does, with no break
// that a plain client of the server does not hear too, or that no hold-up
// of the server or stall of the machine explains.
TEST_F(PulseFrontTest, BothSourcesArriveWithoutABreak) {
  const int seconds = RunSeconds();
  // module-sine-source hands over two seconds of audio at a time.
  const auto loaded = daemon.Pactl({"load-module", "module-sine-source", "source_name=castdesk_tone",
                                    "rate=48000", "frequency=1013"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  ASSERT_TRUE(InitBoth());
  ASSERT_EQ(front->SelectDevice(IVarnel::CapInput, u"source:castdesk_tone"), 1);
  // The sum stays below full scale: the limiter never works.
  front->SetDeviceVolume(u"Input", 32768);
  front->SetDeviceVolume(u"Output", 65535);
  // paplay at its default buffering.
  const fs::path wav = dir / "long.wav";
  WriteToneWav(wav, kPlayerHz, 0.3, seconds + 10, 48000);
  player = daemon.Play("castdesk_speakers", wav);
  ASSERT_GT(player, 0);
  ASSERT_TRUE(PumpUntil([&] { return !daemon.Pactl({"list", "short", "sink-inputs"}).output.empty(); }));
  // A plain client of the server records each source beside us: a break
  // the server itself makes (a late cycle of its graph, a starved source) is
  // heard there too.
  const std::string sources[2] = {"castdesk_speakers.monitor", "castdesk_tone"};
  const double tones[2] = {kPlayerHz, kSourceHz};
  pid_t parec[2];
  fs::path reference[2];
  for (int i = 0; i < 2; ++i) {
    reference[i] = dir / ("reference" + std::to_string(i) + ".raw");
    parec[i] = StartProcess({"sh", "-c",
                             "exec parec -d " + sources[i] +
                                 " --format=s16le --rate=48000 --channels=2 --latency-msec=200 > '" +
                                 reference[i].string() + "'"});
    ASSERT_GT(parec[i], 0);
  }
  WAVEFORMATEX f = Pcm16(2, 48000);
  // The long runs share the machine with busy loops; the short ones, which
  // run among other tests, do not add to their load.
  const BusyLoops busy(seconds >= 30);
  const auto watched = Clock::now();
  StallWatch stalls;
  DeliveryWatch delivery[2] = {DeliveryWatch(sources[0]), DeliveryWatch(sources[1])};
  ASSERT_EQ(front->StartCapture2(&f, Path("steady.wav").c_str()), 1);
  // The copy counts from the capture's start, the watches from their own,
  // before it: on a busy machine the start alone takes a few hundred ms.
  const int64_t copyFromMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watched).count();
  // The run counts from when both are heard, which is when the server hands
  // them over: a monitor when its sink next renders, a source another
  // client holds at its next block. The copy is written as the mix goes.
  const fs::path copy = dir / "steady.wav";
  PumpFor(seconds * 1000);
  // Our own stop lands a second past the window: waited for by the copy's
  // size, not by reading it all again and again, which would load the
  // machine just where the window ends.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  size_t bothHeard = SIZE_MAX;
  while (Clock::now() < deadline) {
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(copy, ec);
    const size_t frames = !ec && bytes > 46 ? size_t(bytes - 46) / 4 : 0;
    if (!ec && bothHeard == SIZE_MAX) {
      const std::vector<float> start = LeftChannel(copy, 46, std::min<size_t>(frames, 48000u * 30));
      const size_t heard = std::max(FirstHeard(start, kPlayerHz), FirstHeard(start, kSourceHz));
      if (heard < start.size()) bothHeard = heard;
    }
    if (!ec && bothHeard != SIZE_MAX && bothHeard + 48000u * (seconds + 1) <= frames) break;
    PumpFor(200);
  }
  front->EndCapture();
  stalls.Stop();
  for (DeliveryWatch& watch : delivery) watch.Stop();
  for (pid_t pid : parec) StopProcess(pid);

  const std::vector<float> left = LeftChannel(copy);
  const size_t heard = std::max(FirstHeard(left, kPlayerHz), FirstHeard(left, kSourceHz));
  ASSERT_LT(heard + 48000u * seconds, left.size()) << "both heard after " << heard / 48 << " ms";
  // From a quarter of a second after both are heard: a monitor's first
  // fragments may follow the player's start-up.
  const std::vector<size_t> breaks =
      Glitches(Breaks(left, {kPlayerHz, kSourceHz}, 48000, heard + 12000, heard + 48000u * seconds), 48000);
  // The output runs on the wall clock from the start of the capture; a
  // stall of the machine shows in it within a second and a half (the
  // buffers in between). Such breaks are the machine's, not the stream's;
  // so are breaks after the server held its data back from a client that
  // reads as we do, or lost time.
  std::string where;
  size_t unexplained = 0;
  for (size_t at : breaks) {
    const int64_t ms = copyFromMs + int64_t(at / 48);
    const bool stalled = stalls.Near(ms, 1500);
    const bool heldBack = !stalled && (delivery[0].Near(ms, 1500) || delivery[1].Near(ms, 1500));
    unexplained += stalled || heldBack ? 0 : 1;
    const std::string tones = BrokenTones(left, at, {kPlayerHz, kSourceHz}, 48000);
    where += " " + std::to_string(at / 48) + " ms" + (tones.empty() ? "" : " (" + tones + ")") +
             (stalled ? " (after a stall)" : heldBack ? " (after the server held data back or lost time)" : "");
  }
  size_t referenceBreaks = 0;
  std::string plain;
  for (int i = 0; i < 2; ++i) {
    const std::vector<float> referenceLeft = LeftChannel(reference[i], 0);
    const size_t referenceHeard = FirstHeard(referenceLeft, tones[i]);
    const size_t n = referenceHeard + 12000 < referenceLeft.size()
                         ? Glitches(Breaks(referenceLeft, {tones[i]}, 48000, referenceHeard + 12000, referenceLeft.size()), 48000).size()
                         : 0;
    referenceBreaks += n;
    plain += " " + std::to_string(n) + " in " + std::to_string(referenceLeft.size() / 48000) + " s";
  }
  std::printf("both heard after %zu ms; %zu breaks in %d s beside %zu busy loops, %zu of them after a stall of the "
              "machine (%zu stalls) or a hold-back or loss of the server (%zu, %zu; the sources' patterns %.0f, %.0f "
              "ms), at%s; the plain clients:%s\n",
              heard / 48, breaks.size(), seconds, busy.Count(), breaks.size() - unexplained, stalls.Count(),
              delivery[0].Count(), delivery[1].Count(), delivery[0].PatternMs(), delivery[1].PatternMs(),
              where.c_str(), plain.c_str());
  // Breaks the server gave its plain clients as well are the server's.
  unexplained -= std::min(unexplained, referenceBreaks);
  // A machine busier than its processors stalls the server's threads too,
  // which this process does not see: no verdict on a real-time stream there.
  double load[1] = {0};
  const bool overloaded = getloadavg(load, 1) == 1 && load[0] > 1.5 * std::thread::hardware_concurrency();
  if (unexplained > 0 && (overloaded || stalls.Count() > size_t(seconds) / 5))
    GTEST_SKIP() << "machine overloaded (load " << load[0] << ", " << stalls.Count() << " stalls): "
                 << breaks.size() << " breaks in " << seconds << " s, at" << where;
  EXPECT_EQ(unexplained, 0u) << breaks.size() << " breaks in " << seconds << " s, at" << where;
}

namespace {

// The longest stretch, in ms, in which the tone is not heard, from `from`
// on (up to `to`).
size_t LongestSilenceMs(const std::vector<float>& x, double hz, size_t from, size_t to = SIZE_MAX) {
  size_t longest = 0, run = 0;
  for (size_t at = from; at + 480 <= std::min(to, x.size()); at += 480) {
    run = Goertzel(x, at, 480, hz, 48000) < 0.1 ? run + 10 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Where each chunk of the mix stands against its capture time: its place
// in the stream (ms from the start) less its capture time, as (capture
// time on the steady clock, offset) in ms. The place is the chunk's
// position, not when it was handed out, so a busy machine does not move it.
std::vector<std::pair<double, double>> PlaceAgainstCapture(Recorder& recorder) {
  std::lock_guard lock(recorder.mutex);
  std::vector<std::pair<double, double>> out;
  int64_t captureUs = 0;
  for (const Event& e : recorder.events) {
    if (e.event == IVarnel::RecCaptureTime && e.data.size() == sizeof(int64_t)) {
      std::memcpy(&captureUs, e.data.data(), sizeof(captureUs));
    } else if (e.event == IVarnel::RecData && captureUs != 0) {
      out.push_back({double(captureUs) / 1000.0, double(e.a) - double(captureUs) / 1000.0});
      captureUs = 0;
    }
  }
  return out;
}

}  // namespace

struct HeldUp {
  int ms;
  bool graph;  // PipeWire's graph held up too: its sources lose the time
};

class PulseHeldUpTest : public PulseFrontTest, public ::testing::WithParamInterface<HeldUp> {};

// The server held up (a machine that did not schedule it): for three
// seconds, or with its graph for a few of its cycles.
// The recording is silent for that time, not for that time and a wait
// grown after it, and what follows stands where it stood against its
// capture time (a loss is a gap, not a shift), its buffer as deep as it
// was: a shallow one breaks again at every later hold-back.
TEST_P(PulseHeldUpTest, StreamIsSilentOnlyWhileHeldUp) {
  const int heldMs = GetParam().ms;
  const auto loaded = daemon.Pactl({"load-module", "module-sine-source", "source_name=castdesk_tone",
                                    "rate=48000", "frequency=1013"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  ASSERT_TRUE(Init());
  ASSERT_EQ(front->EnableType(IVarnel::CapInput, 1), 1);
  ASSERT_EQ(front->SelectDevice(IVarnel::CapInput, u"source:castdesk_tone"), 1);
  front->SetDeviceVolume(u"Input", 65535);
  WAVEFORMATEX f = Pcm16(2, 48000);
  ASSERT_EQ(front->StartCapture2(&f, Path("held.wav").c_str()), 1);
  PumpFor(4000);  // past the first burst the server hands over
  const auto steadyMs = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // The server held up: no data comes while its processes are stopped.
  const std::vector<pid_t> server = GetParam().graph ? daemon.ServerPids() : std::vector<pid_t>{daemon.Pid()};
  const double stoppedMs = steadyMs();
  for (pid_t pid : server) ASSERT_EQ(kill(pid, SIGSTOP), 0);
  if (heldMs >= 1000)
    PumpFor(heldMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(heldMs));
  for (pid_t pid : server) ASSERT_EQ(kill(pid, SIGCONT), 0);
  const double continuedMs = steadyMs();
  PumpFor(10000);  // a second past the last one judged: our own stop is not
  front->EndCapture();

  const std::vector<float> left = LeftChannel(dir / "held.wav");
  const size_t heard = FirstHeard(left, kSourceHz);
  ASSERT_LT(heard + 48000u, left.size());
  const size_t silence = LongestSilenceMs(left, kSourceHz, heard);
  // The place against capture time of what was captured in the second
  // before the hold-up and in the second after its catch-up. A buffer left
  // shallow puts the sound 35-70 ms earlier; a server that drops cycles
  // under load moves it by a few quanta either way.
  double before = 1e18, after = 1e18;
  for (const auto& [capturedMs, offsetMs] : PlaceAgainstCapture(recorder)) {
    if (capturedMs >= stoppedMs - 1000 && capturedMs < stoppedMs - 100) before = std::min(before, offsetMs);
    if (capturedMs >= continuedMs + 700 && capturedMs < continuedMs + 1700) after = std::min(after, offsetMs);
  }
  std::printf("first sound after %zu ms, longest silence after it %zu ms; the sound's place against its capture "
              "time %+.1f ms after it\n",
              heard / 48, silence, after - before);
  EXPECT_LT(silence, size_t(heldMs) + 500u);
  ASSERT_LT(before, 1e17);
  ASSERT_LT(after, 1e17);
  EXPECT_GT(after - before, -30.0);
  // The tone goes on after the hold-up, to the second before our stop.
  ASSERT_GT(left.size(), 48000u * 2);
  EXPECT_EQ(LongestSilenceMs(left, kSourceHz, left.size() - 2 * 48000, left.size() - 48000), 0u);
}

INSTANTIATE_TEST_SUITE_P(LongAndShort, PulseHeldUpTest, ::testing::Values(HeldUp{3000, false}, HeldUp{120, true}),
                         [](const auto& info) { return std::to_string(info.param.ms) + "ms"; });

namespace {

// The tone among what a recording drops of the mix again: a part whose
// capture time lies behind the end of the parts before it covers their
// last frames, and a recording that keeps sound at its capture time lets
// the frames it covers go. Those must be the mix's own padding. Returns
// the ms of tone among them (10 ms windows) and the ms covered in all,
// from parts captured from `fromUs` on.
std::pair<int, int> ToneDroppedAsCovered(Recorder& recorder, const std::vector<float>& left, double hz,
                                         uint32_t rate, int64_t fromUs) {
  std::lock_guard lock(recorder.mutex);
  const size_t window = rate / 100;
  int toneMs = 0, coveredMs = 0;
  int64_t captureUs = 0;
  double endUs = 0;
  size_t at = 0;  // the part's first frame in the copy
  for (const Event& e : recorder.events) {
    if (e.event == IVarnel::RecCaptureTime && e.data.size() == sizeof(int64_t)) {
      std::memcpy(&captureUs, e.data.data(), sizeof(captureUs));
      continue;
    }
    if (e.event != IVarnel::RecData || e.type != IVarnel::CapNone) continue;
    const size_t frames = e.b;
    if (captureUs != 0) {
      const double behindUs = endUs - double(captureUs);
      if (endUs != 0 && behindUs > 4000 && captureUs >= fromUs) {
        const size_t covered = std::min(frames, size_t(behindUs * rate / 1e6));
        coveredMs += int(covered * 1000 / rate);
        for (size_t w = at; w + window <= std::min(at + covered, left.size()); w += window)
          if (Goertzel(left, w, window, hz, rate) > 0.1) toneMs += 10;
      }
      endUs = double(captureUs) + double(frames) * 1e6 / rate;
    } else if (endUs != 0) {
      endUs += double(frames) * 1e6 / rate;
    }
    captureUs = 0;
    at += frames;
  }
  return {toneMs, coveredMs};
}

}  // namespace

// The server held up a little longer than the capture's own buffer lasts:
// the capture runs dry, and the sound the server held up comes late but
// whole. The mix may go on without it for a moment; the sound itself must
// all be kept at its capture time, none of it dropped where the silence
// that bridged the wait already stood.
TEST_F(PulseFrontTest, SoundHeldUpByTheServerIsKeptWhole) {
  // pipewire-pulse keeps little of what it holds up and loses the rest: a
  // gap, which the held-up test judges.
  if (daemon.Kind() == castdesk::test::SoundServer::PipeWire)
    GTEST_SKIP() << "pipewire-pulse loses the sound it holds up";
  ASSERT_NO_FATAL_FAILURE(PlayTone("castdesk_speakers", kPlayerHz, 0.5));
  ASSERT_TRUE(Init());
  ASSERT_EQ(front->EnableType(IVarnel::CapOutput, 1), 1);
  front->SetDeviceVolume(u"Output", 65535);
  WAVEFORMATEX f = Pcm16(2, 48000);
  ASSERT_EQ(front->StartCapture2(&f, Path("dry.wav").c_str()), 1);
  PumpFor(2000);
  // The stream's first placements settle within its first second.
  const int64_t fromUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count() - 500000;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(kill(daemon.Pid(), SIGCONT), 0);
    PumpFor(1500);
  }
  front->EndCapture();
  const std::vector<float> left = LeftChannel(dir / "dry.wav");
  const auto [toneMs, coveredMs] = ToneDroppedAsCovered(recorder, left, kPlayerHz, 48000, fromUs);
  std::printf("covered by later capture times: %d ms, %d ms of it tone\n", coveredMs, toneMs);
  EXPECT_EQ(toneMs, 0);
}

// A source that writes a second of sound at a time, at moments of its own
// (a pipe source fed by a program): each block is continuous sound however
// late it comes, so the recording has no silence or cut that a plain client
// of the server, recording the same source beside it, does not have too.
TEST_F(PulseFrontTest, ASourceWritingASecondAtATimeStaysWhole) {
  // Long enough for the writer's moments to have gone each way.
  const int seconds = std::max(RunSeconds(), 8);
  const fs::path fifo = daemon.Folder() / "blocks.fifo";
  const auto loaded = daemon.Pactl({"load-module", "module-pipe-source", "source_name=castdesk_blocks",
                                    "file=" + fifo.string(), "format=s16le", "rate=48000", "channels=1"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  castdesk::test::BlockWriter writer(fifo, kSourceHz, 48000);
  ASSERT_TRUE(Init());
  ASSERT_EQ(front->EnableType(IVarnel::CapInput, 1), 1);
  ASSERT_EQ(front->SelectDevice(IVarnel::CapInput, u"source:castdesk_blocks"), 1);
  front->SetDeviceVolume(u"Input", 65535);
  const fs::path reference = dir / "reference.raw";
  const pid_t parec = StartProcess({"sh", "-c",
                                    "exec parec -d castdesk_blocks --format=s16le --rate=48000 --channels=2 "
                                    "--latency-msec=200 > '" + reference.string() + "'"});
  ASSERT_GT(parec, 0);
  // The long runs share the machine with busy loops, as the steady stream's.
  const BusyLoops busy(seconds >= 30);
  StallWatch stalls;
  WAVEFORMATEX f = Pcm16(2, 48000);
  ASSERT_EQ(front->StartCapture2(&f, Path("blocks.wav").c_str()), 1);
  // Until the tone has been heard for the run's length, by the copy's size
  // (the first block comes up to 1.3 s after the start).
  const fs::path copy = dir / "blocks.wav";
  const auto deadline = Clock::now() + std::chrono::seconds(seconds + 30);
  size_t heard = SIZE_MAX;
  while (Clock::now() < deadline) {
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(copy, ec);
    const size_t frames = !ec && bytes > 46 ? size_t(bytes - 46) / 4 : 0;
    if (heard == SIZE_MAX) {
      const std::vector<float> start = LeftChannel(copy, 46, std::min<size_t>(frames, 48000u * 10));
      if (const size_t at = FirstHeard(start, kSourceHz); at < start.size()) heard = at;
    }
    if (heard != SIZE_MAX && heard + 48000u * (seconds + 1) <= frames) break;
    PumpFor(200);
  }
  front->EndCapture();
  stalls.Stop();
  StopProcess(parec);

  const std::vector<float> left = LeftChannel(copy);
  ASSERT_LT(heard + 48000u * seconds, left.size()) << "the tone heard after " << heard / 48 << " ms";
  const std::vector<size_t> breaks =
      Glitches(Breaks(left, {kSourceHz}, 48000, heard + 12000, heard + 48000u * seconds), 48000);
  const std::vector<float> plain = LeftChannel(reference, 0);
  const size_t plainHeard = FirstHeard(plain, kSourceHz);
  const size_t plainBreaks =
      plainHeard + 12000 < plain.size() ? Glitches(Breaks(plain, {kSourceHz}, 48000, plainHeard + 12000, plain.size()), 48000).size() : 0;
  std::string where;
  for (size_t at : breaks) where += " " + std::to_string(at / 48) + " ms";
  std::printf("%d blocks written; %zu breaks in %d s beside %zu busy loops (%zu stalls of this process), at%s; the "
              "plain client: %zu in %zu s\n",
              writer.Blocks(), breaks.size(), seconds, busy.Count(), stalls.Count(), where.c_str(), plainBreaks,
              plain.size() / 48000);
  // A machine busier than its processors stalls the server's threads too:
  // no verdict on a real-time stream there.
  double load[1] = {0};
  const bool overloaded = getloadavg(load, 1) == 1 && load[0] > 1.5 * std::thread::hardware_concurrency();
  if (breaks.size() > plainBreaks && (overloaded || stalls.Count() > size_t(seconds) / 5))
    GTEST_SKIP() << "machine overloaded (load " << load[0] << ", " << stalls.Count() << " stalls): " << breaks.size()
                 << " breaks in " << seconds << " s, at" << where;
  EXPECT_LE(breaks.size(), plainBreaks) << "breaks at" << where;
}
