// The wave-recording stand-in on its own: its settings file, its format
// checks, the buffers it hands out over simulated devices, ending from the
// callback, and the conversion of device formats.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/coreaudio/sim_model.h"
#include "platform/os/codepage.h"
#include "platform/sopra/pcm_convert.h"
#include "platform/sopra/sopra.h"
#include "tests/encoder/test_util.h"
#include "tests/fixtures/base/poll.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
  return castdesk::test::PollUntil(done, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(5));
}

class SopraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_temp.Path().empty());
    ca::SimulatedModel().Clear();
  }
  void TearDown() override {
    spxEndRecord();
    ca::SimulatedModel().Clear();
  }
  int32_t Init(const std::string& text) {
    std::ofstream(m_dir / "Sopra.ini", std::ios::binary) << text;
    return spxInitSetting(os::Utf8ToUtf16((m_dir / "Sopra.ini").string()).c_str());
  }
  void AddDevices() {
    ca::SimDeviceSpec render;
    render.flow = ca::eRender;
    render.source.frequencyHz = 440;
    ca::SimulatedModel().AddDevice(render);
    ca::SimDeviceSpec mic;
    mic.flow = ca::eCapture;
    mic.format = ca::MakePcmFormat(16000, 1, 16);
    mic.source.frequencyHz = 1000;
    ca::SimulatedModel().AddDevice(mic);
  }
  TempFolder m_temp{"sopra"};
  const fs::path m_dir{m_temp.Path()};
};

TEST_F(SopraTest, SettingsFile) {
  struct Case {
    const char* text;
    int32_t option;
  } cases[] = {
      {"[Sopra]\nOption=3\n", 3},
      {"\xEF\xBB\xBF[SOPRA]\r\n ; comment\r\n option = 2 \r\n", 2},
      {"[Other]\nOption=1\n", -1},
      {"[Sopra]\nOption=abc\n", -1},
      {"[Sopra]\nOption=0\n", 0},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Init(c.text), 1) << c.text;
    EXPECT_EQ(spxGetOption(), c.option) << c.text;
  }
  // Missing: no option, read all the same.
  Init("[Sopra]\nOption=1\n");
  fs::remove(m_dir / "Sopra.ini");
  EXPECT_EQ(spxInitSetting(os::Utf8ToUtf16((m_dir / "Sopra.ini").string()).c_str()), 1);
  EXPECT_EQ(spxGetOption(), -1);
  // Unreadable (a folder in its place), and no path at all.
  fs::create_directory(m_dir / "Sopra.ini");
  EXPECT_EQ(spxInitSetting(os::Utf8ToUtf16((m_dir / "Sopra.ini").string()).c_str()), 0);
  EXPECT_EQ(spxGetOption(), -1);
  EXPECT_EQ(spxInitSetting(nullptr), 0);
}

// What is not a file of its own at the path (a link to a private file, to a
// FIFO or to a device; a FIFO itself) reads as no file at once, and a save
// puts a regular file in its place without touching any target.
TEST_F(SopraTest, NotAFileReadsAsNoneAndASaveReplacesIt) {
  const fs::path ini = m_dir / "Sopra.ini", secret = m_dir / "secret", fifo = m_dir / "fifo";
  std::ofstream(secret) << "[Sopra]\nOption=2\nprivate=1\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"link to a private file", [&] { fs::create_symlink(secret, ini); }},
      {"link to a FIFO", [&] { fs::create_symlink(fifo, ini); }},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", ini); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ini);
    c.make();
    const auto start = Clock::now();
    EXPECT_EQ(spxInitSetting(os::Utf8ToUtf16(ini.string()).c_str()), 1);
    EXPECT_EQ(spxGetOption(), -1);
    EXPECT_EQ(spxSetOption(3), 1);
    EXPECT_EQ(spxSaveSetting(), 1);
    // A reader that opened the FIFO would wait for a writer for ever; 5 s
    // is far past what the four calls take on a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ini)));
    std::ifstream in(ini);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[Sopra]\nOption=3\n");
  }
  std::ifstream in(secret);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "[Sopra]\nOption=2\nprivate=1\n");
}

