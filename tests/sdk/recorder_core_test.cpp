// The recorder core on its own: a fake audio front, a fake capture library
// and the replaceable tick clock, with the real encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <fstream>
#include <mutex>
#include <vector>
#include <sys/stat.h>

#include "platform/os/tick.h"
#include "sdk/recorder/audio_timeline.h"
#include "sdk/recorder/recorder.h"
#include "tests/encoder/forwarding_encoder.h"
#include "sdk_test_util.h"
#include "tests/audio/wave_format.h"
#include "tests/fixtures/devices/silent_front.h"

using sdktest::StatusLog;
using sdktest::Statuses;
using sdktest::U16;

namespace {

// A willing front whose two selected devices keep the volumes set on them.
class FakeFront final : public castdesk::test::SilentFront {
 public:
  FakeFront() : SilentFront(true) {}
  const char16_t* CurrentSelected(ECapDevType kind) override { return kind == CapOutput ? u"spk" : u"mic"; }
  int DeviceVolume(const char16_t*) override { return gain; }
  int SetDeviceVolume(const char16_t* id, int volume) override {
    volumes.emplace_back(std::u16string(id ? id : u""), volume);
    return 1;
  }

  int gain = 65535;
  std::vector<std::pair<std::u16string, int>> volumes;
};

// A desktop capture object whose frames come from a thread of the test's.
class StubScreen : public IScreenRec {
 public:
  virtual ~StubScreen() = default;
  void Stop() override {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  int SetArea(int, int, int, int) override { return 1; }
  int SetWindow(HWND, int) override { return 1; }
  void SetFps(float) override {}
  int Screenshot(int, int, int, int, const char16_t*, int) override { return 0; }
  int IsRunning() override { return thread.joinable(); }
  IScreenRecOptions* GetOptions() override { return nullptr; }

  std::atomic<bool> stop{false};
  std::thread thread;
};

// A desktop of a fixed size that paints frames on its own thread.
class FakeScreen final : public StubScreen {
 public:
  int Start(float, PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) override {
    onSize(-1, 1920, 1080, user);
    stop = false;
    thread = std::thread([=, this] {
      std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4, 128);
      PlexaFrameInfo info{};
      info.width = 1920, info.height = -1080, info.stride = 0, info.pixelFormat = 29;
      while (!stop.load()) {
        onFrame(-1, &info, pixels.data(), user);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    return 1;
  }
  SIZE GetSize() override { return SIZE{1920, 1080}; }
};

// A desktop whose grabs the test writes: once armed, the frames of the
// slots given, each with its grab time, handed out one after another at once
// (a delivery that fell behind its grabs).
struct ScriptedGrab {
  uint64_t slot;
  int64_t grabUs;
};
std::vector<ScriptedGrab> g_script;
std::atomic<bool> g_scriptArmed{false};
std::atomic<int> g_scriptPaceMs{0};  // between two frames handed out
std::atomic<int> g_scriptReturned{0};  // callbacks that have returned

class ScriptedScreen final : public StubScreen {
 public:
  int Start(float, PlexaFrameSizeCb onSize, PlexaFrameCb onFrame, void* user) override {
    onSize(-1, 64, 48, user);
    thread = std::thread([=, this] {
      std::vector<uint8_t> pixels(size_t(64) * 48 * 4, 90);
      while (!g_scriptArmed.load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (const ScriptedGrab& grab : g_script) {
        if (stop.load()) break;
        PlexaFrameInfo info{};
        info.frameId = grab.slot;
        info.width = 64, info.height = 48, info.stride = 0, info.pixelFormat = 29;
        info.grabUs = grab.grabUs;
        onFrame(-1, &info, pixels.data(), user);
        ++g_scriptReturned;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_scriptPaceMs.load()));
      }
    });
    return 1;
  }
  SIZE GetSize() override { return SIZE{64, 48}; }
};
std::atomic<bool> g_scriptedScreen{false};

// The real encoder, with each picture pushed into it noted (and how many
// scripted callbacks had returned then), as slow to start and to take a
// picture as a test asks.
class NotingEncoder final : public ForwardingEncoder {
 public:
  explicit NotingEncoder(IFerrox* real) : ForwardingEncoder(real) {}
  int Start(uint32_t mask) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs.load()));
    return m->Start(mask);
  }
  int PushVideoFrame(int64_t id, double s, int f, int stride, const void* p, int w, int h) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(pushDelayMs.load()));
    const int ok = m->PushVideoFrame(id, s, f, stride, p, w, h);
    std::lock_guard<std::mutex> lock(mutex);
    if (ok) pictures.emplace_back(id, s);
    if (ok) returnedAtPush.push_back(g_scriptReturned.load());
    return ok;
  }

  std::atomic<int> startDelayMs{0};
  std::atomic<int> pushDelayMs{0};
  std::mutex mutex;
  std::vector<std::pair<int64_t, double>> pictures;  // frame id, seconds
  std::vector<int> returnedAtPush;
};

