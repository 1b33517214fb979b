// The mixer under a fake tick clock: chunk counts, timestamps, padding,
// gains, backlog trims, the level meter, and no allocation while mixing.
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
#include "audio/front/resample_stream.h"
#include "allocation_counter.h"
#include "platform/os/tick.h"
#include "wave_format.h"

// Allocations made inside the test's own callback, left out of the count.
namespace {
thread_local uint64_t t_excluded = 0;
}

namespace {

std::atomic<uint32_t> g_now{0};
uint32_t FakeTick(void*) { return g_now.load(); }

struct Chunk {
  unsigned long timestamp, frames, bytes;
  std::vector<uint8_t> data;
  uint64_t allocationsBefore;  // allocations on the mixing thread up to this event
  int64_t captureUs;           // announced just before it; 0 = none
};

class MixerTest : public ::testing::Test {
 public:
  void SetUp() override {
    g_now = 0;
    os::SetTickSource(&FakeTick, nullptr);
  }
  void TearDown() override {
    mixer.EndOutput();
    for (void* stream : streams) mixer.CloseAudio(stream);  // streams are their creator's
    os::SetTickSource(nullptr, nullptr);
  }

  void* Create(const WAVEFORMATEX& format) {
    void* stream = mixer.CreateAudio(format);
    if (stream) streams.push_back(stream);
    return stream;
  }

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

  // Moves the fake clock and waits until `count` chunks have come.
  bool AdvanceTo(uint32_t now, size_t count) {
    g_now = now;
    std::unique_lock lock(mutex);
    bool ok = cond.wait_for(lock, std::chrono::seconds(5), [&] { return chunks.size() >= count; });
    if (!ok) ADD_FAILURE() << "chunks " << chunks.size() << " begins " << begins << " running " << mixer.IsRunning();
    return ok;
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
  void (*onData)(MixerTest*) = nullptr;
};

void AddConstant(CAudioResample& mixer, void* stream, uint32_t frames, float value) {
  std::vector<float> block(frames, value);
  ASSERT_EQ(mixer.AddAudio(stream, block.data(), int(frames * 4)), 1);
}

// Frames with the capture time of their first.
void AddTimed(CAudioResample& mixer, void* stream, int64_t us, uint32_t frames, float value) {
  static_cast<ResampleStream*>(stream)->NoteCaptureTime(us);
  AddConstant(mixer, stream, frames, value);
}

}  // namespace

TEST_F(MixerTest, NoStreamGivesSilenceChunksAtTheWallClockPace) {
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
    EXPECT_EQ(std::count(chunks[i].data.begin(), chunks[i].data.end(), 0), 9600 * 4);
  }
  EXPECT_EQ(endElapsed, 1200);
}

// A stream short of a chunk was captured just before the chunk was due: its
// frames end the chunk after silence, less a margin kept for the next chunk
// (100 ms); a stream that sent nothing more lets the margin go first.
TEST_F(MixerTest, ShortStreamEndsItsChunkAndLosesNothing) {
  ASSERT_TRUE(Begin(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32)));
  void* stream = Create(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32));
  ASSERT_NE(stream, nullptr);
  AddConstant(mixer, stream, 7200, 0.5f);  // 150 ms
  ASSERT_TRUE(AdvanceTo(200, 1));
  const auto first = Floats(0);
  ASSERT_EQ(first.size(), 9600u);
  EXPECT_EQ(std::count(first.begin(), first.begin() + 7200, 0.0f), 7200);
  EXPECT_EQ(std::count(first.begin() + 7200, first.end(), 0.5f), 2400);
  ASSERT_TRUE(AdvanceTo(400, 2));
  const auto second = Floats(1);
  EXPECT_EQ(std::count(second.begin(), second.begin() + 4800, 0.5f), 4800);
  EXPECT_EQ(std::count(second.begin() + 4800, second.end(), 0.0f), 4800);
  EXPECT_EQ(mixer.CloseAudio(stream), 1);
  streams.clear();
}

