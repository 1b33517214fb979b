// The encoder object's refusals, last-error codes, queue and stop paths,
// with a controllable video encoder where timing matters.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "encoder/ferrox_fixture.h"
#include "encoder/flv_walker.h"
#include "encoder/rtmp_container.h"
#include "platform/os/tick.h"

namespace {

using namespace std::chrono_literals;

// Holds every frame until released; fails it when told.
class GateEncoder : public IVideoEncoder {
 public:
  // The sink is ignored: this encoder delivers no packets, so a test sees only the frame count and
  // the result of Encode.
  bool Open(IEncodedVideoSink*) override {
    m_open = true;
    return true;
  }
  // Announces that a frame has arrived, then blocks the calling thread until Release. The
  // 10-second limit keeps a failed test from hanging. m_released is never reset, so later frames
  // pass straight through, and a failing frame is counted too.
  bool Encode(const EncoderFrame*) override {
    std::unique_lock hold(m_lock);
    m_waiting = true;
    m_cond.notify_all();
    m_cond.wait_for(hold, 10s, [&] { return m_released; });
    ++m_encoded;
    if (m_fail) {
      // The last error belongs to the thread, so it is set here, on the thread that called Encode.
      // The same number is expected back in the eEncEncodeError event.
      SetLastError(1234);
      return false;
    }
    return true;
  }
  void Close() override { m_open = false; }
  bool IsOpen() const override { return m_open; }
  bool WritesAnnexB() const override { return true; }
  bool Probe(int*, int*, int*) override { return true; }

