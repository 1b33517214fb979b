// Live publishing against a real RTMP server: nginx with its RTMP module,
// started per test on free loopback ports. What arrived is read back from
// the server's recordings (ffprobe, ffmpeg, our FLV walker) and its
// statistics page; the server drops, stalls, dies and comes back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "encoder/ferrox_fixture.h"
#include "encoder/flv_walker.h"
#include "encoder/rtmp_container.h"
#include "encoder/stall_relay.h"
#include "fixtures/rtmp/nginx_rtmp_server.h"

namespace {

using namespace std::chrono_literals;
using castdesk::test::NginxRtmpServer;
using castdesk::test::XmlValueAfter;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kFps = 25;
constexpr int kSamplesPerFrame = kRate / kFps;

// Every event of a run, with the values its pointer carried.
struct RunEvents {
  struct Event {
    int event;
    int index;
    int value;  // error, attempt number or first int of the record
    int64_t highest = 0;  // eEncRtmpStats: highest timestamp sent
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;
  std::function<void(const Event&)> onEvent;  // runs on the raising thread
  std::atomic<int64_t> lastFrameId{-1};       // of the last statistics

  static void Callback(int event, int index, void* data, void* user) {
    auto* self = static_cast<RunEvents*>(user);
    Event e{event, index, 0};
    if (data && (event == eEncRtmpLost || event == eEncRtmpReconnecting || event == eEncRtmpReconnected ||
                 event == eEncRtmpReconnectFailed))
      e.value = *static_cast<int*>(data);
    if (data && event == eEncRtmpStats) e.highest = static_cast<RtmpSendStats*>(data)->highestTimestampMs;
    if (data && event == eEncStatistics) self->lastFrameId = static_cast<EncoderStats*>(data)->lastFrameId;
    if (self->onEvent) self->onEvent(e);
    std::lock_guard hold(self->lock);
    self->events.push_back(e);
    self->changed.notify_all();
  }
  bool WaitFor(int event, int index, std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, timeout, [&] {
      for (const Event& e : events)
        if (e.event == event && e.index == index) return true;
      return false;
    });
  }
  // The reconnection events of one output, in order.
  std::vector<std::pair<int, int>> Sequence(int index) {
    std::lock_guard hold(lock);
    std::vector<std::pair<int, int>> out;
    for (const Event& e : events)
      if (e.index == index && e.event >= eEncRtmpLost && e.event <= eEncRtmpReconnectFailed)
        out.emplace_back(e.event, e.value);
    return out;
  }
  int64_t LastHighest(int index) {
    std::lock_guard hold(lock);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->event == eEncRtmpStats && it->index == index && it->highest > 0) return it->highest;
    return 0;
  }
  int Count(int event) {
    std::lock_guard hold(lock);
    int n = 0;
    for (const Event& e : events) n += e.event == event;
    return n;
  }
};

// Pushes frames and PCM at the pace of a capture: frame i at i × 40 ms,
// with id i, and 40 ms of sine with it. Fast() pushes media as fast as the
// encoder takes it instead, so a test can make a minute of media in seconds.
class Feeder {
 public:
  Feeder(CFerrox& f, int width, int height, bool noise) : m_f(f), m_width(width), m_height(height) {
    m_frames.resize(8);
    std::mt19937 random(7);
    for (int i = 0; i < 8; ++i) {
      MakeI420Frame(m_frames[i], width, height, i * 9);
      if (noise)
        for (auto& byte : m_frames[i]) byte = uint8_t(random());
    }
  }
  ~Feeder() { Halt(); }
  void Run() {
    m_stop = false;
    m_thread = std::thread([this] {
      const auto start = Clock::now();
      const int64_t first = m_next;
      while (!m_stop) {
        PushOne();
        std::this_thread::sleep_until(start + (m_next - first) * 40ms);
      }
    });
  }
  void Halt() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void Fast(int frames) {
    for (int i = 0; i < frames; ++i) {
      while (m_f.PendingFrames() >= 8) std::this_thread::sleep_for(1ms);
      PushOne();
    }
  }
  int64_t Pushed() const { return m_next; }

