// The mixer under a capture clock moved by hand: the timeline, each stream's sound at
// its capture time, the wait for late streams and its bound, gains, the
// level meter, the stop, and no allocation while mixing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "audio/front/audio_format.h"
#include "audio/front/caudio_resample.h"
#include "audio/front/mix_stream.h"
#include "allocation_counter.h"
#include "platform/os/tick.h"
#include "wave_format.h"

// Allocations made inside the test's own callback, left out of the count.
namespace {
thread_local uint64_t t_excluded = 0;
}

namespace {

// The capture clock by hand, in ms from an arbitrary start.
std::atomic<uint32_t> g_now{0};
uint64_t FakeClock(void*) { return 1000000000u + uint64_t(g_now.load()) * 1000u; }

// The n-th frame of a counting stream: exact in a float, and below full
// scale (the output stage's limiter leaves it as it is).
float Count(float n) { return n / 16384.0f; }

struct Chunk {
  unsigned long timestamp, frames, bytes;
  std::vector<uint8_t> data;
  uint64_t allocationsBefore;  // allocations on the mixing thread up to this event
  int64_t captureUs;           // announced just before it; 0 = none
};

class MixerTest : public ::testing::Test {
 public:
  // Output and streams at 1000 frames a second, one float channel: a frame
  // a millisecond.
  static constexpr WAVEFORMATEX kMs = {WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 4000, 4, 32, 0};

  void SetUp() override {
    g_now = 0;
    os::SetMonotonicUsSource(&FakeClock, nullptr);
  }
  void TearDown() override {
    mixer.EndOutput();
    for (void* stream : streams) mixer.CloseAudio(stream);  // streams are their creator's
    os::SetMonotonicUsSource(nullptr, nullptr);
  }

  void* Create(const WAVEFORMATEX& format = kMs) {
    void* stream = mixer.CreateAudio(format);
    if (stream) streams.push_back(stream);
    return stream;
  }

  // Frames of the output's timeline for ms of it.
  static uint32_t At(uint32_t ms, uint32_t rate) { return uint32_t(uint64_t(ms) * rate / 1000); }

  static void Callback(IVarnel::ECapDevType, IVarnel::ERecCallBackType event, unsigned long a,
                       unsigned long b, unsigned long c, const void* data, void* user) {
    // What this test callback allocates is not the mixer's.
    const uint64_t entry = t_allocations;
    struct Exclude {
      uint64_t entry;
      ~Exclude() { t_excluded += t_allocations - entry; }
    } exclude{entry};
    auto* self = static_cast<MixerTest*>(user);
    std::lock_guard lock(self->mutex);
    if (event == IVarnel::RecBegin) ++self->begins;
    if (event == IVarnel::RecEnd) self->endElapsed = long(a);
    if (event == IVarnel::RecCaptureTime) std::memcpy(&self->captureUs, data, sizeof(int64_t));
    if (event == IVarnel::RecDropped) self->lateMs += long(a), self->aheadMs += long(b);
    if (event == IVarnel::RecData) {
      const auto* p = static_cast<const uint8_t*>(data);
      self->chunks.push_back({a, b, c, std::vector<uint8_t>(p, p + c), entry - t_excluded, self->captureUs});
      self->captureUs = 0;
      if (self->onData) self->onData(self);
    }
    self->cond.notify_all();
  }

  bool Begin(const WAVEFORMATEX& format) {
    int want;
    {
      std::lock_guard lock(mutex);
      want = begins + 1;
    }
    if (mixer.BeginOutput(format, &MixerTest::Callback, this) != 1) return false;
    std::unique_lock lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(5), [&] { return begins >= want; });
  }

  bool BeginMs() { return Begin(kMs); }