// A stream whose last packet before a chunk now and then comes just after
// the chunk was due: silence only before its first chunk, none in between,
// whether its first chunk was short or whole.
TEST_F(MixerTest, APacketJustLateDoesNotBreakTheStream) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  // Frames that came before each chunk of 200 was due: the start, on time,
  // 10 short (they come with the next chunk's), on time and 10 more, ...
  const std::vector<std::vector<int>> patterns = {
      {150, 200, 190, 210, 190, 210},
      {200, 200, 190, 210, 190, 210},
      {260, 200, 190, 210, 190, 210},
  };
  uint32_t now = 0;
  size_t n = 0;
  for (const auto& before : patterns) {
    void* stream = Create(f);
    ASSERT_NE(stream, nullptr);
    const size_t first = n;
    for (int frames : before) {
      // Taking the mixer's lock waits for the last pass to end, its trim of
      // a stream ahead by more than a chunk included.
      EXPECT_EQ(mixer.SetAudioVolume(stream, 65535), 1);
      AddConstant(mixer, stream, frames, 0.5f);
      now += 200;
      ASSERT_TRUE(AdvanceTo(now, ++n));
    }
    for (size_t i = first + 1; i < n; ++i) {
      const auto out = Floats(i);
      EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 200) << "starting with " << before[0] << ", chunk " << i - first;
    }
    EXPECT_EQ(mixer.CloseAudio(stream), 1);
    streams.clear();
  }
}

TEST_F(MixerTest, GainsAtTheThresholds) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* first = Create(f);
  void* second = Create(f);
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
  // The margin each stream keeps back from its first chunk on.
  AddConstant(mixer, first, 100, 0.5f);
  AddConstant(mixer, second, 100, 0.25f);
  for (const Case& c : cases) {
    EXPECT_EQ(mixer.SetAudioVolume(first, c.firstGain), 1);
    EXPECT_EQ(mixer.SetAudioVolume(second, c.secondGain), 1);
    AddConstant(mixer, first, 200, 0.5f);
    AddConstant(mixer, second, 200, 0.25f);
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

TEST_F(MixerTest, StreamAheadLosesOneChunkPerPass) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* stream = Create(f);
  std::vector<float> ramp(800);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 1000.0f;
  ASSERT_EQ(mixer.AddAudio(stream, ramp.data(), int(ramp.size() * 4)), 1);
  ASSERT_TRUE(AdvanceTo(200, 1));
  ASSERT_TRUE(AdvanceTo(400, 2));
  ASSERT_TRUE(AdvanceTo(600, 3));
  ASSERT_TRUE(AdvanceTo(800, 4));
  EXPECT_FLOAT_EQ(Floats(0)[0], 0.0f);
  EXPECT_FLOAT_EQ(Floats(1)[0], 0.4f);  // 200..399 dropped after the first pass
  EXPECT_FLOAT_EQ(Floats(1)[199], 0.599f);
  EXPECT_FLOAT_EQ(Floats(2)[0], 0.6f);  // within one chunk: nothing more dropped
  EXPECT_FLOAT_EQ(Floats(3)[0], 0.0f);
}

// A chunk carries the capture time of its first frame, through the frames
// the stream's backlog loses; a chunk of padding alone carries none.
TEST_F(MixerTest, ChunksCarryTheCaptureTimeOfTheirFirstFrame) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* stream = Create(f);
  AddTimed(mixer, stream, 5000000, 500, 0.5f);
  AddConstant(mixer, stream, 300, 0.5f);  // follows on without a time of its own
  ASSERT_TRUE(AdvanceTo(200, 1));
  ASSERT_TRUE(AdvanceTo(400, 2));
  ASSERT_TRUE(AdvanceTo(600, 3));
  AddTimed(mixer, stream, 9000000, 150, 0.5f);
  ASSERT_TRUE(AdvanceTo(800, 4));
  ASSERT_TRUE(AdvanceTo(1000, 5));
  ASSERT_TRUE(AdvanceTo(1200, 6));
  std::lock_guard lock(mutex);
  EXPECT_EQ(chunks[0].captureUs, 5000000);
  EXPECT_EQ(chunks[1].captureUs, 5400000);  // 200..399 dropped after the first pass
  EXPECT_EQ(chunks[2].captureUs, 5600000);
  EXPECT_EQ(chunks[3].captureUs, 8850000);  // 150 ms of silence, then 50 of the 150 frames
  EXPECT_EQ(chunks[4].captureUs, 9050000);  // the 100 kept back, then silence
  EXPECT_EQ(chunks[5].captureUs, 0);
}

