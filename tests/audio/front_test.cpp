// The audio front as its users see it: libVarnel.so, its back end loaded
// from beside it, simulated devices, the mixed stream and its WAV copy.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio_test_util.h"
#include "platform/coreaudio/thread_timer.h"
#include "tests/fixtures/sound/wave_tools.h"

using namespace audiotest;
using ca::SimulatedModel;
using castdesk::test::Pcm16;
namespace fs = std::filesystem;

namespace {

// Runs a program with an argument vector and returns what it printed.
std::string RunProgram(std::vector<std::string> args) {
  int fds[2];
  // A failed pipe gives an empty string, the same as a program that printed nothing.
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // These pointers borrow the strings in args, which is this function's own copy and outlives the
  // spawn call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading: while it is open, read never reports the end
  // and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, size_t(n));
  close(fds[0]);
  // Waiting comes after reading to the end; a child blocked on a full pipe would otherwise never
  // exit. Its exit status is not looked at.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

// A file that cannot be opened gives an empty vector, so check the size before indexing.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian, and without a bounds check: the caller makes sure that at + 3 lies inside.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Fixture around the front, the simulated device model and a directory of its own per process. The
// front is only borrowed from VarnelInstance and never deleted here, so TearDown has to undo what
// a test set up.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CASTDESK_OS_VERSION");
    SimulatedModel().Clear();
    front = VarnelInstance();
    dir = fs::temp_directory_path() / ("varnel-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Comes first, so that the front lets go of its devices and files before the model is cleared
    // and the directory removed.
    front->UnInitRecDev();
    SimulatedModel().Clear();
    fs::remove_all(dir);
  }

  void AddDevices(double micHz = 1000.0) {
    SimulatedModel().AddDevice(Device(ca::eRender, u"spk", u"Speakers", ca::Speakers, 440.0));
    auto mic = Device(ca::eCapture, u"mic", u"Microphone", ca::Microphone, micHz);
    // Mono, unlike the stereo formats the tests record in, so the microphone's channel has to be
    // spread over both sides.
    mic.format = ca::MakeFloatFormat(48000, 1);
    SimulatedModel().AddDevice(mic);
  }

  bool InitAndEnable() {
    // Stops at the first step that fails. The recorder's address goes along as the user pointer
    // that the callback gets back.
    return front->InitRecDev(&Recorder::Mixed, &recorder) == 1 &&
           front->EnableType(IVarnel::CapOutput, 1) == 1 && front->EnableType(IVarnel::CapInput, 1) == 1;
  }

  // Widens byte by byte, which is right only for ASCII paths.
  std::u16string Path(const std::string& name) {
    const std::string p = (dir / name).string();
    return std::u16string(p.begin(), p.end());
  }

  IVarnel* front = nullptr;
  // A member rather than a local of the test: it outlives TearDown, where the front is
  // un-initialised, so the pointer the callback holds stays good until then.
  Recorder recorder;
  fs::path dir;
};

}  // namespace

TEST_F(FrontTest, StreamGainsAreTheFrontsOwn) {
  EXPECT_EQ(front->DeviceVolume(u"output"), 65535);
  EXPECT_EQ(front->DeviceVolume(u"INPUT"), 65535);
  struct Case {
    const char16_t* id;
    // Values are held to 0..65535 and ids match in any letter case: 70000 is stored as 65535, and
    // -5 as 0.
    int value, stored;
  } cases[] = {{u"Input", 70000, 65535}, {u"Input", -5, 0}, {u"oUtPuT", 1234, 1234}, {u"Output", 65535, 65535}};
  for (const Case& c : cases) {
    EXPECT_EQ(front->SetDeviceVolume(c.id, c.value), 1);
    EXPECT_EQ(front->DeviceVolume(c.id), c.stored);
  }
  // The table leaves Input at 0, so it is put back to full; Output already ended at 65535.
  front->SetDeviceVolume(u"Input", 65535);
}