  // At 1000 frames a second: `frames` frames counting on from `count`,
  // stamped as captured from `ms` on, that come at `arriveMs`, in one packet
  // or in 10 ms packets together.
  void Counted(void* stream, uint32_t ms, uint32_t arriveMs, uint32_t frames, float& count, uint32_t packetFrames) {
    g_now = std::max(g_now.load(), arriveMs);
    for (uint32_t done = 0; done < frames; done += packetFrames) {
      std::vector<float> block(std::min(packetFrames, frames - done));
      for (float& v : block) v = Count(count++);
      const IVarnel::SCapPacket packet{block.data(), uint32_t(block.size() * 4), mixer.OriginUs() + int64_t(ms + done) * 1000};
      ASSERT_EQ(mixer.AddPacket(stream, packet), 1);
    }
  }
  void Packet(void* stream, uint32_t ms, uint32_t arriveMs, float& count) { Counted(stream, ms, arriveMs, 10, count, 10); }
  void Block(void* stream, uint32_t ms, uint32_t arriveMs, uint32_t frames, float& count) {
    Counted(stream, ms, arriveMs, frames, count, 10);
  }

  // The first `count` chunks' frames, one after another.
  std::vector<float> Joined(size_t count) {
    std::vector<float> all;
    for (size_t i = 0; i < count; ++i) {
      const auto c = Floats(i);
      all.insert(all.end(), c.begin(), c.end());
    }
    return all;
  }

  // Moves the fake clock and waits until `count` chunks have come.
  bool AdvanceTo(uint32_t now, size_t count) {
    g_now = now;
    std::unique_lock lock(mutex);
    bool ok = cond.wait_for(lock, std::chrono::seconds(5), [&] { return chunks.size() >= count; });
    if (!ok) ADD_FAILURE() << "chunks " << chunks.size() << " begins " << begins << " running " << mixer.IsRunning();
    return ok;
  }

  // Waits until the chunks up to `ms` of the timeline have come.
  bool MixedTo(uint32_t ms) {
    std::unique_lock lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(5), [&] { return chunks.size() >= ms / 200; });
  }

  std::vector<float> Floats(size_t chunk) {
    std::lock_guard lock(mutex);
    const auto& bytes = chunks.at(chunk).data;
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  CAudioResample mixer;
  std::vector<void*> streams;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Chunk> chunks;
  int begins = 0;
  int64_t captureUs = 0;
  long endElapsed = -1;
  long lateMs = 0, aheadMs = 0;
  void (*onData)(MixerTest*) = nullptr;
};

void AddConstant(CAudioResample& mixer, void* stream, uint32_t frames, float value) {
  std::vector<float> block(frames, value);
  ASSERT_EQ(mixer.AddAudio(stream, block.data(), int(frames * 4)), 1);
}

// Frames captured from `ms` of the mixer's timeline on.
void AddTimed(CAudioResample& mixer, void* stream, double ms, uint32_t frames, float value) {
  std::vector<float> block(frames, value);
  const IVarnel::SCapPacket packet{block.data(), frames * 4, mixer.OriginUs() + int64_t(ms * 1000)};
  ASSERT_EQ(mixer.AddPacket(stream, packet), 1);
}

// The capture clock reaches `ms`, when the next packets come (never back).
void Arrive(uint32_t ms) { g_now = std::max(g_now.load(), ms); }

// The frames of a chunk equal to value, and the runs of them: (first, count).
std::vector<std::pair<size_t, size_t>> Runs(const std::vector<float>& x, float value) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != value) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == i)
      ++runs.back().second;
    else
      runs.push_back({i, 1});
  }
  return runs;
}

}  // namespace

TEST_F(MixerTest, NoStreamGivesSilenceChunksAtTheClocksPace) {
  ASSERT_TRUE(Begin(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16)));
  ASSERT_TRUE(AdvanceTo(1000, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few more ticks at the same time
  ASSERT_TRUE(AdvanceTo(1100, 5));
  ASSERT_TRUE(AdvanceTo(1200, 6));
  mixer.EndOutput();
  std::lock_guard lock(mutex);
  EXPECT_EQ(begins, 1);
  ASSERT_EQ(chunks.size(), 6u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].timestamp, 200 * i);
    EXPECT_EQ(chunks[i].frames, 9600u);
    EXPECT_EQ(chunks[i].bytes, 9600u * 4);
    EXPECT_EQ(chunks[i].captureUs, mixer.OriginUs() + int64_t(200000 * i));
    EXPECT_EQ(std::count(chunks[i].data.begin(), chunks[i].data.end(), 0), 9600 * 4);
  }
  EXPECT_EQ(endElapsed, 1200);
}