 private:
  void PushOne() {
    const int64_t i = m_next++;
    m_f.PushVideoFrame(i, -1.0, eFmtI420, 0, m_frames[i % 8].data(), m_width, m_height);
    auto pcm = MakeSine(0, 2, kRate, kSamplesPerFrame, i * kSamplesPerFrame, 0.3);
    m_f.PushAudio(int(i * 40), kSamplesPerFrame, pcm.data());
  }

  CFerrox& m_f;
  int m_width, m_height;
  std::vector<std::vector<uint8_t>> m_frames;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_next{0};
  std::thread m_thread;
};

// All log files of the encoder, as text (they are UTF-16LE).
std::string AllLogText() {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(FerroxEnvironment::TempRoot() + "/Ferrox/log", ec)) {
    std::vector<uint8_t> bytes = ReadFileBytes(e.path().string());
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i + 1] ? '?' : char(bytes[i]));
  }
  return text;
}

struct Probe {
  std::string text;
  std::string Value(const std::string& key) const { return ProbeValue(text, key); }
};
Probe ProbeStreams(const std::string& path) {
  Probe p;
  RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,sample_rate,channels",
              "-of", "default=nokey=0:noprint_wrappers=1", path},
             &p.text);
  return p;
}
// ffmpeg decodes the whole file; its complaints, if any.
std::string DecodeErrors(const std::string& path, int* videoFrames = nullptr) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &out, true);
  if (videoFrames) {
    std::string count;
    RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "default=nokey=1:noprint_wrappers=1", path},
               &count);
    *videoFrames = std::atoi(count.c_str());
  }
  return out;
}

// Video tags of a recording that carry pictures (not the configuration).
std::vector<const FlvTag*> Pictures(const FlvFile& flv) {
  std::vector<const FlvTag*> out;
  for (const FlvTag& t : flv.tags)
    if (t.type == 9 && t.data.size() > 1 && t.data[1] == 1) out.push_back(&t);
  return out;
}
uint32_t LargestStep(const std::vector<const FlvTag*>& tags) {
  uint32_t largest = 0;
  for (size_t i = 1; i < tags.size(); ++i) {
    EXPECT_GE(tags[i]->timeMs, tags[i - 1]->timeMs) << "at picture " << i;
    if (tags[i]->timeMs >= tags[i - 1]->timeMs) largest = std::max(largest, tags[i]->timeMs - tags[i - 1]->timeMs);
  }
  return largest;
}

class RtmpPublish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FerroxEnvironment::TempRoot();
    setenv("FERROX_RTMP_RECONNECT_MS", "300", 1);
  }
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(NginxRtmpServer::Available(&why)) << why;
    ASSERT_TRUE(m_server.Start({"live", "live2"})) << m_server.Error();
    m_f.SetCallback(&RunEvents::Callback, &m_events);
  }
  void TearDown() override {
    m_f.Stop();
    const std::string log = AllLogText();
    for (const std::string& key : m_keys) EXPECT_EQ(log.find(key), std::string::npos) << key << " in the log";
  }
  void Configure(int width, int height, int kbps) {
    m_f.SetSize(width, height, eFmtI420);
    m_f.SetFps(kFps);
    m_f.SetPreset(eEncX264, 2);
    m_f.SetBitrate(eRcAbr, kbps, 0, 0);
    m_f.SetFrameParams(kFps, 0, 0, 0);  // a key frame every second
    m_f.SetAudioParam(2, kRate, eSampleS16, 0, 128);
  }
  // Sets an RTMP output to the server; the stream name is remembered as a
  // key that the log must never hold.
  void Publish(int index, const std::string& app, const std::string& key, int64_t delaySeconds = 0) {
    m_keys.push_back(key);
    std::u16string url = U16(m_server.Url(app, key));
    ASSERT_EQ(m_f.SetSaveFile(url.c_str(), nullptr, nullptr, index, &delaySeconds), 1);
  }
  CRtmpContainer* Output(int index) { return dynamic_cast<CRtmpContainer*>(m_f.OutputObject(index)); }

  NginxRtmpServer m_server;
  CFerrox m_f;
  RunEvents m_events;
  std::vector<std::string> m_keys;
};