  // Opens the gate for good. With fail set, the held frame and those after it are refused.
  void Release(bool fail = false) {
    std::lock_guard hold(m_lock);
    m_fail = fail;
    m_released = true;
    m_cond.notify_all();
  }
  // Returns false if no frame arrives within 5 seconds. The flag stays set, so this tells only of
  // the first frame.
  bool WaitUntilEncoding() {
    std::unique_lock hold(m_lock);
    return m_cond.wait_for(hold, 5s, [&] { return m_waiting; });
  }
  int Encoded() {
    std::lock_guard hold(m_lock);
    return m_encoded;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_open = false, m_released = false, m_fail = false, m_waiting = false;
  int m_encoded = 0;
};

// Gives each test a stopped encoder set to 64x48 I420, an FLV file in its own folder, an event log
// as callback and one frame that fits these settings. The tests start and stop the run themselves.
class FerroxErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    FerroxEnvironment::TempRoot();
    m_f.SetSize(64, 48, eFmtI420);
    m_f.SetCallback(&EventLog::Callback, &m_events);
    SetFlv(m_folder.File("out.flv"));
    MakeI420Frame(m_pixels, 64, 48, 0);
  }
  void SetFlv(const std::string& path) {
    std::u16string p = U16(path);
    ASSERT_EQ(m_f.SetSaveFile(p.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
  }
  // Stride 0 means packed rows. The caller chooses the id, which has to rise from one accepted
  // frame to the next.
  int Push(int64_t id) { return m_f.PushVideoFrame(id, -1.0, eFmtI420, 0, m_pixels.data(), 64, 48); }
  // A file run whose encoder holds frame 0 while frames 1 to 10 queue up.
  void FillBehind(GateEncoder& gate) {
    // The gate has to be installed before Start, and frame 0 has to be inside Encode before the
    // others are pushed; otherwise it could still be in the queue and the count of ten would be
    // off. An ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(m_f.InstallEncoder(0, &gate));
    ASSERT_EQ(m_f.Start(1), 1);
    ASSERT_EQ(Push(0), 1);
    ASSERT_TRUE(gate.WaitUntilEncoding());
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(Push(i), 1);
  }

  // Declared before m_f, so the folder is destroyed after the encoder object that writes into it.
  TempFolder m_folder;
  CFerrox m_f;
  EventLog m_events;
  std::vector<uint8_t> m_pixels;
};

std::atomic<uint32_t> g_fakeTick{1000};
std::atomic<uint32_t> g_tickStep{0};
// Only the thread that set the step moves the clock on by reading it: the
// encoder's own threads read it too, at times a busy machine decides.
std::atomic<std::thread::id> g_tickStepper{};
// fetch_add returns the value before the step, so the first reading after a reset is the exact
// start value. Until a test names a stepping thread, the default id matches no running thread and
// the clock stands still.
uint32_t FakeTick(void*) {
  return std::this_thread::get_id() == g_tickStepper.load() ? g_fakeTick.fetch_add(g_tickStep.load())
                                                            : g_fakeTick.load();
}

// Reconnect attempts that take a set time and fail until told otherwise.
struct FakeRtmp {
  // The attempt's duration is added to the fake clock, so no real time passes. With succeedAt at 2
  // the first call fails and the second succeeds.
  bool Reconnect() {
    g_fakeTick += attemptMs;
    if (++attempts < succeedAt) {
      SetLastError(WSAECONNREFUSED);
      return false;
    }
    return true;
  }
  uint32_t attemptMs = 2000;
  int attempts = 0;
  int succeedAt = 2;
};

struct ReconnectLog {
  std::vector<std::vector<int>> events;  // event, index, then the values
  // Reads as many integers from data as the event carries: one for lost, reconnecting and
  // reconnected, two for a failed attempt (error, then wait in ms). For other events data is left
  // untouched.
  static void Callback(int event, int index, void* data, void* user) {
    auto* self = static_cast<ReconnectLog*>(user);
    std::vector<int> e = {event, index};
    if (event == eEncRtmpReconnecting || event == eEncRtmpReconnected || event == eEncRtmpLost)
      e.push_back(*static_cast<int*>(data));
    if (event == eEncRtmpReconnectFailed) {
      e.push_back(static_cast<int*>(data)[0]);
      e.push_back(static_cast<int*>(data)[1]);
    }
    self->events.push_back(e);
  }
};

}  // namespace

TEST_F(FerroxErrors, StartRefusalsAndTheirCodes) {
  struct Case {
    const char* what;
    // Bit n asks for the output with index n, so 1u is the FLV file.
    uint32_t mask;
    std::function<void(CFerrox&)> setup;
    uint32_t error;
  } cases[] = {
      {"empty mask", 0, nullptr, ERROR_INVALID_PARAMETER},
      {"only bit 9", 0x200, nullptr, ERROR_INVALID_PARAMETER},
      {"cloud output without URL", 1u << eOutCloudRtmp, nullptr, ERROR_INVALID_NAME},
      {"MP4 file that cannot be created", 1u | 1u << eOutMp4File,
       [](CFerrox& f) { f.SetSaveFile(u"/proc/x.mp4", nullptr, nullptr, eOutMp4File, nullptr); },
       ERROR_FILE_NOT_FOUND},
      {"folder that cannot be made", 1u, [](CFerrox& f) { f.SetSaveFile(u"/dev/null/x.flv", nullptr, nullptr, 0, nullptr); },
       ERROR_PATH_NOT_FOUND},
      {"format x264 refuses", 1u, [](CFerrox& f) { f.SetSize(64, 48, eFmtYUY2); }, ERROR_DLL_INIT_FAILED},
      {"sample rate AAC refuses", 1u, [](CFerrox& f) { f.SetAudioParam(2, 12345, 0, 0, 128); },
       ERROR_DLL_INIT_FAILED},
      {"unknown encoder kind", 1u,
       [](CFerrox& f) { f.GetVideoParams()->encoderKind = 2; }, ERROR_DLL_INIT_FAILED},
  };
  for (const Case& c : cases) {
    CFerrox f;
    f.SetSize(64, 48, eFmtI420);
    std::u16string p = U16(m_folder.File("refused.flv"));
    f.SetSaveFile(p.c_str(), nullptr, nullptr, eOutFlvFile, nullptr);
    // Runs after the valid settings above, so each case spoils just one thing. A null setup leaves
    // them as they are and lets the mask cause the refusal.
    if (c.setup) c.setup(f);
    // Cleared so that a code left by an earlier case cannot pass for this one.
    SetLastError(0);
    EXPECT_EQ(f.Start(c.mask), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(f.IsRunning(), 0) << c.what;
    EXPECT_EQ(f.PushVideoFrame(0, -1, eFmtI420, 0, m_pixels.data(), 64, 48), 0) << c.what;
    f.Stop();
  }
}

TEST_F(FerroxErrors, BusyWhileRunningAndSettersRefused) {
  ASSERT_EQ(m_f.Start(1), 1) << GetLastError();
  SetLastError(0);
  EXPECT_EQ(m_f.Start(1), 0);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_EQ(m_f.IsRunning(), 1);
  EXPECT_EQ(m_f.SetSize(320, 240, 0), 0);
  EXPECT_EQ(m_f.SetFps(30), 0);
  EXPECT_EQ(m_f.SetBitrate(0, 500, 0, 0), 0);
  EXPECT_EQ(m_f.SetFrameParams(10, 0, 0, 0), 0);
  EXPECT_EQ(m_f.SetAudioParam(2, 44100, 0, 0, 64), 0);
  EXPECT_EQ(m_f.SetSaveFile(u"/tmp/y.flv", nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(m_f.SetProfile(0, 3), 0);
  EXPECT_EQ(m_f.SetPreset(0, 3), 0);
  // The overlay is the one setting here that may change during a run.
  EXPECT_EQ(m_f.SetOverlay(nullptr), 1);
  // The unary plus turns the field into a plain value, as EXPECT_EQ takes its arguments by
  // reference. The width is still 64, so the refused SetSize changed nothing.
  EXPECT_EQ(+m_f.GetVideoParams()->encWidth, 64);
  // Start changed these for the run, and they stay.
  EXPECT_EQ(+m_f.GetVideoParams()->gopMax, 100);
  EXPECT_EQ(+m_f.GetVideoParams()->lowLatency, 0);
  m_f.Stop();
  EXPECT_EQ(m_events.Count(eEncStopped), 1);
  // Stopping again is allowed and raises no second event.
  m_f.Stop();
  EXPECT_EQ(m_events.Count(eEncStopped), 1);
}

TEST_F(FerroxErrors, FrameArgumentsAndIds) {
  // The fake clock is in place before Start, so the run's start time comes from it too. It moves
  // only when the test adds to it.
  os::SetTickSource(&FakeTick, nullptr);
  g_fakeTick = 5000;
  ASSERT_EQ(m_f.Start(1), 1);
  SetLastError(0);
  EXPECT_EQ(m_f.PushVideoFrame(0, -1, 17, 0, m_pixels.data(), 64, 48), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m_f.PushVideoFrame(0, -1, eFmtI420, 0, nullptr, 64, 48), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m_f.PushVideoFrame(0, -1, eFmtI420, 0, m_pixels.data(), -64, 48), 0);
  // Stamped from the run's clock: two frames in one 40-ms step get one id.
  EXPECT_EQ(m_f.PushVideoFrame(-1, -1.0, eFmtI420, 0, m_pixels.data(), 64, 48), 1);
  SetLastError(0);
  EXPECT_EQ(m_f.PushVideoFrame(-1, -1.0, eFmtI420, 0, m_pixels.data(), 64, 48), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_TIME);
  // One frame lasts 40 ms at 25 fps, so this step yields the next id.
  g_fakeTick += 40;
  EXPECT_EQ(m_f.PushVideoFrame(-1, -1.0, eFmtI420, 0, m_pixels.data(), 64, 48), 1);
  // Ids may jump ahead but never repeat or go back: 100 is taken once, then 100 and 99 are refused
  // and 101 is accepted.
  EXPECT_EQ(Push(100), 1);
  EXPECT_EQ(Push(100), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_TIME);
  EXPECT_EQ(Push(99), 0);
  EXPECT_EQ(Push(101), 1);
  m_f.Stop();
  // The tick source is shared by the whole process, so the real one is put back for the tests that
  // follow.
  os::SetTickSource(nullptr, nullptr);
}

// Strides that would make the copy or the converter read outside the
// caller's buffer are refused before the frame is stamped; each buffer here
// is exactly as large as its picture, so a read past it shows under the
// address sanitizer.
TEST_F(FerroxErrors, FrameStridesOutsideTheBufferAreRefused) {
  ASSERT_EQ(m_f.Start(1), 1);
  struct Case {
    const char* what;
    int format, stride, width, height;
    // Packed sizes are width times bytes per pixel: 64 * 4 = 256 for BGRA, 64 * 2 = 128 for YUY2.
    // UYVY at width 41 has 82 bytes a row, so its last pixel holds only half of a 4-byte pair, and
    // reading the whole pair on the last row would leave the buffer.
    size_t bytes;  // of the caller's buffer
    int result;
  } cases[] = {
      {"BGRA, negative stride", eFmtBGRA, -256, 64, 48, 256 * 48, 0},
      {"BGRA, stride shorter than a row", eFmtBGRA, 200, 64, 48, 256 * 48, 0},
      {"BGRA at another size, stride shorter than a row", eFmtBGRA, 100, 40, 30, 160 * 30, 0},
      {"I420 at the requested size, negative stride", eFmtI420, -64, 64, 48, 64 * 48 * 3 / 2, 0},
      {"I420 at the requested size, stride shorter than a row", eFmtI420, 32, 64, 48, 64 * 48 * 3 / 2, 0},
      {"YUY2, stride shorter than a row", eFmtYUY2, 100, 64, 48, 128 * 48, 0},
      {"YUY2, packed", eFmtYUY2, 0, 64, 48, 128 * 48, 1},
      {"UYVY of odd width, packed", eFmtUYVY, 0, 41, 30, 82 * 30, 1},
      {"BGR at another size, packed", eFmtBGR24, 0, 40, 30, 120 * 30, 1},
      {"BGRA, packed", eFmtBGRA, 0, 64, 48, 256 * 48, 1},
      {"BGRA, wider stride", eFmtBGRA, 300, 64, 48, 300 * 48, 1},
      {"I420 at the requested size, packed", eFmtI420, 0, 64, 48, 64 * 48 * 3 / 2, 1},
  };
  // Had a refused frame used up its id, the next accepted case would fail, because the same id is
  // offered again.
  int64_t id = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> pixels(c.bytes, 0x80);
    SetLastError(0);
    EXPECT_EQ(m_f.PushVideoFrame(id, -1.0, c.format, c.stride, pixels.data(), c.width, c.height), c.result)
        << c.what;
    if (c.result == 0) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    } else {
      ++id;  // a refused frame took no id
    }
  }
  m_f.Stop();
  EXPECT_TRUE(m_events.outputErrors.empty());
}

TEST_F(FerroxErrors, OverlaySizesAndStridesAreChecked) {
  // Two packed rows of 4096 BGRA pixels, enough for every picture below, the 1 x 4097 one
  // included.
  std::vector<uint8_t> bgra(size_t(4096) * 4 * 2, 0xFF);
  struct Case {
    const char* what;
    // The two extreme areas catch a width computed in 32 bits. 2147483647 - (-2147483648) is
    // 4294967295, which would wrap to -1 and be refused; the reverse, -4294967295, would wrap to 1
    // and be accepted.
    OverlayPicture picture;
    int result;
  } cases[] = {
      {"stride shorter than a row", {100, 10, 396, {0, 0, 50, 20}, bgra.data()}, 0},
      {"wider than 4096", {4097, 1, 0, {0, 0, 50, 20}, bgra.data()}, 0},
      {"taller than 4096", {1, 4097, 0, {0, 0, 50, 20}, bgra.data()}, 0},
      {"area whose width overflows 32 bits", {2, 2, 0, {-2147483647 - 1, 0, 2147483647, 20}, bgra.data()}, 1},
      {"area whose right is before its left in 64 bits", {2, 2, 0, {2147483647, 0, -2147483647 - 1, 20}, bgra.data()}, 0},
      {"4096 wide, packed", {4096, 2, 0, {0, 0, 32, 16}, bgra.data()}, 1},
      {"stride 0 or less is packed", {4096, 2, -1, {0, 0, 32, 16}, bgra.data()}, 1},
      {"stride of a row", {100, 10, 400, {0, 0, 50, 20}, bgra.data()}, 1},
  };
  ASSERT_EQ(m_f.Start(1), 1);
  int64_t id = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(m_f.SetOverlay(&c.picture), c.result) << c.what;
    // The frame path reads the overlay as it was set.
    EXPECT_EQ(Push(id++), 1) << c.what;
    // Cleared after each case, so the next one starts without an overlay.
    EXPECT_EQ(m_f.SetOverlay(nullptr), 1);
  }
  m_f.Stop();
}

TEST_F(FerroxErrors, FileRunHoldsTheProducerAtTenPendingFrames) {
  GateEncoder gate;
  ASSERT_NO_FATAL_FAILURE(FillBehind(gate));
  // Frame 0 is already in the encoder and no longer counts as pending.
  EXPECT_EQ(m_f.PendingFrames(), 10);
  auto blocked = std::async(std::launch::async, [&] { return Push(11); });
  // A timeout is the wanted result: Push has to block while ten frames wait, neither failing nor
  // dropping one.
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(m_f.PendingFrames(), 10);
  gate.Release();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 1);
  m_f.Stop();
  // Stop still encodes what was queued.
  EXPECT_EQ(gate.Encoded(), 12);
  EXPECT_EQ(m_events.Count(eEncFrameDropped), 0);
  // The gate lives on this test's stack while m_f belongs to the fixture and outlives it, so the
  // pointer has to be taken out first.
  m_f.InstallEncoder(0, nullptr);
}