// Each stream's sound stands where its capture time puts it, whatever the
// size or the pace of its packets, and whatever another stream does: a
// packet captured 50 ms into the timeline fills 50..150 ms of the first
// chunk, with silence before and after; the other stream's packets come in
// another size and are summed where they belong.
TEST_F(MixerTest, SoundStandsAtItsCaptureTime) {
  ASSERT_TRUE(BeginMs());
  void* a = Create();
  void* b = Create();
  ASSERT_TRUE(a && b);
  AddTimed(mixer, a, 50, 100, 0.5f);
  AddTimed(mixer, a, 150, 250, 0.0f);
  for (int i = 0; i < 4; ++i) AddTimed(mixer, b, 100 + 75 * i, 75, 0.25f);
  ASSERT_TRUE(AdvanceTo(400, 2));
  const auto first = Floats(0);
  const auto second = Floats(1);
  ASSERT_EQ(first.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const float want = (i >= 50 && i < 150 ? 0.5f : 0.0f) + (i >= 100 ? 0.25f : 0.0f);
    ASSERT_FLOAT_EQ(first[i], want) << "frame " << i;
  }
  EXPECT_EQ(Runs(second, 0.25f), (std::vector<std::pair<size_t, size_t>>{{0, 200}}));
}

// Jitter in a stream's capture times makes no gap: packets a few ms off
// the end of the one before continue it. A clock that runs at another rate
// than the mixer's is followed smoothly, never by a step: a stream whose
// times run 0.15 % slow keeps every frame, with no silence inside, and ends
// within a few ms of where its last time puts it.
TEST_F(MixerTest, JitterAndDriftMakeNoGap) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 32);
  ASSERT_TRUE(Begin(f));
  void* jittery = Create(f);
  void* slow = Create(f);
  const int jitter[] = {0, 3, -2, 4, -3, 1, -4, 2};
  for (int p = 0; p < 350; ++p) {  // 10 ms packets for three seconds and a half, each as it is captured
    Arrive(uint32_t(100 + 10 * (p + 1) + 2));
    AddTimed(mixer, jittery, 100 + 10 * p + jitter[p % 8] * 0.5, 80, 0.5f);
    AddTimed(mixer, slow, 100 + 10.015 * p, 80, 0.25f);
  }
  ASSERT_TRUE(AdvanceTo(3800 + CAudioResample::kMaxWaitMs, 19));
  const std::vector<float> all = Joined(19);
  // 0.75 where both sound, 0.5 or 0.25 only at the ends.
  const auto both = Runs(all, 0.75f);
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.size(), 1u) << "a break inside";
  EXPECT_NEAR(double(both.front().first), 800.0, 8.0);
  // The slow stream: stretched to follow its times (which end 5 ms later
  // than its frames), never broken.
  size_t slowFrames = 0, lastSlow = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == 0.25f || all[i] == 0.75f) ++slowFrames, lastSlow = i;
  EXPECT_EQ(slowFrames, lastSlow + 1 - 800) << "a break inside";
  EXPECT_GE(slowFrames, 28000u + 30u);
  EXPECT_NEAR(double(lastSlow + 1), 8000.0 * (0.1 + 350 * 0.010015), 12.0);
}