// A game process whose capture is driven by the test.
class FakePlexa final : public IPlexa {
 public:
  int Init(PlexaGameEventCb e, PlexaGameStateCb s, PlexaNoticeCb n, PlexaFrameSizeCb, PlexaFrameCb,
           void* u) override {
    onEvent = e, onState = s, onNotice = n, user = u;
    return 1;
  }
  void Uninit() override {}
  int StartCapture(int, float) override { return 1; }
  void StopCapture(int) override {}
  void SetFps(int, float) override {}
  int ProcCount() override { return 1; }
  PlexaProcInfo ProcInfoByInd(int) override { return ProcInfoByPid(4242); }
  PlexaProcInfo ProcInfoByPid(int pid) override {
    PlexaProcInfo info{};
    if (pid == 4242) info.pid = pid, info.capturable = 1, info.width = 640, info.height = 360;
    return info;
  }
  int SetInlineUI(int, const char16_t*, int) override { return 0; }
  int SendToInlineUI(int, const char16_t*) override { return 0; }
  int SetShortcutKey(int, unsigned, unsigned) override { return 0; }
  int RemoveShortcutKey(int) override { return 0; }
  int SetShortcutKeyCb(PlexaShortcutKeyCb, void*) override { return 0; }
  int Screenshot(int, int, int, int, int, const char16_t*, int) override { return 0; }

  PlexaGameEventCb onEvent = nullptr;
  PlexaGameStateCb onState = nullptr;
  PlexaNoticeCb onNotice = nullptr;
  void* user = nullptr;
};

FakePlexa g_plexa;
std::atomic<int> g_thumbWidth{0}, g_thumbHeight{0};

struct Clock {
  static uint32_t Now(void*) { return now.load(); }
  static std::atomic<uint32_t> now;
};
std::atomic<uint32_t> Clock::now{1000};