// A step in a stream's capture times inside a chunk (a silent packet left
// out) splits the chunk there: each part goes out with its own time, so the
// frames before the step are not placed with the time of those after it.
TEST_F(MixerTest, AStepInTheCaptureTimesSplitsTheChunk) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* stream = Create(f);
  AddTimed(mixer, stream, 5000000, 100, 0.5f);
  AddTimed(mixer, stream, 5102000, 50, 0.5f);    // jitter: followed
  AddTimed(mixer, stream, 5182000, 250, 0.25f);  // 30 ms left out
  ASSERT_TRUE(AdvanceTo(200, 2));
  ASSERT_TRUE(AdvanceTo(400, 3));
  std::lock_guard lock(mutex);
  ASSERT_EQ(chunks.size(), 3u);
  const struct {
    unsigned long timestamp, frames;
    int64_t captureUs;
    float value;
  } expected[] = {{0, 150, 5002000, 0.5f}, {150, 50, 5182000, 0.25f}, {200, 200, 5232000, 0.25f}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].timestamp, expected[i].timestamp);
    EXPECT_EQ(chunks[i].frames, expected[i].frames);
    EXPECT_EQ(chunks[i].bytes, expected[i].frames * 4);
    EXPECT_EQ(chunks[i].captureUs, expected[i].captureUs);
    std::vector<float> v(chunks[i].data.size() / 4);
    std::memcpy(v.data(), chunks[i].data.data(), chunks[i].data.size());
    EXPECT_EQ(std::count(v.begin(), v.end(), expected[i].value), long(expected[i].frames));
  }
}

// Time a stream lost while its sound before is still held (a server that
// dropped cycles): the output went on through it from what was held, so
// silence stands for it there and the output stays as far behind the
// capture as it was; as much as keeps the backlog within a chunk, the rest
// a step of the times. Told as a step alone, the output would stay closer
// to the capture by the lost time and break at the next late packet. The
// packet after the loss comes after the pass, or while the chunk is still
// being handed out: not yet backlog then, it must not make the pass's trim
// drop the sound held.
struct LostTime {
  int64_t lostUs;
  long silentFrames;
  bool whileHandedOut;
};

void PrintTo(const LostTime& t, std::ostream* os) {
  *os << t.lostUs / 1000 << " ms lost" << (t.whileHandedOut ? ", while handed out" : "");
}

class MixerLostTimeTest : public MixerTest, public ::testing::WithParamInterface<LostTime> {};

void AddAfterLoss(MixerTest* self) {
  AddTimed(self->mixer, self->streams[0], 5350000 + MixerLostTimeTest::GetParam().lostUs, 100, 0.25f);
}

TEST_P(MixerLostTimeTest, LostTimeWhileSoundIsHeldIsSilenceInTheOutput) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* stream = Create(f);
  AddTimed(mixer, stream, 5000000, 350, 0.5f);
  if (GetParam().whileHandedOut)
    onData = [](MixerTest* self) {
      if (self->chunks.size() == 1) AddAfterLoss(self);
    };
  ASSERT_TRUE(AdvanceTo(200, 1));  // 150 ms held, room for 50 more in the next chunk
  if (!GetParam().whileHandedOut) AddAfterLoss(this);
  ASSERT_TRUE(AdvanceTo(400, 2));
  ASSERT_TRUE(AdvanceTo(600, 3));
  const std::vector<float> second = Floats(1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].captureUs, 5200000);
  EXPECT_EQ(chunks[1].frames, 200u);
  EXPECT_EQ(std::count(second.begin(), second.end(), 0.5f), 150);
  EXPECT_EQ(std::count(second.begin(), second.end(), 0.0f), GetParam().silentFrames);
  EXPECT_EQ(chunks[2].captureUs, 5350000 + GetParam().lostUs + (50 - GetParam().silentFrames) * 1000);
}