// A stream's times far off twice running place that stream alone anew at
// them: a later jump is silence, an earlier one puts the newer sound over
// the older, and the other stream runs on untouched.
TEST_F(MixerTest, AJumpPlacesOnlyThatStreamAnew) {
  ASSERT_TRUE(BeginMs());
  void* jumps = Create();
  void* steady = Create();
  AddTimed(mixer, steady, 0, 800, 0.25f);
  // 10 ms packets, each as it is captured, counting 1, 2, 3...: 300 ms, then
  // 200 ms whose times jumped 200 ms later, then 100 ms whose times stepped
  // 80 ms back (the source started again).
  float count = 1;
  for (uint32_t ms = 0; ms < 300; ms += 10) Packet(jumps, ms, ms + 11, count);
  for (uint32_t ms = 500; ms < 700; ms += 10) Packet(jumps, ms, ms + 11, count);
  for (uint32_t ms = 620; ms < 720; ms += 10) Packet(jumps, ms, ms + 110, count);
  ASSERT_TRUE(AdvanceTo(800 + CAudioResample::kMaxWaitMs, 4));
  const std::vector<float> all = Joined(4);
  for (size_t i = 0; i < all.size(); ++i) {
    const float counted = i < 300 ? float(i + 1) : i < 500 ? 0.0f : i < 620 ? float(i - 199) : i < 720 ? float(i - 119) : 0.0f;
    ASSERT_EQ(all[i], Count(counted) + 0.25f) << "frame " << i;
  }
}

// Time a source lost (its times a little later from some packet on) is a
// gap of its length once its times agree, never a cut of its sound; a time
// late once, a little or far, is a stray and moves nothing.
TEST_F(MixerTest, ALossIsAGapOnceTheTimesAgree) {
  ASSERT_TRUE(BeginMs());
  void* lossy = Create();
  float count = 1;
  for (uint32_t ms = 0; ms < 2000; ms += 10) {
    const uint32_t lost = ms >= 1000 ? 20 : 0;
    const uint32_t stray = ms == 500 ? 30 : ms == 1500 ? 100 : 0;
    Packet(lossy, ms + lost + stray, ms + lost + 11, count);
  }
  ASSERT_TRUE(AdvanceTo(2200 + CAudioResample::kMaxWaitMs, 11));
  const std::vector<float> all = Joined(11);
  const auto silent = Runs(std::vector<float>(all.begin(), all.begin() + 2020), 0.0f);
  ASSERT_EQ(silent.size(), 1u) << "one gap, and only one";
  EXPECT_EQ(silent[0].second, 20u);
  EXPECT_GE(silent[0].first, 1000u);
  // Every frame, in order, and the last at its own time.
  std::vector<float> sound;
  for (float v : all)
    if (v != 0.0f) sound.push_back(v);
  ASSERT_EQ(sound.size(), 2000u);
  for (size_t i = 0; i < sound.size(); ++i) ASSERT_EQ(sound[i], Count(float(i + 1))) << i;
  EXPECT_EQ(all[2019], Count(2000.0f));
}