class RecorderCore : public ::testing::Test {
 protected:
  void SetUp() override {
    encoder = CreateFerrox();
    noting = std::make_unique<NotingEncoder>(encoder);
    live.reset(CreateKeylessLiveClient());
    audio = std::make_unique<CRecAudio>(&front);
    RecorderDeps deps;
    deps.encoder = noting.get();
    deps.audio = audio.get();
    deps.front = &front;
    deps.live = live.get();
    deps.capture.PlexaInstance = [] { return static_cast<IPlexa*>(&g_plexa); };
    deps.capture.CreateScreenRec = [] {
      return g_scriptedScreen.load() ? static_cast<IScreenRec*>(new ScriptedScreen)
                                     : static_cast<IScreenRec*>(new FakeScreen);
    };
    deps.capture.DestroyScreenRec = [](IScreenRec* s) {
      s->Stop();
      delete static_cast<StubScreen*>(s);
    };
    deps.capture.AddImgToCompress = [](int, int, int, int, const void*, const char16_t*, PlexaJpegCb cb,
                                       void* user, int, int tw, int th, int, int, int) {
      g_thumbWidth = tw, g_thumbHeight = th;
      const uint8_t jpeg[2] = {0xFF, 0xD8};
      cb(jpeg, 2, user);
      return 1;
    };
    // A companion program beside the "host"; the game capture needs one.
    const std::string companion = temp.File("Interface");
    {
      std::ofstream script(companion);
      script << "#!/bin/sh\nexec sleep 60\n";
    }
    chmod(companion.c_str(), 0755);
    deps.programFolder = temp.Path();
    recorder = std::make_unique<CRecorder>(deps);
    ASSERT_EQ(recorder->Init(u"Acme", u"Studio", &StatusLog::Callback, &log), 1);
  }
  void TearDown() override {
    os::SetTickSource(nullptr, nullptr);
    recorder.reset();
    noting.reset();
    DestroyFerrox(encoder);
    g_scriptedScreen = false;
    g_scriptArmed = false;
    g_scriptPaceMs = 0;
    g_scriptReturned = 0;
  }