TEST_F(FrontTest, StartNeedsAnEnabledKind) {
  AddDevices();
  ASSERT_EQ(front->InitRecDev(&Recorder::Mixed, &recorder), 1);
  // Were the null user pointer taken over, the counts below would never reach this recorder.
  EXPECT_EQ(front->InitRecDev(&Recorder::Mixed, nullptr), 1);  // the callback stays
  WAVEFORMATEX f = Pcm16(2, 44100);
  EXPECT_EQ(front->StartCapture2(&f, nullptr), 0);
  ASSERT_EQ(front->EnableType(IVarnel::CapInput, 1), 1);
  EXPECT_EQ(front->StartCapture2(&f, nullptr), 1);
  EXPECT_EQ(front->StartCapture2(nullptr, Path("late.wav").c_str()), 1);  // already running: nothing changes
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(0, IVarnel::RecData) >= 1; }));
  front->EndCapture();
  EXPECT_FALSE(fs::exists(dir / "late.wav"));
  // Checked right after EndCapture, so the end event must have been delivered by the time that
  // call returns. One begin shows that the repeated start opened no second run.
  EXPECT_EQ(recorder.Count(0, IVarnel::RecBegin), 1);
  EXPECT_EQ(recorder.Count(0, IVarnel::RecEnd), 1);
}

TEST_F(FrontTest, WavCopyByFileName) {
  AddDevices();
  ASSERT_TRUE(InitAndEnable());
  struct Case {
    std::string name;
    bool written;
  } cases[] = {{"copy.wav", true}, {"nodot", true}, {"voice.MP3", false}, {"voice.mp3", false}};
  for (const Case& c : cases) {
    WAVEFORMATEX f = Pcm16(2, 44100);
    ASSERT_EQ(front->StartCapture2(&f, Path(c.name).c_str()), 1);
    // Two chunks of a fifth of a second are 2 x 8820 frames x 4 bytes = 70560 bytes, the least the
    // file may hold below.
    ASSERT_TRUE(WaitFor([&] { return recorder.Count(0, IVarnel::RecData) >= 2; }));
    front->EndCapture();
    // Without this the next case's wait would be met by chunks counted in this one.
    recorder.Clear();
    ASSERT_EQ(fs::exists(dir / c.name), c.written) << c.name;
    if (!c.written) continue;
    const auto bytes = ReadFile(dir / c.name);
    ASSERT_GE(bytes.size(), 46u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(U32(bytes, 16), 18u);  // format chunk with its cbSize
    // 12 bytes of RIFF header, 8 of chunk header and 18 of format put the data chunk at 38.
    EXPECT_EQ(std::string(bytes.begin() + 38, bytes.begin() + 42), "data");
    EXPECT_EQ(U32(bytes, 42), bytes.size() - 46);
    EXPECT_EQ(U32(bytes, 4), bytes.size() - 8);
    // Whole chunks, and after them what the streams still held at the stop, in whole frames.
    EXPECT_GE(bytes.size() - 46, 2u * (44100 / 5 * 4));
    EXPECT_EQ((bytes.size() - 46) % 4, 0u);
  }
}

TEST_F(FrontTest, DeviceListChangeReachesTheUser) {
  AddDevices();
  ASSERT_TRUE(InitAndEnable());
  SimulatedModel().AddDevice(Device(ca::eCapture, u"usb", u"USB Microphone", ca::Microphone));
  // The change is told from a timer of this thread, which runs only when the test fires it.
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
  EXPECT_EQ(front->DeviceCount(IVarnel::CapInput), 2u);
}

TEST_F(FrontTest, InitialisesAgainAfterUnInit) {
  AddDevices();
  ASSERT_TRUE(InitAndEnable());
  front->UnInitRecDev();
  EXPECT_EQ(ca::FireThreadTimers(), 0);  // the device watch is gone
  SimulatedModel().AddDevice(Device(ca::eCapture, u"usb", u"USB Microphone", ca::Microphone));
  Recorder second;
  ASSERT_EQ(front->InitRecDev(&Recorder::Mixed, &second), 1);
  // The USB microphone came while the front was un-initialised, so it is found by listing the
  // devices anew, not by a change notice.
  EXPECT_EQ(front->DeviceCount(IVarnel::CapInput), 2u);
  EXPECT_EQ(ca::FireThreadTimers(), 1);
  SimulatedModel().RemoveDevice(u"usb");
  ca::FireThreadTimers();
  EXPECT_EQ(second.Count(0, IVarnel::RecDeviceChanged), 1);
  // Un-initialising drops the old callback and user pointer, unlike a repeated InitRecDev, which
  // keeps them.
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 0);
}