TEST_F(SopraTest, FormatsAndDevicesChecked) {
  AddDevices();
  ASSERT_EQ(Init("[Sopra]\nOption=3\n"), 1);
  EXPECT_EQ(spxSetFormat(2, 44100, 16), 1);
  EXPECT_EQ(spxSetFormat(1, 8000, 8), 1);
  for (auto [channels, rate, bits] : {std::tuple{0, 44100, 16}, {3, 44100, 16}, {2, 0, 16}, {2, 44100, 24},
                                      {2, 1000000, 16}, {2, -44100, 16}})
    EXPECT_EQ(spxSetFormat(uint16_t(channels), rate, bits), 0) << channels << " " << rate << " " << bits;
  ASSERT_EQ(Init("[Sopra]\nOption=4\n"), 1);
  EXPECT_EQ(spxSetFormat(2, 44100, 16), 0);
  ASSERT_EQ(Init("[Sopra]\nOption=2\n"), 1);
  ca::SimulatedModel().Clear();
  EXPECT_EQ(spxSetFormat(2, 44100, 16), 0) << "no microphone";
}

struct Capture {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> bytes{0};
  std::atomic<bool> wrongUser{false};
  std::atomic<int> endAt{-1};  // the call that ends the recording from inside
  std::atomic<int> endResult{-2};
};

int32_t OnBuffer(int32_t a, int32_t b, int32_t c, const void* pcm, uint32_t bytes, intptr_t user) {
  auto* capture = reinterpret_cast<Capture*>(user);
  const int n = ++capture->calls;
  capture->bytes = bytes;
  if (a || b || c || !pcm) capture->wrongUser = true;
  if (n == capture->endAt) capture->endResult = spxEndRecord();
  return 1;
}

TEST_F(SopraTest, BuffersOfWholeFramesUntilEnded) {
  AddDevices();
  ASSERT_EQ(Init("[Sopra]\nOption=3\n"), 1);
  ASSERT_EQ(spxSetFormat(2, 44100, 16), 1);
  Capture capture;
  EXPECT_EQ(spxBeginRecord(0, &OnBuffer, reinterpret_cast<intptr_t>(&capture)), 0);
  EXPECT_EQ(spxBeginRecord(200, nullptr, 0), 0);
  ASSERT_EQ(spxBeginRecord(200, &OnBuffer, reinterpret_cast<intptr_t>(&capture)), 1);
  Capture other;
  EXPECT_EQ(spxBeginRecord(200, &OnBuffer, reinterpret_cast<intptr_t>(&other)), 0) << "one recording at a time";
  ASSERT_TRUE(WaitFor([&] { return capture.calls >= 3; }));
  EXPECT_EQ(capture.bytes, 8820u * 4u);
  EXPECT_FALSE(capture.wrongUser);
  EXPECT_EQ(spxEndRecord(), 1);
  const int after = capture.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(capture.calls, after) << "a callback came after spxEndRecord returned";
  EXPECT_EQ(spxEndRecord(), 0);
  EXPECT_EQ(other.calls, 0);
}