  void ImageSource() {
    std::vector<uint8_t> pixels(64 * 48 * 4, 100);
    ASSERT_EQ(recorder->SetSource_Image(64, 48, pixels.data(), 64 * 4), 1);
    ASSERT_EQ(encoder->SetSize(64, 48, 1), 1);
    ASSERT_EQ(encoder->SetSaveFile(U16(temp.File("r.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  }

  // True when the run status stays at value for a while of real time.
  bool Stays(int status, int ms = 300) {
    for (int i = 0; i < ms / 10; ++i) {
      if (recorder->GetStatus()->status != status) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A run of the image source asked at tick 1000 with a delay of two
  // seconds, waiting in its delay.
  void StartDelayedAt1000() {
    Clock::now = 1000;
    os::SetTickSource(&Clock::Now, nullptr);
    ImageSource();
    ASSERT_EQ(recorder->StartPublish(1, 2), 1);
    EXPECT_TRUE(Stays(eLivePrepare));
  }

  TempFolder temp;
  FakeFront front;
  IFerrox* encoder = nullptr;
  std::unique_ptr<NotingEncoder> noting;
  std::unique_ptr<ILiveClient> live;
  std::unique_ptr<CRecAudio> audio;
  std::unique_ptr<CRecorder> recorder;
  StatusLog log;
};

}  // namespace

TEST(RecAudio, DefaultsFormatsAndVolumes) {
  FakeFront front;
  CRecAudio audio(&front);
  const WAVEFORMATEX* f = audio.GetCaptureFormat();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->nSamplesPerSec, 44100u);
  EXPECT_EQ(f->nChannels, 2);
  EXPECT_EQ(f->wBitsPerSample, 16);
  int codec = 0;
  EXPECT_EQ(audio.GetEncodeParam(&codec), 800);
  EXPECT_EQ(codec, 1);
  EXPECT_EQ(audio.SetCaptureFormatByCaps(0x800 | 0x40), 1);
  EXPECT_EQ(audio.GetCaptureFormat()->nChannels, 2);
  EXPECT_EQ(audio.SetCaptureFormatByCaps(0x1), 0);
  EXPECT_EQ(audio.SetCaptureFormat(nullptr), 0);
  EXPECT_EQ(audio.GetCaptureFormat()->nSamplesPerSec, 44100u);

  struct Case {
    int channels, rate, format;
    int ok, tag, bits, align;
    uint32_t byteRate;
  } cases[] = {
      {2, 22050, 0, 1, 1, 16, 4, 88200},   {1, 48000, 2, 1, 3, 32, 4, 192000},
      {2, 48000, 1, 1, 1, 32, 8, 384000},  {0, 48000, 0, 0, 0, 0, 0, 0},
      {2, -1, 0, 0, 0, 0, 0, 0},           {65535, 0x7FFFFFFF, 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    audio.SetCaptureFormatByCaps(0x800);
    EXPECT_EQ(SetEncAudioParam(&audio, c.channels, c.rate, c.format, 0, 64), c.ok);
    f = audio.GetCaptureFormat();
    if (!c.ok) {
      EXPECT_EQ(f->nSamplesPerSec, 44100u);  // kept
      continue;
    }
    EXPECT_EQ(f->wFormatTag, c.tag);
    EXPECT_EQ(f->wBitsPerSample, c.bits);
    EXPECT_EQ(f->nBlockAlign, c.align);
    EXPECT_EQ(f->nAvgBytesPerSec, c.byteRate);
    EXPECT_EQ(audio.GetEncodeParam(&codec), 64);
  }

  struct Volume {
    float in;
    int raw;
  } volumes[] = {{1.5f, 65535}, {-0.1f, 0}, {0.5f, 32767}, {std::nanf(""), 0}};
  for (const Volume& v : volumes) {
    front.volumes.clear();
    EXPECT_EQ(audio.OutputDevice()->SetVolume(v.in), 1);
    ASSERT_EQ(front.volumes.size(), 2u);
    EXPECT_EQ(front.volumes[0], std::make_pair(std::u16string(u"Output"), v.raw));
    EXPECT_EQ(front.volumes[1], std::make_pair(std::u16string(u"spk"), v.raw));
  }
  EXPECT_FLOAT_EQ(audio.InputDevice()->Volume(), 1.0f);
  front.gain = -1;
  EXPECT_FLOAT_EQ(audio.InputDevice()->Volume(), 0.0f);
}

TEST_F(RecorderCore, StartDelayRunsOnTheTickClock) {
  ASSERT_NO_FATAL_FAILURE(StartDelayedAt1000());
  Clock::now = 2999;
  EXPECT_TRUE(Stays(eLivePrepare));
  Clock::now = 3000;
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  recorder->StopPublish();
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));

  // Across the wrap of the 32-bit counter the delay still holds.
  log.Clear();
  Clock::now = 0xFFFFFFFFu - 500u;
  ASSERT_EQ(recorder->StartPublish(1, 2), 1);
  EXPECT_TRUE(Stays(eLivePrepare));
  Clock::now = 1000;  // 1501 ms later
  EXPECT_TRUE(Stays(eLivePrepare));
  Clock::now = 1600;
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  recorder->StopPublish();

  // A negative delay counts as none.
  log.Clear();
  ASSERT_EQ(recorder->StartPublish(1, -5), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  recorder->StopPublish();
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

TEST_F(RecorderCore, StopDuringTheDelayEndsWith37) {
  ASSERT_NO_FATAL_FAILURE(StartDelayedAt1000());
  recorder->StopPublish();
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {3, 0}, {0, 37}}));
  EXPECT_EQ(encoder->IsRunning(), 0);
}

TEST_F(RecorderCore, EightBitCaptureFormatEndsWith38) {
  ImageSource();
  WAVEFORMATEX format = PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 8);
  ASSERT_EQ(audio->SetCaptureFormat(&format), 1);
  ASSERT_EQ(recorder->StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveIdle, 38));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {0, 38}}));
  EXPECT_EQ(encoder->IsRunning(), 0);
}