// A source that hands out a second at a time, at irregular moments, each
// block stamped as just captured when it comes: the mix waits for it (a
// second and more), and the blocks are continuous sound however late each
// comes, from where the first one's times put it. A pause of the source
// longer than a block is a gap of its length.
TEST_F(MixerTest, BlocksAtIrregularMomentsAreContinuous) {
  ASSERT_TRUE(BeginMs());
  void* blocks = Create();
  const int jitterMs[] = {0, 300, -250, 200, -300, 100, 250, -100};
  float count = 1;
  // Each block once the mix has gone as far as it can without it.
  for (int k = 0; k < 8; ++k) {
    const uint32_t arrive = uint32_t(1000 * (k + 1) + jitterMs[k]);
    Block(blocks, arrive - 1000, arrive, 1000, count);
    ASSERT_TRUE(MixedTo(std::min<uint32_t>(arrive, 1000 * (k + 1))));
  }
  // Three seconds without a block, then the source hands them out again.
  for (int k = 0; k < 2; ++k) {
    const uint32_t arrive = uint32_t(12000 + 1000 * k);
    Arrive(arrive);
    ASSERT_TRUE(MixedTo(arrive - 2000));
    Block(blocks, arrive - 1000, arrive, 1000, count);
  }
  ASSERT_TRUE(AdvanceTo(13000 + uint32_t(MixStream::kLongestWaitUs / 1000), 65));
  const std::vector<float> all = Joined(65);
  for (size_t i = 0; i < 13000; ++i) {
    const float counted = i < 8000 ? float(i + 1) : i < 11000 ? 0.0f : float(i - 2999);
    ASSERT_EQ(all[i], Count(counted)) << "frame " << i;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(lateMs, 0);
}

// A chunk waits until every stream has delivered to its end, at most the
// stream's wait after its end: kMaxWaitMs for a stream that delivers as it
// captures (the longest wait until it has shown how it delivers), longer
// for one whose sound has come later of late. A stream
// still late then is silence there, and what it brings later for that time
// is dropped and told, never moved: its next sound stands at its own time.
TEST_F(MixerTest, LateStreamIsWaitedForWithinItsWait) {
  ASSERT_TRUE(BeginMs());
  void* onTime = Create();
  void* late = Create();
  // A second of each, 10 ms at a time as it is captured: the mix has seen
  // how both deliver.
  for (uint32_t ms = 0; ms < 1000; ms += 10) {
    Arrive(ms + 10);
    AddTimed(mixer, onTime, ms, 10, 0.25f);
    AddTimed(mixer, late, ms, 10, 0.5f);
  }
  ASSERT_TRUE(MixedTo(1000));
  AddTimed(mixer, onTime, 1000, 2400, 0.25f);
  AddTimed(mixer, late, 1000, 150, 0.5f);
  g_now = 1200 + CAudioResample::kMaxWaitMs - 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(chunks.size(), 5u) << "handed out before the late stream delivered";
  }
  AddTimed(mixer, late, 1150, 50, 0.5f);  // delivered to the end: out at once
  ASSERT_TRUE(AdvanceTo(1200 + CAudioResample::kMaxWaitMs - 50, 6));
  EXPECT_EQ(Runs(Floats(5), 0.75f), (std::vector<std::pair<size_t, size_t>>{{0, 200}}));
  // Its sound came a second late: it is waited for that and a margin now.
  const uint32_t waitMs = 1000 + uint32_t(MixStream::kWaitMarginUs / 1000);
  g_now = 1400 + waitMs - 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(chunks.size(), 6u) << "handed out before the late stream's wait passed";
  }
  // Nothing for 1200..1600: out one by one as the wait passes.
  ASSERT_TRUE(AdvanceTo(1400 + waitMs, 7));
  ASSERT_TRUE(AdvanceTo(1600 + waitMs, 8));
  EXPECT_EQ(Runs(Floats(6), 0.25f), (std::vector<std::pair<size_t, size_t>>{{0, 200}}));
  AddTimed(mixer, late, 1500, 200, 0.5f);  // 1500..1600 too late; 1600..1700 in time
  ASSERT_TRUE(AdvanceTo(1800 + uint32_t(MixStream::kLongestWaitUs / 1000), 9));
  EXPECT_EQ(Runs(Floats(8), 0.75f), (std::vector<std::pair<size_t, size_t>>{{0, 100}}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(lateMs, 100);
  EXPECT_EQ(aheadMs, 0);
}

// Sound without a capture time ended when it came; a stream's first sound
// began no earlier than the stream (a device that started with it and
// delivered late).
TEST_F(MixerTest, UntimedSoundEndedWhenItCame) {
  ASSERT_TRUE(BeginMs());
  void* stream = Create();
  g_now = 130;
  AddConstant(mixer, stream, 100, 0.5f);
  g_now = 230;
  AddConstant(mixer, stream, 100, 0.5f);
  g_now = 250;
  void* late = Create();
  g_now = 400;
  AddConstant(mixer, late, 200, 0.25f);
  ASSERT_TRUE(AdvanceTo(600 + uint32_t(MixStream::kLongestWaitUs / 1000), 3));
  const std::vector<float> all = Joined(3);
  EXPECT_EQ(Runs(all, 0.5f), (std::vector<std::pair<size_t, size_t>>{{30, 200}}));
  EXPECT_EQ(Runs(all, 0.25f), (std::vector<std::pair<size_t, size_t>>{{250, 200}}));
}

TEST_F(MixerTest, GainsAtTheThresholds) {
  ASSERT_TRUE(BeginMs());
  void* first = Create();
  void* second = Create();
  ASSERT_TRUE(first && second);
  struct Case {
    int firstGain, secondGain;
    float expected;  // first carries 0.5, second 0.25
  } cases[] = {
      {65, 65535, 0.25f},                                  // first silenced
      {65470, 65535, 0.75f},                               // unscaled
      {32768, 65535, 0.5f * (32768 / 65535.0f) + 0.25f},   // about half
      {65535, 65, 0.5f},                                   // second skipped
      {65535, 65470, 0.75f},
      {65535, 32768, 0.5f + 0.25f * (32768 / 65535.0f)},
      {-5, 70000, 0.25f},                                  // limited to 0..65535
  };
  uint32_t now = 0;
  size_t n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(mixer.SetAudioVolume(first, c.firstGain), 1);
    EXPECT_EQ(mixer.SetAudioVolume(second, c.secondGain), 1);
    AddTimed(mixer, first, now, 200, 0.5f);
    AddTimed(mixer, second, now, 200, 0.25f);
    now += 200;
    ASSERT_TRUE(AdvanceTo(now, ++n));
    const auto out = Floats(n - 1);
    EXPECT_NEAR(out[0], c.expected, 1e-6) << c.firstGain << "/" << c.secondGain;
    EXPECT_NEAR(out[199], c.expected, 1e-6);
  }
  EXPECT_EQ(mixer.SetAudioVolume(reinterpret_cast<void*>(16), 100), 0);
  EXPECT_EQ(mixer.CloseAudio(reinterpret_cast<void*>(16)), 0);
  EXPECT_EQ(mixer.AddAudio(first, nullptr, 4), 0);
  EXPECT_EQ(mixer.AddAudio(first, &now, 0), 0);
}