TEST_F(FerroxErrors, EncoderFailureStopsTheRunAndReleasesAWaitingProducer) {
  GateEncoder gate;
  ASSERT_NO_FATAL_FAILURE(FillBehind(gate));
  auto blocked = std::async(std::launch::async, [&] { return Push(11); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  gate.Release(true);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);
  // The run ends without a call to Stop, so the test polls for the event, for about 5 seconds at
  // most.
  for (int i = 0; i < 500 && m_events.Count(eEncStopped) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m_f.IsRunning(), 0);
  m_f.Stop();
  std::lock_guard hold(m_events.lock);
  // Exactly two events, so the explicit Stop after the failure added no second eEncStopped.
  ASSERT_EQ(m_events.events.size(), 2u);
  EXPECT_EQ(m_events.events[0], std::make_pair(int(eEncEncodeError), 1234));
  EXPECT_EQ(m_events.events[1].first, int(eEncStopped));
  m_f.InstallEncoder(0, nullptr);
}

TEST_F(FerroxErrors, ConcurrentStopsTearDownOnceWhileAudioKeepsComing) {
  m_f.SetAudioParam(2, 44100, 0, 0, 64);
  ASSERT_EQ(m_f.Start(1), 1);
  std::atomic<bool> go{true};
  // Each block is 441 samples at 44100 Hz, which is 10 ms and matches the timestamp step.
  std::thread audio([&] {
    auto pcm = MakeSine(0, 2, 44100, 441, 0, 0.25);
    for (int ts = 0; go; ts += 10) m_f.PushAudio(ts, 441, pcm.data());
  });
  for (int i = 0; i < 5; ++i) Push(i);
  std::this_thread::sleep_for(50ms);
  std::thread a([&] { m_f.Stop(); });
  std::thread b([&] { m_f.Stop(); });
  a.join();
  b.join();
  // Cleared only after both Stop calls have returned, so audio is pushed throughout the teardown.
  go = false;
  audio.join();
  EXPECT_EQ(m_events.Count(eEncStopped), 1);
  EXPECT_EQ(m_f.PushAudio(0, 441, m_pixels.data()), 0);
}

TEST_F(FerroxErrors, DiskFullRaisesOutputError112AndTheRunGoesOn) {
  // On Linux every write to this device fails with a full-disk error, while opening it succeeds.
  SetFlv("/dev/full");
  m_f.SetAudioParam(2, 44100, 0, 0, 64);
  ASSERT_EQ(m_f.Start(1), 1) << GetLastError();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Push(i), 1);
  auto pcm = MakeSine(0, 2, 44100, 4410, 0, 0.25);
  EXPECT_EQ(m_f.PushAudio(0, 4410, pcm.data()), 1);
  m_f.Stop();
  std::lock_guard hold(m_events.lock);
  ASSERT_FALSE(m_events.outputErrors.empty());
  for (int e : m_events.outputErrors) EXPECT_EQ(e, int(ERROR_DISK_FULL));
  for (auto& e : m_events.events) {
    if (e.first == eEncOutputError) {
      // For an output error the pair holds 0 and the code goes to outputErrors, unlike
      // eEncEncodeError, whose code is in the pair itself.
      EXPECT_EQ(e.second, 0);
    }
  }
  EXPECT_EQ(m_events.events.back().first, int(eEncStopped));
}