INSTANTIATE_TEST_SUITE_P(FitsAndOverflows, MixerLostTimeTest,
                         ::testing::Values(LostTime{30000, 30, false}, LostTime{80000, 50, false},
                                           LostTime{30000, 30, true}, LostTime{80000, 50, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.lostUs / 1000) + "ms" +
                                  (info.param.whileHandedOut ? "WhileHandedOut" : "");
                         });

// Many steps held at once (a reader held back on a busy machine, a server
// dropping cycles), more than a stream keeps room for: each part of a chunk
// still goes out with its own time, and the steps given up are the small
// ones, not a large step back (the silence of a refill) that came first,
// which would move every frame before it.
TEST_F(MixerTest, ManyStepsHeldAtOnceKeepTheLargeOnes) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* stream = Create(f);
  // 20 ms blocks: the second 60 ms back, then 70 more each 5 ms late.
  std::vector<int64_t> times = {5000000, 4960000};
  while (times.size() < 72) times.push_back(times.back() + 25000);
  for (int64_t us : times) AddTimed(mixer, stream, us, 20, 0.5f);
  ASSERT_TRUE(AdvanceTo(200, 10));
  std::lock_guard lock(mutex);
  ASSERT_EQ(chunks.size(), 10u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].timestamp, 20 * i);
    EXPECT_EQ(chunks[i].frames, 20u);
    EXPECT_EQ(chunks[i].captureUs, times[i]);
  }
}

// At the end of the output what the streams still hold (the margin kept
// against late packets, the part of a chunk not yet due) goes out, timed,
// in a last short chunk: a stop keeps the sound captured up to it.
TEST_F(MixerTest, EndOutputHandsOnWhatTheStreamsHold) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32);
  ASSERT_TRUE(Begin(f));
  void* stream = Create(f);
  AddTimed(mixer, stream, 5000000, 350, 0.5f);
  ASSERT_TRUE(AdvanceTo(200, 1));
  EXPECT_EQ(mixer.SetAudioVolume(stream, 65535), 1);  // the pass is over
  AddConstant(mixer, stream, 30, 0.5f);
  mixer.EndOutput();
  std::lock_guard lock(mutex);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].frames, 180u);
  EXPECT_EQ(chunks[1].bytes, 180u * 4);
  EXPECT_EQ(chunks[1].captureUs, 5200000);
  EXPECT_EQ(chunks[1].timestamp, 200u);
  size_t loud = 0;
  for (const Chunk& chunk : chunks)
    for (size_t i = 0; i + 4 <= chunk.data.size(); i += 4) {
      float v;
      std::memcpy(&v, &chunk.data[i], 4);
      loud += v == 0.5f;
    }
  EXPECT_EQ(loud, 380u);
  EXPECT_EQ(endElapsed, 200);
}

TEST_F(MixerTest, LevelMeterFollowsTheSampledPeak) {
  const WAVEFORMATEX f = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32);
  ASSERT_TRUE(Begin(f));
  mixer.EnableRealtimeVolume(1);
  EXPECT_EQ(mixer.RealtimeVolumeIsEnabled(), 1);
  void* loud = Create(f);
  void* quiet = Create(f);
  std::vector<float> block(9600 + 4800, 0.0f);  // a chunk and the margin kept back
  block[0] = 0.25f;
  mixer.AddAudio(loud, block.data(), int(block.size() * 4));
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
    mixer.AddAudio(loopback, a.data(), int(a.size() * 2));
    mixer.AddAudio(microphone, b.data(), int(b.size() * 4));
    ASSERT_TRUE(AdvanceTo(uint32_t(200 * pass), pass));
  }
  std::lock_guard lock(mutex);
  for (size_t i = 1; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i].allocationsBefore, chunks[0].allocationsBefore) << "pass " << i;
}

TEST_F(MixerTest, EndOutputFromTheCallbackEndsTheThread) {
  onData = [](MixerTest* self) { self->mixer.EndOutput(); };
  ASSERT_TRUE(Begin(PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16)));
  void* stream = Create(PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16));
  ASSERT_NE(stream, nullptr);
  g_now = 1000;  // five chunks due at once; the first ends the run
  for (int i = 0; i < 500 && mixer.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(mixer.IsRunning());
  EXPECT_EQ(mixer.EndOutput(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(chunks.size(), 1u);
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