// A source that hands out seconds ahead of their time (a generator) is kept
// to its time; beyond what a stream holds it is dropped and told.
TEST_F(MixerTest, SoundAheadWaitsForItsTime) {
  ASSERT_TRUE(BeginMs());
  void* stream = Create();
  const uint32_t room = CAudioResample::StreamOf(stream)->RingFrames();
  AddTimed(mixer, stream, 0, room + 300, 0.5f);
  ASSERT_TRUE(AdvanceTo(400, 2));
  EXPECT_EQ(Runs(Floats(1), 0.5f), (std::vector<std::pair<size_t, size_t>>{{0, 200}}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(aheadMs, 300);
}

// A stop takes the sound captured up to its time, in a last short chunk,
// and nothing after it; the captures still run, and what they bring up to
// the stop goes out with it.
TEST_F(MixerTest, EndOutputTakesTheSoundUpToTheStop) {
  ASSERT_TRUE(BeginMs());
  void* stream = Create();
  void* late = Create();
  AddTimed(mixer, stream, 0, 500, 0.5f);
  AddTimed(mixer, late, 0, 100, 0.25f);
  g_now = 380;
  std::thread stop([&] { mixer.EndOutputAt(mixer.OriginUs() + 330000); });
  Arrive(390);
  AddTimed(mixer, late, 100, 290, 0.25f);
  stop.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].frames, 130u);
  EXPECT_EQ(chunks[1].bytes, 130u * 4);
  EXPECT_EQ(chunks[1].captureUs, mixer.OriginUs() + 200000);
  EXPECT_EQ(chunks[1].timestamp, 200u);
  std::vector<float> all;
  for (const Chunk& chunk : chunks)
    for (size_t i = 0; i + 4 <= chunk.data.size(); i += 4) std::memcpy(&all.emplace_back(), &chunk.data[i], 4);
  EXPECT_EQ(Runs(all, 0.75f), (std::vector<std::pair<size_t, size_t>>{{0, 330}}));
  EXPECT_EQ(endElapsed, 390);
}