TEST_F(RtmpPublish, TwoApplicationsAtOnceArriveWhole) {
  Configure(320, 240, 600);
  Publish(eOutRtmp1, "live", "k3yAlpha7");
  Publish(eOutRtmp2, "live2", "k3yBeta9");
  TempFolder folder;
  std::u16string file = U16(folder.File("beside.flv"));
  ASSERT_EQ(m_f.SetSaveFile(file.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
  ASSERT_EQ(m_f.Start(1u << eOutFlvFile | 1u << eOutRtmp1 | 1u << eOutRtmp2), 1) << GetLastError();
  Feeder feeder(m_f, 320, 240, false);
  feeder.Run();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yAlpha7", true, 5000));
  ASSERT_TRUE(m_server.WaitForPublisher("live2", "k3yBeta9", true, 5000));
  std::this_thread::sleep_for(1500ms);
  // What the server learnt from @setDataFrame and the sequence headers.
  const std::string stat = m_server.Stat();
  for (const char* stream : {"<name>k3yAlpha7</name>", "<name>k3yBeta9</name>"}) {
    EXPECT_EQ(XmlValueAfter(stat, stream, "width"), "320") << stat;
    EXPECT_EQ(XmlValueAfter(stat, stream, "height"), "240") << stat;
    EXPECT_EQ(XmlValueAfter(stat, stream, "frame_rate"), "25") << stat;
    EXPECT_EQ(XmlValueAfter(stat, stream, "codec"), "H264") << stat;
    const std::string audio = XmlValueAfter(stat, stream, "audio");
    EXPECT_NE(audio.find("<codec>AAC</codec>"), std::string::npos) << stat;
    EXPECT_NE(audio.find("<sample_rate>44100</sample_rate>"), std::string::npos) << stat;
    EXPECT_NE(audio.find("<channels>2</channels>"), std::string::npos) << stat;
  }
  feeder.Halt();
  m_f.Stop();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yAlpha7", false, 5000));
  ASSERT_TRUE(m_server.WaitForPublisher("live2", "k3yBeta9", false, 5000));
  EXPECT_EQ(m_events.Count(eEncRtmpLost), 0);

  for (const char* app : {"live", "live2"}) {
    std::vector<std::string> recordings = m_server.Recordings(app);
    ASSERT_EQ(recordings.size(), 1u) << app;
    Probe p = ProbeStreams(recordings[0]);
    EXPECT_NE(p.text.find("codec_name=h264"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("width=320"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("codec_name=aac"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("sample_rate=44100"), std::string::npos) << p.text;
    int frames = 0;
    EXPECT_EQ(DecodeErrors(recordings[0], &frames), "") << app;
    EXPECT_GE(frames, feeder.Pushed() - 3) << app;
    EXPECT_LE(frames, feeder.Pushed()) << app;
    FlvFile flv = WalkFlv(ReadFileBytes(recordings[0]));
    ASSERT_TRUE(flv.valid) << flv.error;
    EXPECT_LE(LargestStep(Pictures(flv)), 80u) << app;
  }
  EXPECT_EQ(DecodeErrors(folder.File("beside.flv")), "");
}

TEST_F(RtmpPublish, DropReconnectsAndReplaysTheStreamWhileTheOtherGoesOn) {
  Configure(320, 240, 600);
  Publish(eOutRtmp1, "live", "k3yDrop1");
  Publish(eOutRtmp3, "live2", "k3yKeep2");
  // The server names recordings by the second they began: the first attempt
  // waits a second so that the new recording gets a name of its own.
  m_events.onEvent = [](const RunEvents::Event& e) {
    if (e.event == eEncRtmpReconnecting && e.value == 1) std::this_thread::sleep_for(1100ms);
  };
  ASSERT_EQ(m_f.Start(1u << eOutRtmp1 | 1u << eOutRtmp3), 1) << GetLastError();
  Feeder feeder(m_f, 320, 240, false);
  feeder.Run();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yDrop1", true, 5000));
  std::this_thread::sleep_for(3000ms);
  ASSERT_TRUE(m_server.DropPublisher("live", "k3yDrop1"));
  ASSERT_TRUE(m_events.WaitFor(eEncRtmpReconnected, eOutRtmp1, 10s));
  const std::vector<std::pair<int, int>> expected = {
      {eEncRtmpLost, int(WSAECONNRESET)}, {eEncRtmpReconnecting, 1}, {eEncRtmpReconnected, 1}};
  EXPECT_EQ(m_events.Sequence(eOutRtmp1), expected);
  EXPECT_TRUE(m_events.Sequence(eOutRtmp3).empty());
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yDrop1", true, 5000));
  std::this_thread::sleep_for(1500ms);
  // The new publication started again at 0; the other one kept its clock.
  const std::string stat = m_server.Stat();
  const int64_t restarted = std::atoll(XmlValueAfter(stat, "<name>k3yDrop1</name>", "timestamp").c_str());
  const int64_t kept = std::atoll(XmlValueAfter(stat, "<name>k3yKeep2</name>", "timestamp").c_str());
  EXPECT_GT(kept, 5000) << stat;
  EXPECT_LT(restarted, kept - 2000) << stat;
  // The new publication got the metadata again (the frame rate comes only
  // from @setDataFrame).
  EXPECT_EQ(XmlValueAfter(stat, "<name>k3yDrop1</name>", "frame_rate"), "25") << stat;
  EXPECT_EQ(m_f.IsRunning(), 1);
  feeder.Halt();
  m_f.Stop();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yDrop1", false, 5000));
  ASSERT_TRUE(m_server.WaitForPublisher("live2", "k3yKeep2", false, 5000));

  std::vector<std::string> dropped = m_server.Recordings("live");
  ASSERT_EQ(dropped.size(), 2u);
  FlvFile second = WalkFlv(ReadFileBytes(dropped[1]));
  ASSERT_TRUE(second.valid) << second.error;
  // The configuration of both streams, then a key frame at 0 (the server's
  // recordings keep no metadata).
  ASSERT_GE(second.tags.size(), 3u);
  bool videoConfig = false, audioConfig = false;
  for (const FlvTag& t : second.tags) {
    if (t.type == 9 && t.data.size() > 1 && t.data[1] == 1) break;
    videoConfig |= t.type == 9 && t.data[1] == 0;
    audioConfig |= t.type == 8 && t.data.size() > 1 && t.data[1] == 0;
  }
  EXPECT_TRUE(videoConfig);
  EXPECT_TRUE(audioConfig);
  std::vector<const FlvTag*> pictures = Pictures(second);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0]->data[0], 0x17);
  EXPECT_EQ(pictures[0]->timeMs, 0u);
  EXPECT_LE(LargestStep(pictures), 80u);
  EXPECT_EQ(DecodeErrors(dropped[1]), "");

  // The other output lost nothing.
  std::vector<std::string> kept2 = m_server.Recordings("live2");
  ASSERT_EQ(kept2.size(), 1u);
  int frames = 0;
  EXPECT_EQ(DecodeErrors(kept2[0], &frames), "");
  EXPECT_GE(frames, feeder.Pushed() - 3);
  FlvFile whole = WalkFlv(ReadFileBytes(kept2[0]));
  EXPECT_LE(LargestStep(Pictures(whole)), 80u);
}

// The server stalls behind a relay that stops reading: the relay's small
// fixed receive buffer and our bounded send buffer absorb well under a
// second of the stream, so the stall reaches our queue whatever the
// kernel's buffer limits are.
TEST_F(RtmpPublish, StalledServerDropsInputAndStopStaysPrompt) {
  Configure(640, 360, 8000);
  castdesk::test::StallRelay relay;
  ASSERT_TRUE(relay.Start(m_server.RtmpPort()));
  m_keys.push_back("k3yStall3");
  const std::u16string url = U16("rtmp://127.0.0.1:" + std::to_string(relay.Port()) + "/live/k3yStall3");
  ASSERT_EQ(m_f.SetSaveFile(url.c_str(), nullptr, nullptr, eOutRtmp1, nullptr), 1);
  ASSERT_EQ(m_f.Start(1u << eOutRtmp1), 1) << GetLastError();
  Feeder feeder(m_f, 640, 360, true);
  feeder.Run();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yStall3", true, 5000));
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(m_f.DroppedByCongestion(), 0);

  relay.Stall();
  const auto stalled = Clock::now();
  while (m_f.DroppedByCongestion() == 0 && Clock::now() - stalled < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_GT(m_f.DroppedByCongestion(), 0) << "no input dropped while the server stalled";
  CRtmpContainer* out = Output(eOutRtmp1);
  ASSERT_NE(out, nullptr);
  // Input stops at three queued key frames: the queue holds about three seconds.
  std::this_thread::sleep_for(1000ms);
  EXPECT_LE(out->QueuedSpanMs(), 4500);
  EXPECT_LE(out->QueuedBytes(), 4 << 20);

  relay.Resume();
  std::this_thread::sleep_for(2500ms);
  const int droppedBefore = m_f.DroppedByCongestion();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(m_f.DroppedByCongestion(), droppedBefore) << "still dropping after the server came back";
  EXPECT_TRUE(out->IsConnected());
  EXPECT_LT(out->QueuedSpanMs(), 1000) << out->QueuedBytes() << " bytes queued; the relay passed on "
                                       << relay.ForwardedSinceResume() << " since it resumed";
  EXPECT_EQ(m_events.Count(eEncRtmpLost), 0);

  // Stop while the server is stalled again, with the send stuck in the
  // kernel (input is being dropped again), returns in about a second.
  relay.Stall();
  const auto stalledAgain = Clock::now();
  while (m_f.DroppedByCongestion() == droppedBefore && Clock::now() - stalledAgain < 30s)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(m_f.DroppedByCongestion(), droppedBefore);
  feeder.Halt();
  const auto stopping = Clock::now();
  m_f.Stop();
  EXPECT_LT(Clock::now() - stopping, 3s);
  EXPECT_EQ(m_f.IsRunning(), 0);
}

// A slow upload with the long groups of pictures a live uses (4 s): input
// is dropped once the queue falls a few seconds behind real time, not only
// at three queued key frames (twelve seconds); a stop sends what is queued
// within a bounded time, and says what it could not send.
TEST_F(RtmpPublish, SlowUploadKeepsTheLiveNearRealTimeAndTheStopSendsTheRest) {
  // A rate at which the connection's buffers hold well under a second.
  Configure(640, 360, 4000);
  m_f.SetFrameParams(4 * kFps, 0, 0, 0);
  castdesk::test::StallRelay relay;
  ASSERT_TRUE(relay.Start(m_server.RtmpPort()));
  m_keys.push_back("k3yLag5");
  const std::u16string url = U16("rtmp://127.0.0.1:" + std::to_string(relay.Port()) + "/live/k3yLag5");
  ASSERT_EQ(m_f.SetSaveFile(url.c_str(), nullptr, nullptr, eOutRtmp1, nullptr), 1);
  ASSERT_EQ(m_f.Start(1u << eOutRtmp1), 1) << GetLastError();
  Feeder feeder(m_f, 640, 360, true);
  feeder.Run();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yLag5", true, 5000));
  std::this_thread::sleep_for(1000ms);
  CRtmpContainer* out = Output(eOutRtmp1);
  ASSERT_NE(out, nullptr);

  // A stalled upload: input is dropped once the queue is the live's lag
  // behind, beside what the connection's buffers absorb.
  ASSERT_EQ(m_f.DroppedByCongestion(), 0);
  relay.Stall();
  const auto stalledFirst = Clock::now();
  while (m_f.DroppedByCongestion() == 0 && Clock::now() - stalledFirst < 15s) std::this_thread::sleep_for(20ms);
  const auto untilDropMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalledFirst).count();
  std::printf("stalled upload: input dropped after %lld ms, queue %lld ms\n", static_cast<long long>(untilDropMs),
              static_cast<long long>(out->QueuedMs()));
  EXPECT_GT(m_f.DroppedByCongestion(), 0);
  EXPECT_LT(untilDropMs, CRtmpContainer::kMaxLiveLagMs + 3000);
  std::this_thread::sleep_for(1000ms);

  // Back to real time once the upload goes on.
  relay.Resume();
  const auto resumed = Clock::now();
  while (out->QueuedMs() > 500 && Clock::now() - resumed < 10s) std::this_thread::sleep_for(50ms);
  EXPECT_LE(out->QueuedMs(), 500);

  // A stop with two seconds queued: sent before the stop returns.
  relay.Stall();
  const auto stalled = Clock::now();
  while (out->QueuedMs() < 2000 && Clock::now() - stalled < 10s) std::this_thread::sleep_for(20ms);
  feeder.Halt();
  const int64_t queuedMs = out->QueuedMs();
  EXPECT_GE(queuedMs, 1000);
  relay.Resume();
  const auto stopping = Clock::now();
  m_f.Stop();
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
  EXPECT_LT(stopMs, 3000);
  EXPECT_TRUE(m_server.WaitForPublisher("live", "k3yLag5", false, 5000));
  std::vector<std::string> recordings = m_server.Recordings("live");
  ASSERT_EQ(recordings.size(), 1u);
  FlvFile flv = WalkFlv(ReadFileBytes(recordings[0]));
  ASSERT_TRUE(flv.valid) << flv.error;
  std::vector<const FlvTag*> pictures = Pictures(flv);
  ASSERT_FALSE(pictures.empty());
  // Every frame the encoder took is on the server, to the last.
  const int64_t lastMs = m_events.lastFrameId.load() * 40;
  std::printf("stop with %lld ms queued: %lld ms, last picture sent at %u ms of %lld\n",
              static_cast<long long>(queuedMs), static_cast<long long>(stopMs), pictures.back()->timeMs,
              static_cast<long long>(lastMs));
  EXPECT_GE(int64_t(pictures.back()->timeMs), lastMs - 40);
  EXPECT_EQ(AllLogText().find("items="), std::string::npos);
}

// A stop while the upload stays stalled returns within its bound and logs
// what it could not send.
TEST_F(RtmpPublish, StopOnAStalledUploadReportsWhatItDropped) {
  Configure(320, 240, 600);
  castdesk::test::StallRelay relay;
  ASSERT_TRUE(relay.Start(m_server.RtmpPort()));
  m_keys.push_back("k3yDrop6");
  const std::u16string url = U16("rtmp://127.0.0.1:" + std::to_string(relay.Port()) + "/live/k3yDrop6");
  ASSERT_EQ(m_f.SetSaveFile(url.c_str(), nullptr, nullptr, eOutRtmp1, nullptr), 1);
  ASSERT_EQ(m_f.Start(1u << eOutRtmp1), 1) << GetLastError();
  Feeder feeder(m_f, 320, 240, true);
  feeder.Run();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yDrop6", true, 5000));
  relay.Stall();
  CRtmpContainer* out = Output(eOutRtmp1);
  ASSERT_NE(out, nullptr);
  const auto stalled = Clock::now();
  while (out->QueuedMs() < 1500 && Clock::now() - stalled < 10s) std::this_thread::sleep_for(20ms);
  feeder.Halt();
  const auto stopping = Clock::now();
  m_f.Stop();
  EXPECT_LT(Clock::now() - stopping, 3s);
  const std::string log = AllLogText();
  const size_t at = log.find("items=");
  ASSERT_NE(at, std::string::npos) << "no report of what the stop dropped";
  EXPECT_GT(std::atoi(log.c_str() + at + 6), 0);
}

TEST_F(RtmpPublish, OutageKeepsTheBacklogBoundedAndTheTimelineWhole) {
  Configure(160, 120, 300);
  Publish(eOutRtmp1, "live", "k3yOutage4");
  ASSERT_EQ(m_f.Start(1u << eOutRtmp1), 1) << GetLastError();
  Feeder feeder(m_f, 160, 120, false);
  feeder.Fast(10);
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yOutage4", true, 5000));
  feeder.Fast(40);
  std::this_thread::sleep_for(500ms);

  m_server.Stop();
  feeder.Fast(kFps);  // the loss shows at the next send
  ASSERT_TRUE(m_events.WaitFor(eEncRtmpReconnectFailed, eOutRtmp1, 10s)) << "the loss was not noticed";
  CRtmpContainer* out = Output(eOutRtmp1);
  ASSERT_NE(out, nullptr);
  // A minute of media while the server is away.
  int64_t largestSpan = 0;
  for (int second = 0; second < 60; ++second) {
    feeder.Fast(kFps);
    largestSpan = std::max(largestSpan, out->QueuedSpanMs());
  }
  // The output in its reconnection loop bounds its own backlog and holds no
  // input back.
  EXPECT_EQ(m_f.DroppedByCongestion(), 0);
  EXPECT_GT(largestSpan, 20000);
  // Beyond the bound only by the group of pictures that cannot be cut yet.
  EXPECT_LE(largestSpan, CRtmpContainer::kMaxBacklogMs + 2000);
  {
    std::vector<std::pair<int, int>> seq = m_events.Sequence(eOutRtmp1);
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(seq[0].first, eEncRtmpLost);
    EXPECT_EQ(seq[1], std::make_pair(int(eEncRtmpReconnecting), 1));
    EXPECT_EQ(seq[2], std::make_pair(int(eEncRtmpReconnectFailed), int(WSAECONNRESET)));
  }

  ASSERT_TRUE(m_server.Restart()) << m_server.Error();
  ASSERT_TRUE(m_events.WaitFor(eEncRtmpReconnected, eOutRtmp1, 10s));
  // At the pace of a capture, so that the backlog leaves before new input
  // would find it congested.
  feeder.Run();
  std::this_thread::sleep_for(2000ms);
  feeder.Halt();
  std::this_thread::sleep_for(500ms);
  m_f.Stop();
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yOutage4", false, 5000));

  std::vector<std::string> recordings = m_server.Recordings("live");
  ASSERT_EQ(recordings.size(), 2u);
  FlvFile after = WalkFlv(ReadFileBytes(recordings[1]));
  ASSERT_TRUE(after.valid) << after.error;
  std::vector<const FlvTag*> pictures = Pictures(after);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0]->data[0], 0x17);
  // The backlog kept its own timeline: it ends where the media ended, about
  // thirty seconds after it starts, and audio and video end together.
  const uint32_t videoEnd = pictures.back()->timeMs;
  uint32_t audioEnd = 0;
  for (const FlvTag& t : after.tags)
    if (t.type == 8) audioEnd = std::max(audioEnd, t.timeMs);
  EXPECT_GT(videoEnd, 25000u);
  EXPECT_LT(videoEnd, uint32_t(CRtmpContainer::kMaxBacklogMs + 4000));
  EXPECT_NEAR(double(audioEnd), double(videoEnd), 1000.0);
  LargestStep(pictures);
  EXPECT_EQ(DecodeErrors(recordings[1]), "");
}

// A server whose process dies leaves its output reconnecting with a growing
// backlog; the FLV recorded beside it keeps every frame, and its video runs
// to the end with its audio.
TEST_F(RtmpPublish, KilledServerCostsTheRecordingBesideItNothing) {
  Configure(160, 120, 300);
  Publish(eOutRtmp1, "live", "k3yKilled7");
  TempFolder folder;
  const std::string flvPath = folder.File("beside.flv");
  std::u16string file = U16(flvPath);
  ASSERT_EQ(m_f.SetSaveFile(file.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
  ASSERT_EQ(m_f.Start(1u << eOutFlvFile | 1u << eOutRtmp1), 1) << GetLastError();
  Feeder feeder(m_f, 160, 120, false);
  feeder.Fast(10);
  ASSERT_TRUE(m_server.WaitForPublisher("live", "k3yKilled7", true, 5000));
  feeder.Fast(2 * kFps);
  CRtmpContainer* out = Output(eOutRtmp1);
  ASSERT_NE(out, nullptr);
  const auto sending = Clock::now();
  while (out->QueuedItems() > 0 && Clock::now() - sending < 10s) std::this_thread::sleep_for(10ms);

  ASSERT_EQ(kill(m_server.Pid(), SIGKILL), 0);
  m_server.Stop();  // reaps it
  feeder.Fast(kFps);  // the loss shows at the next send
  ASSERT_TRUE(m_events.WaitFor(eEncRtmpReconnectFailed, eOutRtmp1, 10s)) << "the loss was not noticed";
  // Ten seconds of media with the server gone: its backlog grows past
  // three key frames.
  for (int second = 0; second < 10; ++second) feeder.Fast(kFps);
  EXPECT_GT(out->QueuedSpanMs(), 5000);
  EXPECT_FALSE(out->IsConnected());
  EXPECT_EQ(m_f.DroppedByCongestion(), 0);
  m_f.Stop();
  EXPECT_EQ(m_events.Count(eEncFrameDropped), 0);

  int frames = 0;
  EXPECT_EQ(DecodeErrors(flvPath, &frames), "");
  EXPECT_EQ(frames, feeder.Pushed());
  FlvFile flv = WalkFlv(ReadFileBytes(flvPath));
  ASSERT_TRUE(flv.valid) << flv.error;
  std::vector<const FlvTag*> pictures = Pictures(flv);
  ASSERT_FALSE(pictures.empty());
  EXPECT_LE(LargestStep(pictures), 40u);
  uint32_t audioEnd = 0;
  for (const FlvTag& t : flv.tags)
    if (t.type == 8) audioEnd = std::max(audioEnd, t.timeMs);
  EXPECT_NEAR(double(pictures.back()->timeMs), double(audioEnd), 200.0);
  std::string duration;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
              "csv=p=0", flvPath},
             &duration);
  const double lastVideo = std::atof(duration.substr(duration.rfind('\n', duration.size() - 2) + 1).c_str());
  EXPECT_NEAR(lastVideo, double(feeder.Pushed() - 1) / kFps, 0.1) << "the video stops before the end";
}

TEST_F(RtmpPublish, DelayedOutputSendsOnlyWhatIsOldEnough) {
  Configure(320, 240, 400);
  Publish(eOutRtmp1, "live", "k3yNow5");
  Publish(eOutRtmp2, "live2", "k3yLater6", 3);
  ASSERT_EQ(m_f.Start(1u << eOutRtmp1 | 1u << eOutRtmp2), 1) << GetLastError();
  Feeder feeder(m_f, 320, 240, false);
  feeder.Run();
  ASSERT_TRUE(m_server.WaitForPublisher("live2", "k3yLater6", true, 5000));
  std::this_thread::sleep_for(5000ms);
  const int64_t now = m_events.LastHighest(eOutRtmp1);
  const int64_t later = m_events.LastHighest(eOutRtmp2);
  feeder.Halt();
  EXPECT_GT(now, 3500);
  EXPECT_GT(later, 500);
  EXPECT_NEAR(double(now - later), 3000.0, 1100.0);
}

TEST_F(RtmpPublish, UnreachableServerOrBadUrlFailsStartAndClosesTheFile) {
  const int port = ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string closedPort = std::to_string(port);

  struct Case {
    std::string url;
    uint32_t error;
  } cases[] = {
      {"rtmp://127.0.0.1:" + closedPort + "/live/k3yClosed8", WSAECONNRESET},
      {"rtmp://127.0.0.1:" + std::to_string(m_server.RtmpPort()) + "/live", ERROR_INVALID_PARAMETER},
      {"rtmp://127.0.0.1:" + std::to_string(m_server.RtmpPort()) + "/live/k3y Spaced", ERROR_INVALID_PARAMETER},
  };
  m_keys.push_back("k3yClosed8");
  m_keys.push_back("Spaced");
  Configure(160, 120, 300);
  TempFolder folder;
  const std::string path = folder.File("with-rtmp.flv");
  std::u16string file = U16(path);
  for (const Case& c : cases) {
    ASSERT_EQ(m_f.SetSaveFile(file.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
    std::u16string url = U16(c.url);
    ASSERT_EQ(m_f.SetSaveFile(url.c_str(), nullptr, nullptr, eOutRtmp1, nullptr), 1) << c.url;
    SetLastError(0);
    const auto started = Clock::now();
    EXPECT_EQ(m_f.Start(1u << eOutFlvFile | 1u << eOutRtmp1), 0) << c.url;
    EXPECT_EQ(GetLastError(), c.error) << c.url;
    EXPECT_LT(Clock::now() - started, 3s) << c.url;
    EXPECT_EQ(m_f.IsRunning(), 0);
    EXPECT_EQ(m_f.OutputObject(eOutFlvFile), nullptr);
    // No descriptor of the process still points at the file.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), path) << c.url;
    }
  }
}

}  // namespace