TEST_F(FerroxErrors, PushAudioKeepsPartialFramesForTheNextCall) {
  m_f.SetAudioParam(2, 44100, 0, 0, 128);
  ASSERT_EQ(m_f.Start(1), 1);
  // Counted over both channels: 1024 samples of an AAC frame times 2.
  EXPECT_EQ(+m_f.GetAudioParams()->frameSamples, 2048);
  auto pcm = MakeSine(0, 2, 44100, 1500, 0, 0.25);
  EXPECT_EQ(m_f.PushAudio(0, 1500, pcm.data()), 1);
  // 1500 samples on 2 channels are 3000 values; one frame takes 2048 and 952 wait for the next
  // call.
  EXPECT_EQ(m_f.AacPendingSamples(), 3000u - 2048u);
  // An empty block is accepted even with a null pointer, but a negative count is refused.
  EXPECT_EQ(m_f.PushAudio(34, 0, nullptr), 1);
  EXPECT_EQ(m_f.PushAudio(34, -1, pcm.data()), 0);
  m_f.Stop();
  EXPECT_EQ(m_f.PushAudio(0, 1500, pcm.data()), 0);
}

TEST_F(FerroxErrors, LogRotatesAndNeverHoldsAStreamKey) {
  std::string logFolder = FerroxEnvironment::TempRoot() + "/Ferrox/log";
  std::filesystem::create_directories(logFolder);
  for (const auto& e : std::filesystem::directory_iterator(logFolder)) std::filesystem::remove(e.path());
  for (int day = 1; day <= 6; ++day)
    std::ofstream(logFolder + "/2020-01-0" + std::to_string(day) + " 000000.log") << "";
  // The refused Start is enough: when it returns, the new log exists and the old ones are down to
  // four, which makes five files.
  EXPECT_EQ(m_f.Start(0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logFolder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "2020-01-03 000000.log");
  // Names begin with the date, so the log just created sorts after those of 2020.
  std::string current = logFolder + "/" + names.back();

  EXPECT_EQ(m_f.SetSaveFile(u"http://push.example.com/live/SECRETKEY1", nullptr, nullptr, 5, nullptr), 0);
  // Output 3 is given a name, and the URL comes from the callback's answer. That URL is refused as
  // well, and its key and token must stay out of the log.
  m_events.cloudAnswer = u"ftp://push.example.com/live/SECRETKEY2?token=SECRET3";
  EXPECT_EQ(m_f.SetSaveFile(u"user-9", nullptr, nullptr, 3, nullptr), 0);
  std::vector<uint8_t> bytes = ReadFileBytes(current);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  std::string text;
  // After the FF FE mark the log is UTF-16, low byte first. Keeping the low bytes is enough to
  // search for ASCII text.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(char(bytes[i]));
  EXPECT_NE(text.find("Rtmp Url Error (http://push.example.com/live)"), std::string::npos) << text;
  EXPECT_NE(text.find("ftp://push.example.com/live"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(FerroxErrors, StatisticsEverySecondAlsoWhenIdle) {
  ASSERT_EQ(m_f.Start(1), 1);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Push(i), 1);
    // Waits for absolute times, so delays do not add up: 30 frames take about 1.2 seconds, long
    // enough for one report while frames still arrive.
    std::this_thread::sleep_until(start + (i + 1) * 40ms);
  }
  std::this_thread::sleep_for(2300ms);
  m_f.Stop();
  std::lock_guard hold(m_events.lock);
  ASSERT_GE(m_events.stats.size(), 2u);
  const EncoderStats& last = m_events.stats.back();
  EXPECT_EQ(last.framesEncoded, 30);
  EXPECT_EQ(last.lastFrameId, 29);
  EXPECT_LT(last.encodeFps, 5.0f);  // idle: the rate falls
  EXPECT_GT(last.meanInputFps, 0.0f);
  EXPECT_GT(m_events.stats.front().encodeFps, 10.0f);
}

TEST_F(FerroxErrors, RtmpLossRunsTheReconnectLoop) {
  struct Case {
    // The wait is what is left of the reconnect period. The start reads 100000 and moves the clock
    // to 100500; an attempt of 2000 ms brings it to 102500, so 2500 ms are gone and 27500 is what
    // remains of 30000. An attempt of 31000 ms overruns the period, so the wait is 0.
    uint32_t attemptMs;
    int wait;
  } cases[] = {{2000, 27500}, {31000, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(m_f.Start(1), 1);
    ReconnectLog log;
    m_f.SetCallback(&ReconnectLog::Callback, &log);
    FakeRtmp rtmp;
    rtmp.attemptMs = c.attemptMs;
    OutputSlot slot;
    slot.index = eOutRtmp2;
    g_fakeTick = 100000;
    g_tickStep = 500;  // every reading of the clock moves it on
    // The loop below runs on this thread, so its readings alone advance the clock.
    g_tickStepper = std::this_thread::get_id();
    os::SetTickSource(&FakeTick, nullptr);
    // The output's own loop, its steps reported through the encoder.
    RunRtmpReconnectLoop(
        int32_t(WSAECONNRESET), CRtmpContainer::kReconnectPeriodMs, [&] { return rtmp.Reconnect(); },
        [] { return false; }, [&](int32_t kind, void* data) { m_f.OnRtmpEvent(kind, data, &slot); });
    os::SetTickSource(nullptr, nullptr);
    g_tickStep = 0;
    m_f.Stop();
    const std::vector<std::vector<int>> expected = {
        {eEncRtmpLost, 5, int(WSAECONNRESET)},
        {eEncRtmpReconnecting, 5, 1},
        // Clock read at the start, then after an attempt of attemptMs.
        {eEncRtmpReconnectFailed, 5, int(WSAECONNREFUSED), c.wait},
        {eEncRtmpReconnecting, 5, 2},
        {eEncRtmpReconnected, 5, 2},
    };
    // Later events such as the one from Stop may follow, so only the first five are compared. The
    // size check keeps begin() + 5 within the vector.
    ASSERT_GE(log.events.size(), expected.size());
    EXPECT_EQ(std::vector<std::vector<int>>(log.events.begin(), log.events.begin() + 5), expected) << c.attemptMs;
    // The local log is destroyed at the end of this pass, so the callback has to point back to the
    // fixture's.
    m_f.SetCallback(&EventLog::Callback, &m_events);
  }
}