TEST_F(MixerTest, LevelMeterFollowsTheSampledPeak) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32);
  ASSERT_TRUE(Begin(f));
  mixer.EnableRealtimeVolume(1);
  EXPECT_EQ(mixer.RealtimeVolumeIsEnabled(), 1);
  void* loud = Create(f);
  void* quiet = Create(f);
  std::vector<float> block(9600, 0.0f);
  block[0] = 0.25f;
  mixer.AddPacket(loud, {block.data(), uint32_t(block.size() * 4), mixer.OriginUs()});
  AddTimed(mixer, quiet, 0, 9600, 0.0f);
  ASSERT_TRUE(AdvanceTo(200, 1));
  EXPECT_EQ(mixer.GetRealtimeVolume(loud), 32767u);
  EXPECT_EQ(mixer.GetRealtimeVolume(quiet), 0u);
}

TEST_F(MixerTest, MixingPassAllocatesNothing) {
  const WAVEFORMATEX out = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
  ASSERT_TRUE(Begin(out));
  mixer.EnableRealtimeVolume(1);
  void* loopback = Create(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16));
  void* microphone = Create(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32));
  mixer.SetAudioVolume(microphone, 40000);
  std::vector<int16_t> a(8820 * 2, 1000);
  std::vector<float> b(9600, 0.9f);  // with the first stream, over full scale: the limiter works
  for (size_t pass = 1; pass <= 8; ++pass) {
    const int64_t capturedUs = mixer.OriginUs() + int64_t(200000 * (pass - 1));
    mixer.AddPacket(loopback, {a.data(), uint32_t(a.size() * 2), capturedUs});
    mixer.AddPacket(microphone, {b.data(), uint32_t(b.size() * 4), capturedUs});
    ASSERT_TRUE(AdvanceTo(uint32_t(200 * pass), pass));
  }
  std::lock_guard lock(mutex);
  for (size_t i = 1; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i].allocationsBefore, chunks[0].allocationsBefore) << "pass " << i;
}

TEST_F(MixerTest, EndOutputFromTheCallbackEndsTheThread) {
  onData = [](MixerTest* self) {
    if (self->chunks.size() == 1) self->mixer.EndOutput();
  };
  ASSERT_TRUE(Begin(PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16)));
  void* stream = Create(PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16));
  ASSERT_NE(stream, nullptr);
  std::vector<int16_t> second(8000, 100);
  ASSERT_EQ(mixer.AddPacket(stream, {second.data(), uint32_t(second.size() * 2), mixer.OriginUs()}), 1);
  g_now = 1000;  // five chunks due at once; the first ends the run, the rest up to now go out
  for (int i = 0; i < 500 && mixer.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(mixer.IsRunning());
  EXPECT_EQ(mixer.EndOutput(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(chunks.size(), 5u);
  EXPECT_EQ(endElapsed, 1000);
  // A new run on the same object is allowed.
  onData = nullptr;
}

TEST_F(MixerTest, RefusesFormatsThatCannotBeMixed) {
  EXPECT_FALSE(Begin(PlainFormat(WAVE_FORMAT_PCM, 2, 4, 16)));
  WAVEFORMATEX none = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
  none.nChannels = 0;
  EXPECT_FALSE(Begin(none));
  ASSERT_TRUE(Begin(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16)));
  EXPECT_FALSE(Begin(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16)));  // already running
  EXPECT_EQ(Create(none), nullptr);
  EXPECT_EQ(Create(PlainFormat(WAVE_FORMAT_PCM, 1, 3, 8)), nullptr);
  mixer.EndOutput();
  EXPECT_TRUE(Begin(PlainFormat(WAVE_FORMAT_PCM, 1, 44100, 16)));
  EXPECT_EQ(mixer.GetOutputFormat().Format.nSamplesPerSec, 44100u);
}