namespace {
// The callback is a plain function and its user pointer is taken by the recorder, so it reaches
// the front through this global.
IVarnel* g_front = nullptr;
void EndOnFirstData(IVarnel::ECapDevType type, IVarnel::ERecCallBackType event, unsigned long a,
                    unsigned long b, unsigned long c, const void* data, void* user) {
  Recorder::Mixed(type, event, a, b, c, data, user);
  // Runs on the mixing thread, so EndCapture must not wait here for that thread to finish. The
  // last chunk calls it again, so a repeated call has to be harmless too.
  if (event == IVarnel::RecData) g_front->EndCapture();
}
}  // namespace

TEST_F(FrontTest, EndCaptureFromTheMixingThread) {
  AddDevices();
  g_front = front;
  ASSERT_EQ(front->InitRecDev(&EndOnFirstData, &recorder), 1);
  front->EnableType(IVarnel::CapOutput, 1);
  WAVEFORMATEX f = Pcm16(2, 48000);
  ASSERT_EQ(front->StartCapture2(&f, Path("short.wav").c_str()), 1);
  // The test thread never calls EndCapture itself, so the end event is its only sign that the run
  // is over.
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(0, IVarnel::RecEnd) == 1; }));
  // The chunk that asked for the end, and what the stream still held.
  const int chunks = recorder.Count(0, IVarnel::RecData);
  EXPECT_GE(chunks, 1);
  EXPECT_LE(chunks, 2);
  // The next run starts cleanly and the old mixer is gone.
  ASSERT_EQ(front->StartCapture2(&f, nullptr), 1);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(0, IVarnel::RecEnd) == 2; }));
  const auto bytes = ReadFile(dir / "short.wav");
  // A chunk is 48000 / 5 = 9600 frames of 4 bytes. One whole chunk must be there, and the rest
  // held at the stop has to be shorter than another.
  ASSERT_GE(bytes.size(), 46u + 9600 * 4);
  EXPECT_LT(bytes.size(), 46u + 2 * 9600 * 4);
  EXPECT_EQ((bytes.size() - 46) % 4, 0u);
}

// A 440 Hz loopback device and a 1000 Hz microphone, mixed for a few seconds
// into a 44.1 kHz 16-bit WAV; the microphone is unplugged half way.
TEST_F(FrontTest, EndToEndMixWithUnpluggedMicrophone) {
  AddDevices(1000.0);
  auto second = Device(ca::eCapture, u"mic2", u"Second Microphone", ca::Microphone, 700.0);
  // Differs from the first microphone in rate, sample kind and channels, so the switch also
  // changes the conversion.
  second.format = ca::MakePcmFormat(44100, 2, 16);
  SimulatedModel().AddDevice(second);
  ASSERT_TRUE(InitAndEnable());
  ASSERT_EQ(std::u16string(front->CurrentSelected(IVarnel::CapInput)), u"mic");
  front->SetDeviceVolume(u"Output", 32768);
  front->SetDeviceVolume(u"Input", 65535);
  WAVEFORMATEX f = Pcm16(2, 44100);
  ASSERT_EQ(front->StartCapture2(&f, Path("mix.wav").c_str()), 1);

  const auto start = std::chrono::steady_clock::now();
  bool unplugged = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000)) {
    // The device watch depends on this thread's timers; a plain sleep would leave the unplugging
    // unnoticed.
    ca::PumpThreadTimers(20);
    if (!unplugged && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500)) {
      SimulatedModel().SetDeviceState(u"mic", ca::DEVICE_STATE_UNPLUGGED);
      unplugged = true;
    }
  }
  front->EndCapture();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
  EXPECT_EQ(std::u16string(front->CurrentSelected(IVarnel::CapInput)), u"mic2");

  const fs::path wav = dir / "mix.wav";
  // An independent reader checks the header. If ffprobe cannot be started, probe is empty and the
  // checks below fail.
  const std::string probe =
      RunProgram({"ffprobe", "-v", "error", "-show_entries",
                  "stream=codec_name,sample_rate,channels:format=duration", "-of", "default=nw=1",
                  wav.string()});
  EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  const size_t at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  // Skips the 9 characters of "duration=".
  const double duration = std::atof(probe.c_str() + at + 9);
  EXPECT_GT(duration, 2.5);
  EXPECT_LT(duration, 3.5);

  const auto bytes = ReadFile(wav);
  const size_t frames = (bytes.size() - 46) / 4;
  std::vector<float> left(frames);
  size_t longestSilence = 0, run = 0;
  for (size_t i = 0; i < frames; ++i) {
    int16_t l, r;
    std::memcpy(&l, &bytes[46 + i * 4], 2);
    std::memcpy(&r, &bytes[48 + i * 4], 2);
    left[i] = float(l) / 32767.0f;
    // Only frames silent on both sides extend the run, so a tone's zero crossing adds a frame or
    // so and not a gap.
    run = (l == 0 && r == 0) ? run + 1 : 0;
    longestSilence = std::max(longestSilence, run);
  }
  // The mix goes on across the change of microphone: no gap longer than one chunk.
  EXPECT_LE(longestSilence, 44100u / 5) << "longest silence in frames";

  // Loopback 0.5 x Output gain 0.5; the mono microphone 0.5 spread as 0.4 per side.
  const size_t window = 44100;  // the second before the unplug
  // Starts 0.1 s in, past the beginning, and ends at 1.1 s, well ahead of the unplugging at 1.5 s.
  EXPECT_NEAR(ToneLevel(left, 4410, window, 440.0), 0.25, 0.03);
  EXPECT_NEAR(ToneLevel(left, 4410, window, 1000.0), 0.20, 0.03);
  // The last second: the second microphone (stereo, 700 Hz, 0.5) took over.
  const size_t tail = frames - window - 2205;
  // The window ends 2205 frames, 0.05 s, before the end of the file; in a recording of 3 s it
  // covers about 1.95 to 2.95 s.
  EXPECT_NEAR(ToneLevel(left, tail, window, 440.0), 0.25, 0.03);
  EXPECT_NEAR(ToneLevel(left, tail, window, 700.0), 0.5, 0.06);
  EXPECT_LT(ToneLevel(left, tail, window, 1000.0), 0.02);
}