TEST_F(RecorderCore, DesktopAtHalfSizeAndThumbnail) {
  ASSERT_EQ(recorder->SetSource_Desktop(0, 0, nullptr, 1), 1);
  ASSERT_EQ(encoder->SetSize(-50, -50, 1), 1);
  const std::string file = temp.File("d.flv");
  ASSERT_EQ(encoder->SetSaveFile(U16(file).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(recorder->StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  struct Jpeg {
    static void Done(const void*, int count, void* user) { static_cast<std::atomic<int>*>(user)->store(count); }
  };
  std::atomic<int> jpegBytes{0};
  recorder->GetThumbnailData(600, 600, 1, &Jpeg::Done, &jpegBytes);
  ASSERT_TRUE(log.WaitForCode(eLiveStatistics));
  for (int i = 0; i < 500 && jpegBytes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  recorder->StopPublish();
  EXPECT_EQ(jpegBytes.load(), 2);
  EXPECT_EQ(g_thumbWidth.load(), 600);
  EXPECT_EQ(g_thumbHeight.load(), 337);
  const std::string video = sdktest::ProbeStream(file, "v:0");
  EXPECT_EQ(ProbeValue(video, "width"), "960");
  EXPECT_EQ(ProbeValue(video, "height"), "540");
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
  EXPECT_EQ(recorder->CloseSource(eSourceDesktop), 0);
}

// Grabs on a 30 fps grid, 1 ms after their slots are due; slot 5's began
// 30 ms late, still within its slot, and slot 9 got no grab. All come out of
// the capture at once, long after they were taken. Each picture is on its
// slot's frame, at its grab's own time; only slot 9 is reported lost.
TEST_F(RecorderCore, AGrabLateWithinItsSlotKeepsItsFrameAndItsTime) {
  const int64_t base = int64_t(os::MonotonicUs()) - 2000000;  // two seconds ago
  const auto due = [&](uint64_t slot) { return base + int64_t(slot - 1) * 1000000 / 30; };
  g_script.clear();
  for (uint64_t slot = 1; slot <= 12; ++slot) {
    if (slot == 9) continue;
    g_script.push_back({slot, due(slot) + (slot == 5 ? 30000 : 1000)});
  }
  g_scriptedScreen = true;
  ASSERT_EQ(recorder->SetSource_Desktop(0, 0, nullptr, 1), 1);
  ASSERT_EQ(encoder->SetFps(30.0f), 1);
  ASSERT_EQ(encoder->SetSize(64, 48, 1), 1);
  ASSERT_EQ(encoder->SetSaveFile(U16(temp.File("late.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(recorder->StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  g_scriptArmed = true;
  for (int i = 0; i < 500 && noting->pictures.size() < g_script.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  recorder->StopPublish();

  std::lock_guard<std::mutex> lock(noting->mutex);
  ASSERT_EQ(noting->pictures.size(), g_script.size());
  for (size_t i = 0; i < g_script.size(); ++i) {
    const ScriptedGrab& grab = g_script[i];
    SCOPED_TRACE(grab.slot);
    EXPECT_EQ(noting->pictures[i].first, int64_t(grab.slot) - 1);
    EXPECT_NEAR(noting->pictures[i].second, double(grab.grabUs - g_script[0].grabUs) / 1e6, 1e-6);
  }
  // Slot 9 is the one missing between the pictures; the frames due after
  // the last one until the stop never came either.
  const std::vector<unsigned> lost = log.Values(eLiveFrameDropped);
  ASSERT_GE(lost.size(), 2u);
  EXPECT_EQ(lost[0], 8u);
  for (size_t i = 1; i < lost.size(); ++i) EXPECT_EQ(lost[i], 11u + i);
}

// At the stop the capture is seconds behind its grabs (an encoder that
// cannot keep up): the pictures grabbed before the stop come one by one,
// slower than a frame each. Every one reaches the file, and each frame due
// from the first picture to the stop is in it or reported lost, once.
TEST_F(RecorderCore, AStopKeepsEveryPictureGrabbedBeforeItAndReportsTheFramesThatNeverCame) {
  const int64_t base = int64_t(os::MonotonicUs()) - 1000000;
  g_script.clear();
  for (uint64_t slot = 1; slot <= 24; ++slot)
    if (slot != 9) g_script.push_back({slot, base + int64_t(slot - 1) * 1000000 / 30 + 1000});
  g_scriptPaceMs = 120;
  g_scriptedScreen = true;
  ASSERT_EQ(recorder->SetSource_Desktop(0, 0, nullptr, 1), 1);
  ASSERT_EQ(encoder->SetFps(30.0f), 1);
  ASSERT_EQ(encoder->SetSize(64, 48, 1), 1);
  const std::string file = temp.File("behind.flv");
  ASSERT_EQ(encoder->SetSaveFile(U16(file).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(recorder->StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  g_scriptArmed = true;
  const int64_t stopUs = int64_t(os::MonotonicUs());
  recorder->StopPublish();

  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_packets", "-of", "csv=p=0", file},
             &out);
  EXPECT_EQ(std::atoi(out.c_str()), int(g_script.size()));
  std::lock_guard<std::mutex> lock(noting->mutex);
  ASSERT_EQ(noting->pictures.size(), g_script.size());
  const std::vector<unsigned> lost = log.Values(eLiveFrameDropped);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0], 8u);
  for (size_t i = 1; i < lost.size(); ++i) EXPECT_EQ(lost[i], 23u + i);
  const double due = double(stopUs - g_script[0].grabUs) * 30.0 / 1e6;
  EXPECT_NEAR(double(noting->pictures.size() + lost.size()), due, 1.5);
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 0}, {0, 0}}));
}

// An encoder slow to start (a busy machine) costs the recording none of the
// pictures grabbed after its start call: they wait while it starts and go
// in from the first, each on its own frame at its own time. The first eight
// are copied out, so that their callbacks return and the capture has its
// buffers back; the rest wait in the callback until the copies are pushed,
// which the pictures grabbed meanwhile join instead of waiting for the push
// (slow here). One grabbed before the call is not the recording's. The
// first come before the run's thread has begun (a busy machine).
TEST_F(RecorderCore, PicturesGrabbedWhileTheEncoderStartsAreKept) {
  g_scriptedScreen = true;
  ASSERT_EQ(recorder->SetSource_Desktop(0, 0, nullptr, 1), 1);
  ASSERT_EQ(encoder->SetFps(30.0f), 1);
  ASSERT_EQ(encoder->SetSize(64, 48, 1), 1);
  ASSERT_EQ(encoder->SetSaveFile(U16(temp.File("start.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  noting->startDelayMs = 300;
  noting->pushDelayMs = 50;
  const int64_t startUs = int64_t(os::MonotonicUs());
  g_script.clear();
  g_script.push_back({1, startUs - 20000});
  for (uint64_t slot = 2; slot <= 12; ++slot)
    g_script.push_back({slot, startUs + 1000 + int64_t(slot - 2) * 1000000 / 30});
  std::atomic<int> returnedWhenLive{-1};
  log.SetHook([&](int code, unsigned) {
    if (code == eLiveLiveing) returnedWhenLive = g_scriptReturned.load();
    if (code != eLivePrepare) return;
    // Still inside the start call: the thread that records is not started.
    g_scriptArmed = true;
    for (int i = 0; i < 500 && g_scriptReturned.load() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ASSERT_EQ(recorder->StartPublish(1, 0), 1);
  EXPECT_GE(g_scriptReturned.load(), 3);
  for (int i = 0; i < 500 && noting->pictures.size() < g_script.size() - 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  recorder->StopPublish();
  log.SetHook(nullptr);

  // The one before the start and the eight copied had returned; the others
  // returned while the first copies were pushed.
  EXPECT_GE(returnedWhenLive.load(), 9);
  std::lock_guard<std::mutex> lock(noting->mutex);
  ASSERT_EQ(noting->pictures.size(), g_script.size() - 1);
  EXPECT_EQ(noting->returnedAtPush[7], int(g_script.size()));
  for (size_t i = 0; i < noting->pictures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(noting->pictures[i].first, int64_t(i));
    EXPECT_NEAR(noting->pictures[i].second, double(g_script[i + 1].grabUs - g_script[1].grabUs) / 1e6, 1e-6);
  }
  // None lost among them (the frames due after the last until the stop,
  // which this capture never grabs, are).
  for (const unsigned id : log.Values(eLiveFrameDropped)) EXPECT_GE(id, unsigned(noting->pictures.size()));
}

TEST_F(RecorderCore, GameEndStopsTheRunWith44) {
  ASSERT_EQ(recorder->SetSource_Game(4242), 1);
  EXPECT_EQ(recorder->SetSource_Game(77), 0);  // not capturable
  ASSERT_EQ(encoder->SetSize(0, 0, 1), 1);
  ASSERT_EQ(encoder->SetSaveFile(U16(temp.File("g.flv")).c_str(), nullptr, nullptr, 0, nullptr), 1);
  ASSERT_EQ(recorder->StartPublish(1, 0), 1);
  ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
  EXPECT_EQ(encoder->GetWidth(), 640);
  // The game's end comes on the capture library's thread.
  std::thread game([] {
    g_plexa.onEvent(4242, 0, g_plexa.user);
    g_plexa.onState(4242, 3, g_plexa.user);
    g_plexa.onState(4242, 0, g_plexa.user);
  });
  game.join();
  ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
  EXPECT_EQ(log.RunStatuses(), (Statuses{{1, 0}, {2, 0}, {3, 44}, {0, 0}}));
  EXPECT_EQ(log.Count(eLiveGameEvent), 1);
}

TEST_F(RecorderCore, EncoderEventsBecomeCodesAndRecordFields) {
  RecLiveStatus* status = recorder->GetStatus();
  int32_t value = 7;
  CRecorder::OnEncoderEvent(eEncRtmpLost, 4, &value, recorder.get());
  EXPECT_EQ(status->rtmp[1].lostError, 7);
  value = 3;
  CRecorder::OnEncoderEvent(eEncRtmpReconnecting, 4, &value, recorder.get());
  EXPECT_EQ(status->rtmp[1].attempt, 3);
  int attemptSeen = -1;
  log.SetHook([&](int code, unsigned) {
    if (code == eLiveRtmpReconnected) attemptSeen = status->rtmp[1].attempt;
  });
  CRecorder::OnEncoderEvent(eEncRtmpReconnected, 4, nullptr, recorder.get());
  log.SetHook(nullptr);
  EXPECT_EQ(attemptSeen, 3);
  EXPECT_EQ(status->rtmp[1].attempt, 0);
  int32_t pair[2] = {10054, 30000};
  CRecorder::OnEncoderEvent(eEncRtmpReconnectFailed, 6, pair, recorder.get());
  EXPECT_EQ(status->rtmp[3].reconnectError, 10054);
  EXPECT_EQ(status->rtmp[3].nextAttemptMs, 30000);
  RtmpSendStats send{1, 2, 3000, 4000};
  CRecorder::OnEncoderEvent(eEncRtmpStats, 3, &send, recorder.get());
  CRecorder::OnEncoderEvent(eEncRtmpStats, 3, nullptr, recorder.get());
  EXPECT_EQ(status->rtmp[0].sendStats.sendRateBps, 3000);
  uint8_t notify[24] = {9};
  CRecorder::OnEncoderEvent(eEncRtmpNotify, 5, notify, recorder.get());
  EXPECT_EQ(status->rtmp[2].notify[0], 9);
  CRecorder::OnEncoderEvent(eEncFrameDropped, 77, nullptr, recorder.get());
  // Indices outside the RTMP outputs and unknown events change nothing.
  CRecorder::OnEncoderEvent(eEncRtmpLost, 9, &value, recorder.get());
  CRecorder::OnEncoderEvent(12, 0, nullptr, recorder.get());
  CRecorder::OnEncoderEvent(13, 0, nullptr, recorder.get());
  // Stops while idle say nothing.
  CRecorder::OnEncoderEvent(eEncStopped, 0, nullptr, recorder.get());
  recorder->SetStatus(eLiveIdle, 0);
  EXPECT_EQ(log.RunStatuses(), Statuses{});
  const char16_t* url = u"x";
  CRecorder::OnEncoderEvent(eEncQueryCloudUrl, 3, &url, recorder.get());
  EXPECT_EQ(url, nullptr);  // the client without a key gives none
  sdktest::Statuses codes;
  EXPECT_EQ(log.Count(eLiveRtmpLost), 1);
  EXPECT_EQ(log.Count(eLiveRtmpReconnecting), 1);
  EXPECT_EQ(log.Count(eLiveRtmpReconnected), 1);
  EXPECT_EQ(log.Count(eLiveRtmpReconnectFailed), 1);
  EXPECT_EQ(log.Count(eLiveRtmpStats), 1);
  EXPECT_EQ(log.Count(eLiveRtmpNotify), 1);
  EXPECT_EQ(log.Count(eLiveFrameDropped), 1);
  EXPECT_TRUE(log.WaitFor(eLiveRtmpLost, 1, 1));
  EXPECT_TRUE(log.WaitFor(eLiveRtmpReconnectFailed, 3, 1));
  EXPECT_TRUE(log.WaitFor(eLiveFrameDropped, 77, 1));
}

TEST_F(RecorderCore, ConcurrentStopsGiveOneStoppingCallback) {
  ImageSource();
  for (int round = 0; round < 3; ++round) {
    log.Clear();
    ASSERT_EQ(recorder->StartPublish(1, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { recorder->StopPublish(); });
    for (auto& t : stoppers) t.join();
    ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
    EXPECT_EQ(log.Count(eLiveStopping), 1);
  }
}

// The file's sound track starts with the file: a first sound that comes
// after the picture (a device that opened late) has silence before it, and
// one that came before the picture is cut to it; each chunk's stamp is its
// place (less the AAC priming).
TEST(AudioTimelineStart, TheTrackStartsWithTheFile) {
  struct Push {
    int ms;
    int frames;
    bool silent;
  };
  class PushLog final : public ForwardingEncoder {
   public:
    PushLog() : ForwardingEncoder(nullptr) {}
    int PushAudio(int ms, int frames, const void* pcm) override {
      const auto* s = static_cast<const int16_t*>(pcm);
      pushes.push_back({ms, frames, std::all_of(s, s + 2 * frames, [](int16_t v) { return v == 0; })});
      return 1;
    }
    std::vector<Push> pushes;
  };
  constexpr int64_t kPictureUs = 10000000;
  const struct {
    const char* name;
    int64_t soundFromUs;  // the first chunk's capture time
    bool leadingSilence;
  } cases[] = {
      {"sound half a second late", kPictureUs + 500000, true},
      {"sound from before the picture", kPictureUs - 300000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushLog log;
    AudioTimeline timeline(&log);
    const WAVEFORMATEX format = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    timeline.Reset(&format);
    timeline.Open(kPictureUs - 50000);
    EXPECT_EQ(timeline.StartAt(kPictureUs, kPictureUs), kPictureUs);
    std::vector<int16_t> tone(2 * 9600, 1000);  // 200 ms
    for (int i = 0; i < 5; ++i) {
      timeline.OnCaptureTime(c.soundFromUs + i * 200000);
      timeline.OnData(9600, tone.data());
    }
    ASSERT_FALSE(log.pushes.empty());
    // The file's first sound (past the codec's priming) is the picture's.
    EXPECT_EQ(log.pushes.front().ms, 0);
    EXPECT_EQ(log.pushes.front().silent, c.leadingSilence);
    // Each push continues the one before it.
    for (size_t i = 1; i < log.pushes.size(); ++i)
      EXPECT_NEAR(log.pushes[i].ms, log.pushes[i - 1].ms + log.pushes[i - 1].frames * 1000.0 / 48000, 1.0) << i;
  }
}