TEST_F(SopraTest, EndedFromItsOwnCallback) {
  AddDevices();
  ASSERT_EQ(Init("[Sopra]\nOption=2\n"), 1);
  ASSERT_EQ(spxSetFormat(1, 22050, 8), 1);
  Capture capture;
  capture.endAt = 2;
  ASSERT_EQ(spxBeginRecord(100, &OnBuffer, reinterpret_cast<intptr_t>(&capture)), 1);
  ASSERT_TRUE(WaitFor([&] { return capture.endResult != -2; }));
  EXPECT_EQ(capture.endResult, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(capture.calls, 2);
  EXPECT_EQ(capture.bytes, 2205u);
  // The next recording starts; the ended thread is joined first.
  Capture next;
  ASSERT_EQ(spxBeginRecord(100, &OnBuffer, reinterpret_cast<intptr_t>(&next)), 1);
  ASSERT_TRUE(WaitFor([&] { return next.calls >= 1; }));
  EXPECT_EQ(spxEndRecord(), 1);
}

// The capture thread held up in the callback (as on a loaded machine): the
// recording hands out what the microphone captured meanwhile and goes on
// where the clock is. Within the simulated device's one second of buffer
// nothing is lost; beyond it the lost stretch is silence. Either way the
// recording lasts from its start to its end.
struct Stalled {
  std::mutex mutex;
  std::vector<int16_t> samples;
  int calls = 0;
  int stallAt = 0;
  int stallMs = 0;
};

int32_t OnStalledBuffer(int32_t, int32_t, int32_t, const void* pcm, uint32_t bytes, intptr_t user) {
  auto* s = reinterpret_cast<Stalled*>(user);
  int stallMs = 0;
  {
    std::lock_guard lock(s->mutex);
    const auto* p = static_cast<const int16_t*>(pcm);
    s->samples.insert(s->samples.end(), p, p + bytes / 2);
    if (++s->calls == s->stallAt) stallMs = s->stallMs;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
  return 1;
}

TEST_F(SopraTest, LateWakeKeepsTheRecordingOnTheClock) {
  AddDevices();  // the microphone: a 1 kHz tone at 16 kHz
  ASSERT_EQ(Init("[Sopra]\nOption=2\n"), 1);
  ASSERT_EQ(spxSetFormat(1, 16000, 16), 1);
  struct Case {
    int stallMs;
    double silenceMinS, silenceMaxS;  // the longest silent stretch
  } cases[] = {{700, 0.0, 0.03}, {1600, 1.2, 1.75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallMs);
    Stalled stalled;
    stalled.stallAt = 4;
    stalled.stallMs = c.stallMs;
    const auto begun = Clock::now();
    ASSERT_EQ(spxBeginRecord(200, &OnStalledBuffer, reinterpret_cast<intptr_t>(&stalled)), 1);
    // Long enough that a stall which begins late (a loaded machine) still
    // leaves a second of tone after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    ASSERT_EQ(spxEndRecord(), 1);
    const double elapsedS = std::chrono::duration<double>(Clock::now() - begun).count();

    std::lock_guard lock(stalled.mutex);
    const double recordedS = double(stalled.samples.size()) / 16000.0;
    // Whole buffers only: the one under way at the end is not handed out.
    EXPECT_GT(recordedS, elapsedS - 0.3) << "recorded " << recordedS << " s of " << elapsedS << " s";
    EXPECT_LT(recordedS, elapsedS + 0.05) << "recorded " << recordedS << " s of " << elapsedS << " s";

    size_t longest = 0, run = 0, lastSilentEnd = 0;
    for (size_t i = 0; i < stalled.samples.size(); ++i) {
      run = std::abs(stalled.samples[i]) < 4 ? run + 1 : 0;
      if (run > longest) longest = run, lastSilentEnd = i;
    }
    EXPECT_GE(double(longest) / 16000.0, c.silenceMinS);
    EXPECT_LE(double(longest) / 16000.0, c.silenceMaxS);
    // Outside a silent stretch the tone runs on without a break: each sample
    // of a sine follows from the two before it.
    const double k = 2.0 * std::cos(2.0 * M_PI * 1000.0 / 16000.0);
    size_t first = 0;
    while (first < stalled.samples.size() && std::abs(stalled.samples[first]) < 4) ++first;
    ASSERT_LT(first, 1600u) << "the microphone was heard late";
    size_t breaks = 0;
    for (size_t n = first + 2; n < stalled.samples.size(); ++n) {
      const double x0 = stalled.samples[n] / 32767.0, x1 = stalled.samples[n - 1] / 32767.0,
                   x2 = stalled.samples[n - 2] / 32767.0;
      if (std::fabs(x0 - k * x1 + x2) > 0.02) {
        ++breaks;
        n += 160;
      }
    }
    // A silent stretch starts and ends with a break.
    EXPECT_LE(breaks, longest > 160 ? 2u : 0u) << "the tone broke " << breaks << " times";
    if (longest > 160) {
      EXPECT_LT(lastSilentEnd + 16000, stalled.samples.size()) << "the tone came back";
    }
  }
}

// Whole extensible records: a converter reads the sub-format behind the header.
WAVEFORMATEXTENSIBLE Pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
  return ca::MakePcmFormat(rate, channels, bits);
}

TEST(SopraConvert, FormatsRatesAndChannels) {
  // Readable formats and not.
  const WAVEFORMATEXTENSIBLE float6 = ca::MakeFloatFormat(48000, 6);
  EXPECT_TRUE(sopra::ReadableFormat(float6.Format));
  EXPECT_TRUE(sopra::ReadableFormat(Pcm(2, 44100, 24).Format));
  WAVEFORMATEXTENSIBLE odd = Pcm(2, 44100, 16);
  odd.Format.wFormatTag = 0x55;  // MP3
  EXPECT_FALSE(sopra::ReadableFormat(odd.Format));
  EXPECT_FALSE(sopra::ReadableFormat(Pcm(2, 44100, 12).Format));

  // 16-bit mono spread to both channels, same rate: exact.
  sopra::SourceConverter mono;
  const WAVEFORMATEXTENSIBLE mono16 = Pcm(1, 44100, 16);
  ASSERT_TRUE(mono.Init(mono16.Format, 44100, 2));
  const int16_t in[3] = {16384, -16384, 0};
  std::vector<float> out;
  mono.Push(reinterpret_cast<const uint8_t*>(in), 3, false, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f, 0.0f, 0.0f}));
  out.clear();
  mono.Push(reinterpret_cast<const uint8_t*>(in), 3, true, out);  // flagged silent
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));

  // 24-bit stereo to mono: the average.
  sopra::SourceConverter down;
  const WAVEFORMATEXTENSIBLE stereo24 = Pcm(2, 44100, 24);
  ASSERT_TRUE(down.Init(stereo24.Format, 44100, 1));
  const uint8_t s24[6] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x20};  // 0.5, 0.25
  out.clear();
  down.Push(s24, 1, false, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0], 0.375f);

  // 48 kHz float to 44.1 kHz: 441 frames out per 480 in, in pieces of any size.
  sopra::SourceConverter rate;
  const WAVEFORMATEXTENSIBLE float2 = ca::MakeFloatFormat(48000, 2);
  ASSERT_TRUE(rate.Init(float2.Format, 44100, 2));
  std::vector<float> ramp(48000 * 2);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i / 2) / 48000.0f;
  out.clear();
  for (size_t at = 0; at < 48000; at += 333) {
    const size_t n = std::min<size_t>(333, 48000 - at);
    rate.Push(reinterpret_cast<const uint8_t*>(ramp.data() + at * 2), uint32_t(n), false, out);
  }
  EXPECT_NEAR(double(out.size() / 2), 44100.0, 2.0);
  for (size_t i = 0; i + 1 < out.size() / 2; i += 997) EXPECT_NEAR(out[i * 2], float(i) / 44100.0f, 1e-4f) << i;

  // Saturation into PCM.
  const float loud[4] = {1.8f, -1.8f, 0.5f, -1.0f};
  int16_t pcm[4];
  sopra::ToPcm(loud, 4, 16, reinterpret_cast<uint8_t*>(pcm));
  EXPECT_EQ(pcm[0], 32767);
  EXPECT_EQ(pcm[1], -32768);
  EXPECT_EQ(pcm[2], 16384);
  EXPECT_EQ(pcm[3], -32768);
  uint8_t u8[4];
  sopra::ToPcm(loud, 4, 8, u8);
  EXPECT_EQ(u8[0], 255);
  EXPECT_EQ(u8[1], 0);
}

}  // namespace