namespace {

// A PCM WAV file of `frames` frames of one channel at `bits` per sample.
void WriteWav(const fs::path& path, uint16_t bits, uint32_t frames) {
  // Rounded up to whole bytes: 12 bits take 2, 31 take 4 and 0 take none. The header stays
  // consistent with that, so only the depth gives a reason to refuse.
  const uint32_t bytesPerSample = (bits + 7u) / 8u;
  const uint32_t dataBytes = frames * bytesPerSample;
  auto u16 = [](std::string& s, uint16_t v) { s.push_back(char(v)), s.push_back(char(v >> 8)); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, uint16_t(v)), u16(s, uint16_t(v >> 16)); };
  std::string b = "RIFF";
  // 36 is 4 for WAVE, 8 + 16 for the format chunk and 8 for the data chunk's header.
  u32(b, 36 + dataBytes);
  b += "WAVEfmt ";
  u32(b, 16);
  u16(b, WAVE_FORMAT_PCM);
  u16(b, 1);
  u32(b, 48000);
  u32(b, 48000 * bytesPerSample);
  u16(b, uint16_t(bytesPerSample));
  u16(b, bits);
  b += "data";
  u32(b, dataBytes);
  b.append(dataBytes, '\x10');
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // caller opens it.
  std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

}  // namespace

// Depths other than 8, 16, 24 and 32 bits would be read past the file's samples.
TEST_F(FrontTest, SimulatedDevicesRefuseWavFilesOfOddDepths) {
  SimulatedModel().AddDevice(Device(ca::eRender, u"spk", u"Speakers", ca::Speakers, 440.0));
  // 31 bits fill the same 4 bytes as 32, and 12 the same 2 as 16, so a check of the bytes per
  // sample alone would let them through.
  for (uint16_t bits : {0, 4, 12, 20, 31, 40, 8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    const fs::path file = dir / ("depth" + std::to_string(bits) + ".wav");
    WriteWav(file, bits, 3);
    ca::SimSource source;
    source.kind = ca::SimSource::WavFile;
    source.wavPath = file.string();
    const bool usual = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    EXPECT_EQ(SimulatedModel().SetSource(u"spk", source), usual);
  }
}
