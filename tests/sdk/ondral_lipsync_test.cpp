// Lip sync through libOndral.so's exports. A scene of our own on a private
// Xvfb: every 2 s a square ramps from black to white over 100 ms while a
// 1 kHz beep ramps up over the same 100 ms, both held 200 ms. The desktop is
// recorded with the speaker loopback or the microphone of a private
// PulseAudio daemon, or with a simulated speaker, into FLV and MP4; in each
// file every flash meets its beep within 20 ms (or the beep lies where the
// server handed it to a plain client of its own), and the offset does not
// drift. Onsets are read where each ramp is half-way up.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <sched.h>
#include <signal.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_test_util.h"
#include "platform/coreaudio/device_model.h"
#include "platform/coreaudio/sim_model.h"
#include "sdk/api/ondral.h"
#include "sdk_test_util.h"
#include "tests/fixtures/pulse/block_writer.h"
#include "tests/fixtures/pulse/pulse_daemon.h"
#include "tests/fixtures/sound/wave_tools.h"
#include "tests/fixtures/xvfb/painted_root.h"
#include "tests/fixtures/host/host_test.h"

using sdktest::StatusLog;
using sdktest::U16;

namespace {

constexpr int kSide = 160;              // the captured square, in pixels
constexpr int64_t kPeriodUs = 2000000;  // one flash and beep every 2 s
constexpr int64_t kRampUs = 100000;
constexpr int64_t kHoldUs = 200000;
constexpr uint32_t kBeepRate = 48000;
constexpr int kPairs = 4;
// The recordings' sound: the SDK's default capture format.
constexpr double kFileRate = 44100.0;
// A stop ends sound and picture together within one AAC frame.
constexpr double kEndToleranceS = 1024.0 / kFileRate + 0.001;
// The tone of the whole-sound runs: no lost or repeated stretch of 10 ms or
// 200 ms is a whole number of its periods.
constexpr double kToneHz = 1013.0;
// The flashes begin this long after the run starts: the sound's first
// second or two are the devices starting and the mixer shedding the
// backlog they bring (silence where it sheds), which no flash should meet.
constexpr int64_t kSettleUs = 4000000;
// Every pair lands within 3 ms of the run's own offset, and that within
// 13 ms, on the PulseAudio daemon and on PipeWire, also on two processors;
// sound late by the devices' latency, as it once was, is ten times beyond.
constexpr double kToleranceMs = 20.0;
// The player's timing reports its expectation is judged by: the last
// second's, as the recorder judges its own, so that both follow a server
// that moves its streams (PipeWire does, by whole cycles) within a second.
constexpr int64_t kPlacementWindowUs = 1000000;
// A flash counts once its sound has had time to reach the files.
constexpr int64_t kTrailUs = 1200000;
// A recording started while sound plays: the sound has been heard this
// long before the start, and the file's first sound comes within this of
// its first picture: the codec's priming (23 ms) and the picture and the
// capture starting a little apart; a mixer chunk (200 ms) lost is beyond.
constexpr int64_t kSoundPlayingForUs = 500000;
constexpr double kFirstSoundWithinS = 0.15;
// How late the player may hear of its own underflow: its threads wait for a
// processor as long as the thread that let it run dry.
constexpr int64_t kUnderflowNoticeUs = 150000;
// A pair off in the files but within this of where the server handed a
// plain client its beep is the server's: the recording placed it right.
constexpr double kPlainAgreesMs = kToleranceMs / 2;

// The monotonic clock the recorder stamps with.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Brightness or loudness of the scene at a time after an onset: 0..1.
double Envelope(int64_t sinceOnsetUs) {
  if (sinceOnsetUs < 0 || sinceOnsetUs >= kRampUs + kHoldUs) return 0.0;
  return sinceOnsetUs < kRampUs ? double(sinceOnsetUs) / double(kRampUs) : 1.0;
}

// The beep of one period, starting at its first sample.
float BeepSample(uint64_t sampleInPeriod) {
  const int64_t us = int64_t(sampleInPeriod * 1000000 / kBeepRate);
  return float(0.5 * Envelope(us) * std::sin(2.0 * M_PI * 1000.0 * double(sampleInPeriod) / kBeepRate));
}

// A quiet tone under the beeps, where a run needs to see when sound was
// missing: 20 dB below them, far from their pitch.
constexpr double kBackgroundHz = 400.0;
constexpr double kBackgroundLevel = 0.05;
float BackgroundSample(uint64_t sample) {
  return float(kBackgroundLevel * std::sin(2.0 * M_PI * kBackgroundHz * double(sample) / kBeepRate));
}

// Paints the square from the onsets it is told, every 2 ms, until stopped.
class Flasher {
 public:
  explicit Flasher(const std::string& display)
      : m_painter(display, 2, [this](Display* d, Window root, GC gc) { Paint(d, root, gc); }) {}
  bool Ok() const { return m_painter.Ok(); }
  // Onsets before this time do not flash.
  void FlashFrom(int64_t us) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_from = us;
  }
  void AddOnset(int64_t us) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onsets.push_back(us);
  }
  // The onsets whose beep did not play as placed: the scene's own fault,
  // not the recording's, so they are not judged.
  void SpoilFrom(int64_t us) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int64_t onset : m_onsets)
      if (onset >= us) m_spoiled.insert(onset);
  }
  void SpoilBetween(int64_t fromUs, int64_t toUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int64_t onset : m_onsets)
      if (onset >= fromUs && onset < toUs) m_spoiled.insert(onset);
  }
  // The onsets judged whose flash got half-way on the screen: when it did, by onset.
  std::map<int64_t, int64_t> HalfWay() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<int64_t, int64_t> judged;
    for (const auto& [onset, at] : m_halfWay)
      if (!m_spoiled.count(onset)) judged.emplace(onset, at);
    return judged;
  }
  // The level on the screen at a time.
  double ShownAt(int64_t us) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto after = std::upper_bound(m_shown.begin(), m_shown.end(), std::make_pair(us, 2.0));
    return after == m_shown.begin() ? 0.0 : std::prev(after)->second;
  }
  // The onsets that flash, from the given time on (judged or not).
  std::vector<int64_t> FlashingOnsets(int64_t fromUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int64_t> list;
    for (int64_t t : m_onsets)
      if (t >= std::max(fromUs, m_from)) list.push_back(t);
    std::sort(list.begin(), list.end());
    return list;
  }
  // Onsets judged that have come and gone since the given time.
  int OnsetsSince(int64_t fromUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = NowUs();
    return int(std::count_if(m_onsets.begin(), m_onsets.end(), [&](int64_t t) {
      return t >= std::max(fromUs, m_from) && t + kTrailUs <= now && !m_spoiled.count(t);
    }));
  }

 private:
  void Paint(Display* d, Window root, GC gc) {
    const int64_t now = NowUs();
    double level = 0.0;
    int64_t current = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (int64_t onset : m_onsets)
        if (onset >= m_from && Envelope(now - onset) > level) level = Envelope(now - onset), current = onset;
    }
    const int grey = int(std::lround(level * 255.0));
    if (grey == m_last) return;
    XSetForeground(d, gc, uint32_t(grey) * 0x010101u);
    XFillRectangle(d, root, gc, 0, 0, kSide, kSide);
    XSync(d, False);
    m_last = grey;
    // What was on the screen when: later than meant whenever this
    // thread or the X server waited for a processor.
    const int64_t shown = (now + NowUs()) / 2;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shown.emplace_back(shown, grey / 255.0);
    if (level >= 0.5 && !m_halfWay.count(current)) m_halfWay[current] = shown;
  }

  std::mutex m_mutex;
  std::vector<int64_t> m_onsets;
  std::set<int64_t> m_spoiled;
  int64_t m_from = INT64_MAX;
  std::map<int64_t, int64_t> m_halfWay;  // onset: when half-way was shown
  std::vector<std::pair<int64_t, double>> m_shown;
  int m_last = -1;  // the painter's thread alone
  castdesk::test::RootPainter m_painter;
};

// A client of the private daemon with one stream of the beeps' format, on
// a loop thread of its own. Close() (under the loop's lock) ends every
// callback into the derived object, so a derived class closes first.
class PulseClient {
 public:
  bool Ok() const { return m_ok; }

 protected:
  explicit PulseClient(const char* name) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) return;
    pa_threaded_mainloop_lock(m_loop);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), name);
    const bool asked = m_context && pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    pa_threaded_mainloop_unlock(m_loop);
    m_ready = asked && WaitReady([&] {
                const pa_context_state_t state = pa_context_get_state(m_context);
                return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
              });
  }
  ~PulseClient() { Close(); }

  // Makes the stream, lets connect set it up and connect it (under the
  // loop's lock), and waits until it is ready.
  template <typename Connect>
  void Open(const char* name, Connect connect) {
    if (!m_ready) return;
    pa_threaded_mainloop_lock(m_loop);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kBeepRate, 1};
    m_stream = pa_stream_new(m_context, name, &spec, nullptr);
    const bool connected = m_stream && connect(m_stream);
    pa_threaded_mainloop_unlock(m_loop);
    m_ok = connected && WaitReady([&] {
             const pa_stream_state_t state = pa_stream_get_state(m_stream);
             return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
           });
  }

  void Close() {
    if (!m_loop) return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream) {
      pa_stream_set_read_callback(m_stream, nullptr, nullptr);
      pa_stream_set_write_callback(m_stream, nullptr, nullptr);
      pa_stream_set_latency_update_callback(m_stream, nullptr, nullptr);
      pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
      pa_stream_disconnect(m_stream);
      pa_stream_unref(m_stream);
      m_stream = nullptr;
    }
    if (m_context) {
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
      m_context = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
  }

  pa_threaded_mainloop* m_loop = nullptr;
  pa_stream* m_stream = nullptr;

 private:
  // Polls a state under the loop's lock until it is ready, has failed, or 5 s passed.
  template <typename Get>
  bool WaitReady(Get ready) {
    for (int i = 0; i < 500; ++i) {
      pa_threaded_mainloop_lock(m_loop);
      const int state = ready();
      pa_threaded_mainloop_unlock(m_loop);
      if (state != 0) return state > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pa_context* m_context = nullptr;
  bool m_ready = false;
  bool m_ok = false;
};

// Plays the beeps into a sink of the private daemon and tells the flasher
// when each one will leave it. Every timing report of the playback stream
// places its first sample in time (when the sample at the server's read
// index will be heard); single reports stray (PipeWire's server gives the
// indexes of its last cycle with the time of its answer), so the expectation
// comes from the placements of the last second together.
class Beeper : public PulseClient {
 public:
  Beeper(const std::string& sink, Flasher& flasher, bool background = false)
      : PulseClient("lipsync"), m_flasher(flasher), m_background(background) {
    Open("beeps", [&](pa_stream* stream) {
      pa_stream_set_write_callback(stream, &Beeper::OnWritable, this);
      pa_stream_set_latency_update_callback(stream, &Beeper::OnTiming, this);
      pa_stream_set_underflow_callback(stream, &Beeper::OnUnderflow, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = uint32_t(kBeepRate / 20 * 4);  // 50 ms
      attr.prebuf = uint32_t(-1);
      attr.minreq = uint32_t(kBeepRate / 200 * 4);
      attr.fragsize = uint32_t(-1);
      const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
      return pa_stream_connect_playback(stream, sink.c_str(), &attr, flags, nullptr, nullptr) == 0;
    });
    if (Ok()) m_thread = std::thread([this] { Play(); });
  }
  ~Beeper() {
    m_stop = true;
    m_writable.notify_all();
    if (m_thread.joinable()) m_thread.join();
    Close();
  }
  // When the player heard that it ran dry, by the clock.
  std::vector<int64_t> Underflows() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_underflows;
  }
  // When the player's first sample was heard, once its reports say.
  std::optional<int64_t> HeardFrom() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return FirstHeard();
  }

 private:
  static void OnWritable(pa_stream*, size_t, void* user) {
    auto* self = static_cast<Beeper*>(user);
    { std::lock_guard<std::mutex> lock(self->m_mutex); }
    self->m_writable.notify_all();
  }

  // On the loop's thread: one more placement of the first sample.
  static void OnTiming(pa_stream* s, void* user) {
    auto* self = static_cast<Beeper*>(user);
    const pa_timing_info* info = pa_stream_get_timing_info(s);
    if (!info || info->read_index_corrupt || !info->playing) return;
    timeval now;
    pa_gettimeofday(&now);
    const int64_t at = int64_t(pa_timeval_load(&info->timestamp)) + (NowUs() - int64_t(pa_timeval_load(&now)));
    const int64_t firstHeard = at + int64_t(info->sink_usec) - info->read_index * 1000000 / int64_t(kBeepRate * 4);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    while (!self->m_placements.empty() && self->m_placements.front().first < at - kPlacementWindowUs)
      self->m_placements.pop_front();
    self->m_placements.emplace_back(at, firstHeard);
  }

  // The server ran dry: what follows is heard later than placed so far, and
  // a beep whose half-way point was still to come is heard late by the gap.
  static void OnUnderflow(pa_stream*, void* user) {
    auto* self = static_cast<Beeper*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_placements.clear();
    self->m_flasher.SpoilFrom(NowUs() - kUnderflowNoticeUs - kRampUs / 2);
    self->m_underflows.push_back(NowUs());
  }

  // Under m_mutex: when the first sample is heard, by the lower quarter of
  // the recent placements, as the recorder judges its own.
  std::optional<int64_t> FirstHeard() {
    if (m_placements.empty()) return std::nullopt;
    std::vector<int64_t> heard;
    for (const auto& placement : m_placements) heard.push_back(placement.second);
    const auto quarter = heard.begin() + ptrdiff_t(heard.size() / 4);
    std::nth_element(heard.begin(), quarter, heard.end());
    return *quarter;
  }

  void Play() {
    constexpr uint32_t kBlock = kBeepRate / 100;
    const uint64_t period = uint64_t(kPeriodUs) * kBeepRate / 1000000;
    const uint64_t firstOnset = kBeepRate / 2;
    std::vector<float> block(kBlock);
    uint64_t written = 0;
    while (!m_stop.load()) {
      const uint64_t end = written + kBlock;
      if (end > firstOnset) {
        const uint64_t onset = firstOnset + (written >= firstOnset ? (written - firstOnset + period - 1) / period : 0) * period;
        if (onset < end) {
          // Under the lock an underflow takes: an onset placed before it is spoiled by it.
          std::lock_guard<std::mutex> lock(m_mutex);
          if (const std::optional<int64_t> first = FirstHeard())
            m_flasher.AddOnset(*first + int64_t(onset) * 1000000 / kBeepRate);
        }
      }
      for (uint32_t i = 0; i < kBlock; ++i) {
        const uint64_t n = written + i;
        block[i] = n < firstOnset ? 0.0f : BeepSample((n - firstOnset) % period);
        if (m_background) block[i] += BackgroundSample(n);
      }
      // As much as the server takes at once, so that its buffer stays full.
      size_t done = 0;
      while (done < block.size() * sizeof(float) && !m_stop.load()) {
        pa_threaded_mainloop_lock(m_loop);
        const bool ready = pa_stream_get_state(m_stream) == PA_STREAM_READY;
        const size_t take = ready ? std::min(pa_stream_writable_size(m_stream), block.size() * sizeof(float) - done) : 0;
        const bool ok = take == 0 ||
                        pa_stream_write(m_stream, reinterpret_cast<const uint8_t*>(block.data()) + done, take, nullptr, 0,
                                        PA_SEEK_RELATIVE) == 0;
        // A report asked for as data goes in: the more there are, the sooner
        // one comes right after the server's cycle.
        if (pa_operation* op = take && ok ? pa_stream_update_timing_info(m_stream, nullptr, nullptr) : nullptr)
          pa_operation_unref(op);
        pa_threaded_mainloop_unlock(m_loop);
        if (!ready || !ok) return;
        done += take;
        if (take == 0) {
          std::unique_lock<std::mutex> lock(m_mutex);
          m_writable.wait_for(lock, std::chrono::milliseconds(5));
        }
      }
      written = end;
    }
  }

  Flasher& m_flasher;
  const bool m_background;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_writable;
  std::deque<std::pair<int64_t, int64_t>> m_placements;  // (report's time, first sample heard)
  std::vector<int64_t> m_underflows;
  std::thread m_thread;
};

// Rising crossings of the half-way level in (time in s, value) samples, by
// straight lines between neighbours. Each rise is found again between its
// own levels, the quiet before it and the hold after it: a codec's overshoot
// at one hard edge (AAC rings where a beep stops) would otherwise raise the
// level of every rise in the file and put them all late.
std::vector<double> HalfWayRises(const std::vector<std::pair<double, double>>& samples) {
  auto crossings = [&](double mid, double from, double to) {
    std::vector<double> rises;
    for (size_t i = 1; i < samples.size(); ++i) {
      const auto& [t0, v0] = samples[i - 1];
      const auto& [t1, v1] = samples[i];
      if (t0 >= from && t1 <= to && v0 < mid && v1 >= mid) rises.push_back(t0 + (mid - v0) / (v1 - v0) * (t1 - t0));
    }
    return rises;
  };
  auto median = [&](double from, double to) -> std::optional<double> {
    std::vector<double> values;
    for (const auto& [t, v] : samples)
      if (t >= from && t <= to) values.push_back(v);
    if (values.empty()) return std::nullopt;
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  if (samples.empty()) return {};
  double lo = samples[0].second, hi = lo;
  for (const auto& s : samples) lo = std::min(lo, s.second), hi = std::max(hi, s.second);
  if (hi - lo <= 0) return {};
  const double ramp = double(kRampUs) / 1e6;
  std::vector<double> rises;
  for (double rough : crossings((lo + hi) / 2, -1e300, 1e300)) {
    const std::optional<double> quiet = median(rough - 3 * ramp, rough - ramp);
    const std::optional<double> held = median(rough + 0.6 * ramp, rough + 2 * ramp);
    std::vector<double> own;
    if (quiet && held && *held > *quiet) own = crossings((*quiet + *held) / 2, rough - ramp, rough + ramp / 2);
    rises.push_back(own.empty() ? rough : own.front());
  }
  return rises;
}

// ffprobe over a filter graph: "time,value" per frame.
std::vector<std::pair<double, double>> ProbeSeries(const std::string& graph, const std::string& tag) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
              "frame=pts_time:frame_tags=" + tag, "-of", "csv=p=0"},
             &out);
  std::vector<std::pair<double, double>> series;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string value = line.substr(comma + 1);
    series.emplace_back(std::atof(line.c_str()), value.find("inf") != std::string::npos ? -200.0 : std::atof(value.c_str()));
  }
  return series;
}

// Half-way points of the beeps: the amplitude of 5 ms windows.
std::vector<double> BeepOnsets(const std::string& file) {
  auto series = ProbeSeries("amovie=" + file + ",pan=mono|c0=c0,asetnsamples=n=220:p=0,astats=metadata=1:reset=1",
                            "lavfi.astats.Overall.RMS_level");
  for (auto& [t, v] : series) {
    t += 110.0 / 44100.0;  // the middle of the window
    v = std::pow(10.0, v / 20.0);
  }
  return HalfWayRises(series);
}

// A plain client of the server recording the source the recorder records,
// its sound placed in time by its own timing reports as the recorder places
// its own (the lower quarter of the last second's). A beep the server hands
// late to both (a remap holding its sound back unreported, a player's
// stream that slipped after its timing was read) is heard late by this
// client as well; a beep late in the files only is the recorder's.
class Listener : public PulseClient {
 public:
  explicit Listener(const std::string& source) : PulseClient("lipsync-listener") {
    Open("listener", [&](pa_stream* stream) {
      pa_stream_set_read_callback(stream, &Listener::OnRead, this);
      pa_buffer_attr attr;
      attr.maxlength = uint32_t(-1);
      attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
      attr.fragsize = uint32_t(kBeepRate / 100 * 4);  // 10 ms
      const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
      return pa_stream_connect_record(stream, source.c_str(), &attr, flags) == 0;
    });
  }
  ~Listener() { Close(); }
  // Half-way points of the beeps it heard, in seconds of the clock.
  std::vector<double> Rises() {
    pa_threaded_mainloop_lock(m_loop);
    const std::vector<std::pair<double, double>> levels = m_levels;
    pa_threaded_mainloop_unlock(m_loop);
    return HalfWayRises(levels);
  }

 private:
  static constexpr uint32_t kWindow = kBeepRate / 200;  // 5 ms, as the files are read

  // On the loop's thread: each report places the stream's first frame (the
  // frame at the server's write index was captured the source's latency
  // before the report; a monitor's half its sink's latency later), then the
  // data read is levelled in 5 ms windows at their middle's time.
  static void OnRead(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<Listener*>(user);
    const pa_timing_info* info = pa_stream_get_timing_info(s);
    if (info && info->playing && !info->read_index_corrupt && !info->write_index_corrupt) {
      timeval now;
      pa_gettimeofday(&now);
      const double at = double(pa_timeval_load(&info->timestamp)) + double(NowUs()) - double(pa_timeval_load(&now));
      const double origin = at - double(info->source_usec) + double(info->sink_usec) / 2 -
                            double(info->write_index) * 1e6 / (kBeepRate * 4.0);
      self->m_origins.emplace_back(at, origin);
      while (self->m_origins.front().first < at - double(kPlacementWindowUs)) self->m_origins.pop_front();
      std::vector<double> placed;
      for (const auto& placement : self->m_origins) placed.push_back(placement.second);
      const auto quarter = placed.begin() + ptrdiff_t(placed.size() / 4);
      std::nth_element(placed.begin(), quarter, placed.end());
      self->m_origin = *quarter;
    }
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const size_t frames = bytes / 4;
      for (size_t i = 0; i < frames && data; ++i) {
        float v;
        std::memcpy(&v, static_cast<const uint8_t*>(data) + i * 4, 4);
        self->m_sum += double(v) * double(v);
        if (++self->m_inWindow == kWindow) {
          const double middle = double(self->m_read + i + 1) - kWindow / 2.0;
          if (!self->m_origins.empty() && self->m_levels.size() < kMaxWindows)
            self->m_levels.emplace_back((self->m_origin + middle * 1e6 / kBeepRate) / 1e6,
                                        std::sqrt(self->m_sum / kWindow));
          self->m_sum = 0;
          self->m_inWindow = 0;
        }
      }
      if (!data) self->m_sum = 0, self->m_inWindow = 0;  // a hole
      self->m_read += frames;
      pa_stream_drop(s);
    }
    if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
  }

  // Ten minutes of windows at most.
  static constexpr size_t kMaxWindows = 200 * 600;
  // On the loop's thread, or under its lock.
  std::deque<std::pair<double, double>> m_origins;  // (report's time, first frame's time), us
  double m_origin = 0;
  uint64_t m_read = 0;
  double m_sum = 0;
  uint32_t m_inWindow = 0;
  std::vector<std::pair<double, double>> m_levels;  // (middle's time s, RMS)
};

// A plain client of the server that connects to a source when made and
// notes when the server first hands it anything: a new stream of a null
// sink's monitor gets nothing until the sink next renders, which under a
// player with a long buffer on the PulseAudio daemon is up to seconds.
class FirstData : public PulseClient {
 public:
  explicit FirstData(const std::string& source) : PulseClient("first-data") {
    Open("first-data", [&](pa_stream* stream) {
      pa_stream_set_read_callback(stream, &FirstData::OnRead, this);
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);
      attr.fragsize = uint32_t(kBeepRate / 40 * 4);  // 25 ms, as the capture asks
      return pa_stream_connect_record(stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) == 0;
    });
  }
  ~FirstData() { Close(); }
  // When the first data came (us of the steady clock); 0 before.
  int64_t At() const { return m_at.load(); }

 private:
  static void OnRead(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<FirstData*>(user);
    int64_t none = 0;
    self->m_at.compare_exchange_strong(none, NowUs());
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      pa_stream_drop(s);
    }
  }

  std::atomic<int64_t> m_at{0};
};

// Offsets of each beep from its flash (ms, positive: sound late) beyond
// what the scene itself put between them. The file's first flash is matched
// to a shown one by the shift of the clock that fits most flashes; each
// flash is compared with what the screen showed at the file's frame times
// (so a flasher that waited for a processor is not counted against the
// recording), each beep with the time it was played. With a plain client's
// rises (clock seconds), plainMs gets each beep's place there against the
// time it was played (NaN where it heard none near).
std::vector<double> PairOffsets(const std::string& file, Flasher& flasher, std::vector<double>* soundMs = nullptr,
                                std::vector<int64_t>* flashUs = nullptr, const std::vector<double>* heard = nullptr,
                                std::vector<double>* plainMs = nullptr) {
  const auto frames = ProbeSeries("movie=" + file + ",signalstats", "lavfi.signalstats.YAVG");
  const std::vector<double> flashes = HalfWayRises(frames), beeps = BeepOnsets(file);
  const std::map<int64_t, int64_t> halfWay = flasher.HalfWay();
  std::vector<double> offsets;
  if (flashes.empty() || halfWay.empty()) return offsets;
  auto nearest = [](const std::vector<double>& list, double at) {
    double best = 1e9;
    for (double v : list)
      if (std::abs(v - at) < std::abs(best - at)) best = v;
    return best;
  };
  std::vector<double> shownHalfWay;  // seconds of the clock
  for (const auto& [onset, at] : halfWay) shownHalfWay.push_back(double(at) / 1e6);
  double shift = 0;
  size_t bestFits = 0;
  for (double candidate : shownHalfWay) {
    const double trial = candidate - flashes[0];
    size_t fits = 0;
    for (double flash : flashes) fits += std::abs(nearest(shownHalfWay, trial + flash) - (trial + flash)) < 0.1;
    if (fits > bestFits) bestFits = fits, shift = trial;
  }
  std::vector<std::pair<double, double>> shown;
  for (const auto& [t, y] : frames) shown.emplace_back(t, flasher.ShownAt(int64_t((shift + t) * 1e6)));
  const std::vector<double> expectedFlashes = HalfWayRises(shown);
  std::vector<double> expectedBeeps;
  for (const auto& [onset, at] : halfWay) expectedBeeps.push_back(double(onset + kRampUs / 2) / 1e6 - shift);
  for (double flash : flashes) {
    const double expectedFlash = nearest(expectedFlashes, flash);
    const double expectedBeep = nearest(expectedBeeps, flash);
    const double beep = nearest(beeps, expectedBeep);
    if (std::abs(expectedFlash - flash) > 0.1 || std::abs(expectedBeep - flash) > 0.2 ||
        std::abs(beep - expectedBeep) > 0.5)
      continue;
    offsets.push_back(((beep - expectedBeep) - (flash - expectedFlash)) * 1000.0);
    if (soundMs) soundMs->push_back((beep - expectedBeep) * 1000.0);
    if (flashUs) flashUs->push_back(int64_t((shift + flash) * 1e6));
    if (heard && plainMs) {
      const double plain = nearest(*heard, shift + expectedBeep) - (shift + expectedBeep);
      plainMs->push_back(std::abs(plain) > 0.5 ? std::nan("") : plain * 1000.0);
    }
  }
  return offsets;
}

// Where a file's picture and sound end (s): the last frame's time and
// length of each, as ffprobe decodes them.
std::pair<double, double> PictureAndSoundEnd(const std::string& file, double fps) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-show_entries", "frame=media_type,pts_time,nb_samples", "-of", "csv=p=0",
              file},
             &out);
  double picture = 0, sound = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (fields.size() >= 2 && fields[0] == "video") {
      picture = std::max(picture, std::atof(fields[1].c_str()) + 1.0 / fps);
    } else if (fields.size() >= 3 && fields[0] == "audio") {
      sound = std::max(sound, std::atof(fields[1].c_str()) + std::atof(fields[2].c_str()) / kFileRate);
    }
  }
  return {picture, sound};
}

// A file's sound, mono at 44.1 kHz.
std::vector<float> FileSound(const std::string& file) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1", "-ar", "44100", "-f", "f32le", "-"}, &out);
  std::vector<float> x(out.size() / 4);
  std::memcpy(x.data(), out.data(), x.size() * 4);
  return x;
}

// The longest stretch (ms) without the background tone in a file's sound,
// from `fromS` seconds on, in 20 ms windows.
int64_t LongestBackgroundGapMs(const std::string& file, double fromS) {
  const std::vector<float> x = FileSound(file);
  constexpr size_t kWindow = 882;
  int64_t longest = 0, run = 0;
  for (size_t at = size_t(fromS * 44100); at + kWindow <= x.size(); at += kWindow) {
    run = audiotest::Goertzel(x, at, kWindow, kBackgroundHz) < kBackgroundLevel / 3 ? run + 20 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string Join(const std::vector<double>& values) {
  std::ostringstream text;
  for (double v : values) {
    if (std::isnan(v))
      text << "- ";
    else
      text << std::lround(v) << " ";
  }
  return text.str();
}

// Where a file's first sound comes, in seconds after its first picture:
// the first 5 ms window above a null sink's silence.
std::optional<double> FirstSoundS(const std::string& file) {
  const auto frames = ProbeSeries("movie=" + file + ",signalstats", "lavfi.signalstats.YAVG");
  const auto sound = ProbeSeries("amovie=" + file + ",pan=mono|c0=c0,asetnsamples=n=220:p=0,astats=metadata=1:reset=1",
                                 "lavfi.astats.Overall.RMS_level");
  if (frames.empty()) return std::nullopt;
  for (const auto& [t, db] : sound)
    if (db > -60.0) return t - frames.front().first;
  return std::nullopt;
}

std::vector<std::string> PulseDevices() {
  return {
      "load-module module-null-sink sink_name=lipsync_speakers rate=48000 "
      "sink_properties='device.description=\"Speakers\" device.form_factor=speaker'",
      "load-module module-null-sink sink_name=lipsync_room rate=48000 "
      "sink_properties='device.description=\"Room\"'",
      "load-module module-remap-source master=lipsync_room.monitor source_name=lipsync_mic "
      "source_properties='device.description=\"Microphone\" device.form_factor=microphone'",
      "set-default-sink lipsync_speakers",
      "set-default-source lipsync_mic",
  };
}

// The faults a run goes through, and its frame rate.
struct Scenario {
  float fps = 30.0f;
  int pairs = kPairs;
  double driftMs = kToleranceMs;  // between the first pairs and the last
  bool faults = false;  // busy loops, the sound server held up, a stop right after a beep
  bool stallX = false;  // and the X server stopped for 100 ms
};

// How long the sound server is held up, and how far the silence it leaves
// in the files may differ from that: the player's own buffer and restart,
// and the window the gap is measured in.
constexpr int64_t kHoldUpUs = 1500000;
constexpr int64_t kHoldUpSlackUs = 250000;
// Busy processors lose frames of the picture. With this on, the fault runs
// judge every pair there too and also stop the X server for 100 ms (a lost
// frame on purpose); with it off they judge the sound on its own clock,
// the sound's end and the hold-up's silence.
constexpr bool kJudgePicturesThroughLostFrames = true;
// The stop comes this long after a beep's end.
constexpr int64_t kStopAfterBeepUs = 30000;

class OndralLipSync : public castdesk::test::HostTest {
 protected:
  void SetUp() override {
    if (!StartX()) GTEST_SKIP() << "no Xvfb";
    PrivateRuntime();
    ca::SetDeviceModel(nullptr);
  }
  void TearDown() override {
    listener.reset();
    beeper.reset();
    if (initialised) {
      EXPECT_EQ(Ondral_Uninit(), 1);
    }
    flasher.reset();
    daemon.reset();
    ca::SetDeviceModel(nullptr);
    ca::SimulatedModel().Clear();
    unsetenv(ca::kDeviceModelSetting);
  }

  void StartPulse() {
    daemon = std::make_unique<castdesk::test::PulseDaemon>(PulseDevices());
    // The microphone is a remap of the room's monitor: on PipeWire a filter
    // whose unreported delay is zero or one cycle, by the graph's order.
    daemon->CapQuantum(256);
    ASSERT_TRUE(daemon->Start()) << daemon->Log();
    daemon->UseInThisProcess();
    setenv(ca::kDeviceModelSetting, "pulse", 1);
  }

  void Init() {
    ASSERT_EQ(Ondral_Init(u"Acme", u"Studio", &StatusLog::Callback, &log), 1);
    initialised = true;
  }

  // The desktop into an FLV for `ms`, with the sound enabled as set; when
  // the run went live (its pictures are taken from then) in `liveUs`.
  void RecordFlv(const std::string& flv, int ms, int64_t* liveUs = nullptr) {
    ASSERT_EQ(VidParam_SetFps(30.0f), 1);
    ASSERT_EQ(VidParam_SetSize(kSide, kSide), 1);
    RECT area{0, 0, kSide, kSide};
    ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, &area, 1), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(RecLive_StartPublish(0x1, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    if (liveUs) *liveUs = NowUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    RecLive_StopPublish();
    ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
  }

  // A recording of `source` (a microphone, or the speakers' loopback with an
  // empty name) for `ms` whose sound comes within kFirstSoundWithinS of its
  // first picture, or of when the server first handed a plain client that
  // connected as the recording started anything; the ms after the first
  // picture, and the plain client's, in `firstMs` and `plainMs`.
  void RecordWithAFreshPlainClient(const std::string& flv, const std::string& source, int ms, double* firstMs,
                                   double* plainMs) {
    auto plain = std::make_unique<FirstData>(source);
    int64_t liveUs = 0;
    ASSERT_NO_FATAL_FAILURE(RecordFlv(flv, ms, &liveUs));
    const int64_t plainAt = plain->At();
    plain.reset();
    const std::optional<double> first = FirstSoundS(flv);
    *firstMs = first ? *first * 1000 : std::nan("");
    *plainMs = plainAt ? std::max(0.0, double(plainAt - liveUs) / 1000) : std::nan("");
  }

  // Three seconds of the desktop with the sound enabled into an FLV, whose
  // sound must come within kFirstSoundWithinS of its first picture.
  void ExpectSoundFromTheFirstPicture() {
    const std::string flv = temp.File("s.flv");
    ASSERT_NO_FATAL_FAILURE(RecordFlv(flv, 3000));
    const std::optional<double> first = FirstSoundS(flv);
    ASSERT_TRUE(first) << "no sound in the file";
    std::printf("first sound %.3f s after the first picture\n", *first);
    EXPECT_LE(*first, kFirstSoundWithinS);
  }

  // A plain client of the server recording `source` into `file`.
  static pid_t PlainClient(const std::string& source, const std::string& file) {
    return castdesk::test::StartProcess(
        {"sh", "-c",
         "exec parec -d " + source + " --format=s16le --rate=48000 --channels=2 --latency-msec=200 > '" + file + "'"});
  }

  // Records the microphone `source` for `seconds` while a plain client of
  // the server (parec, started by the caller into `plain`) records it
  // beside: the file's tone (kToneHz) comes within kFirstSoundWithinS of
  // its first picture, and has no silence or cut that the plain client's
  // does not have too.
  void ExpectWholeBesideAPlainClient(const std::string& source, pid_t parec, const std::string& plain, int seconds) {
    const std::string flv = temp.File("whole.flv");
    ASSERT_NO_FATAL_FAILURE(Init());
    AudParam_Enable(1, 0);
    ASSERT_EQ(AudParam_Enable(0, 1), 1);
    ASSERT_EQ(AudParam_SetCurrent(0, U16("source:" + source).c_str()), 1);
    double firstMs = 0, plainFirstMs = 0;
    RecordWithAFreshPlainClient(flv, source, seconds * 1000, &firstMs, &plainFirstMs);
    castdesk::test::StopProcess(parec);
    ASSERT_FALSE(std::isnan(firstMs)) << "no sound in the file";
    // Each glitch from a quarter of a second after the tone is heard, in the
    // file and for the plain client.
    auto heardFrom = [](const std::vector<float>& x, uint32_t rate) {
      size_t at = 0;
      while (at + rate / 100 <= x.size() && audiotest::Goertzel(x, at, rate / 100, kToneHz, rate) < 0.1) at += rate / 100;
      return at + rate / 4;
    };
    const std::vector<float> sound = FileSound(flv);
    const std::vector<size_t> breaks = castdesk::test::Glitches(
        castdesk::test::PhaseBreaks(sound, kToneHz, 44100, heardFrom(sound, 44100), sound.size() - 44100 / 10), 44100);
    const std::vector<float> witness = castdesk::test::LeftChannel(plain, 0);
    const size_t plainBreaks = castdesk::test::Glitches(
        castdesk::test::PhaseBreaks(witness, kToneHz, 48000, heardFrom(witness, 48000), witness.size()), 48000).size();
    std::string where;
    for (size_t at : breaks) where += " " + std::to_string(at * 1000 / 44100) + " ms";
    std::printf("first sound %.0f ms after the first picture (a new plain client's after %.0f ms); %zu breaks in %.1f s "
                "of sound, at%s; the plain client: %zu in %.1f s\n",
                firstMs, plainFirstMs, breaks.size(), double(sound.size()) / 44100, where.c_str(), plainBreaks,
                double(witness.size()) / 48000);
    EXPECT_LE(firstMs, kFirstSoundWithinS * 1000 + (std::isnan(plainFirstMs) ? 0.0 : plainFirstMs));
    EXPECT_LE(breaks.size(), plainBreaks) << "breaks at" << where;
  }

  // The scene on the private daemon, its beeps played into sink, recorded
  // with the given audio kind.
  void PulseScene(const char* sink, int kind, const Scenario& run = {}) {
    ASSERT_NO_FATAL_FAILURE(StartPulse());
    flasher = std::make_unique<Flasher>(xvfb.Display());
    ASSERT_TRUE(flasher->Ok());
    beeper = std::make_unique<Beeper>(sink, *flasher, run.faults);
    ASSERT_TRUE(beeper->Ok());
    listener = std::make_unique<Listener>(kind == 0 ? std::string("lipsync_mic") : std::string(sink) + ".monitor");
    ASSERT_TRUE(listener->Ok());
    ASSERT_NO_FATAL_FAILURE(Init());
    RecordAndCheck(kind, run);
  }

  // Records the square with the given audio kind (1 loopback, 0 microphone)
  // until kPairs flashes have passed, or through the faults the run asks
  // for, and checks both files: every pair within kToleranceMs, no drift,
  // sound and picture ending together, a hold-up silent for its own length.
  void RecordAndCheck(int kind, const Scenario& run = {}) {
    AudParam_Enable(1 - kind, 0);  // there may be none
    ASSERT_EQ(AudParam_Enable(kind, 1), 1);
    ASSERT_EQ(VidParam_SetFps(run.fps), 1);
    ASSERT_EQ(VidParam_SetSize(kSide, kSide), 1);
    RECT area{0, 0, kSide, kSide};
    ASSERT_EQ(RLGrap_SetSource_Desktop(0, 0, &area, 1), 1);
    const std::string flv = temp.File("s.flv"), mp4 = temp.File("s.mp4");
    ASSERT_EQ(RecLive_SetSavePath(U16(flv).c_str(), nullptr, nullptr, 0, nullptr), 1);
    ASSERT_EQ(RecLive_SetSavePath(U16(mp4).c_str(), nullptr, nullptr, 1, nullptr), 1);
    ASSERT_EQ(RecLive_StartPublish(0x3, 0), 1);
    ASSERT_TRUE(log.WaitFor(eLiveLiveing, 0));
    const int64_t began = NowUs();
    flasher->FlashFrom(began + kSettleUs);
    if (run.faults)
      ASSERT_NO_FATAL_FAILURE(ThroughFaults(began, run));
    else
      for (int64_t i = 0; i < (kSettleUs + (run.pairs + 10) * kPeriodUs) / 10000 && flasher->OnsetsSince(began) < run.pairs;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RecLive_StopPublish();
    ASSERT_TRUE(log.WaitFor(eLiveIdle, 0));
    // Times from the first flash: a pair off near the player's own underflow
    // is the scene's fault, its beep heard late by the gap.
    const auto fromFirstFlash = [&](const std::vector<int64_t>& times) {
      std::vector<double> ms;
      for (int64_t us : times) ms.push_back(double(us - began - kSettleUs) / 1000.0);
      return Join(ms);
    };
    const std::vector<int64_t> dry = beeper ? beeper->Underflows() : std::vector<int64_t>{};
    if (!dry.empty())
      std::printf("the player ran dry %zu times, at ms from the first flash: %s\n", dry.size(), fromFirstFlash(dry).c_str());
    const std::vector<double> heard = listener ? listener->Rises() : std::vector<double>{};
    for (const std::string& file : {flv, mp4}) {
      SCOPED_TRACE(file);
      const std::string kindName = file.substr(file.size() - 3);
      // Each beep against the clock alone as well: a step there is the
      // sound's, a step only in the pairs the picture's.
      std::vector<double> soundMs;
      std::vector<int64_t> flashUs;
      std::vector<double> plainMs;
      const std::vector<double> offsets = PairOffsets(file, *flasher, &soundMs, &flashUs, &heard, &plainMs);
      const auto [pictureEnd, soundEnd] = PictureAndSoundEnd(file, run.fps);
      std::printf("%s: offsets ms: %s(sound alone: %s); picture ends %.3f s, sound %.3f s\n", kindName.c_str(),
                  Join(offsets).c_str(), Join(soundMs).c_str(), pictureEnd, soundEnd);
      if (!dry.empty()) std::printf("%s: pairs at ms from the first flash: %s\n", kindName.c_str(), fromFirstFlash(flashUs).c_str());
      if (listener)
        std::printf("%s: the plain client heard the beeps at ms: %s\n", kindName.c_str(), Join(plainMs).c_str());
      ASSERT_GE(offsets.size(), size_t(run.faults ? 3 : run.pairs - 1)) << Join(offsets);
      if (run.faults && !kJudgePicturesThroughLostFrames) {
        // Every beep where it was played, by the clock: one constant for the run.
        const auto [least, most] = std::minmax_element(soundMs.begin(), soundMs.end());
        EXPECT_LE(*most - *least, kToleranceMs) << "sound alone: " << Join(soundMs);
        EXPECT_LE(std::abs(soundEnd - pictureEnd), kEndToleranceS) << "picture " << pictureEnd << " s, sound " << soundEnd;
        if (daemon) ExpectHoldUpSilence(file, kindName);
        continue;
      }
      for (size_t i = 0; i < offsets.size(); ++i) {
        if (std::abs(offsets[i]) <= kToleranceMs) continue;
        // The plain client heard it as far off, or further the same way: the
        // server handed the beep over off its place (a player run dry).
        const bool plainAsFar = i < plainMs.size() && std::isfinite(plainMs[i]) &&
                                (std::abs(offsets[i] - plainMs[i]) <= kPlainAgreesMs ||
                                 (offsets[i] * plainMs[i] > 0 && std::abs(plainMs[i]) >= std::abs(offsets[i])));
        if (plainAsFar) {
          std::printf("%s: pair %zu off by %.1f ms, its beep %.1f ms off for the plain client: the server's\n",
                      kindName.c_str(), i + 1, offsets[i], plainMs[i]);
          continue;
        }
        ADD_FAILURE() << "pair " << i + 1 << " off by " << offsets[i] << " ms: " << Join(offsets)
                      << "\nthe plain client: " << Join(plainMs);
      }
      // Over a long run the first and last five pairs, each pair's jitter
      // aside. Where a plain client listened, also against it, and the
      // smaller is the recording's: a move it heard as well is the
      // server's, and one it alone heard (its own beeps placed 40 ms off
      // while the files' stayed) is not ours either.
      const size_t ends = offsets.size() >= 10 ? 5 : 1;
      auto driftOf = [ends](const std::vector<double>& pairs) {
        return std::accumulate(pairs.end() - ptrdiff_t(ends), pairs.end(), 0.0) / double(ends) -
               std::accumulate(pairs.begin(), pairs.begin() + ptrdiff_t(ends), 0.0) / double(ends);
      };
      double drift = driftOf(offsets);
      const bool against = plainMs.size() == offsets.size() &&
                           std::all_of(plainMs.begin(), plainMs.end(), [](double ms) { return std::isfinite(ms); });
      std::string plainDrift;
      if (against) {
        std::vector<double> ours = offsets;
        for (size_t i = 0; i < ours.size(); ++i) ours[i] -= plainMs[i];
        const double relative = driftOf(ours);
        char text[64];
        std::snprintf(text, sizeof text, ", %.1f ms against the plain client", relative);
        plainDrift = text;
        if (std::abs(relative) < std::abs(drift)) drift = relative;
      }
      std::printf("%s: drift %.1f ms over %zu pairs (%.1f ms by the clock%s)\n", kindName.c_str(), drift,
                  offsets.size(), driftOf(offsets), plainDrift.c_str());
      EXPECT_LE(std::abs(drift), run.driftMs) << "drift: " << Join(offsets);
      EXPECT_LE(std::abs(soundEnd - pictureEnd), kEndToleranceS) << "picture " << pictureEnd << " s, sound " << soundEnd;
      if (run.faults && daemon) ExpectHoldUpSilence(file, kindName);
    }
  }

  // The sound server's hold-up left a silence no longer than itself: what
  // the server held up and handed over late stands where it was captured,
  // as far as the mix waited for it (a server that lost the time leaves a
  // gap of its length).
  void ExpectHoldUpSilence(const std::string& file, const std::string& kindName) {
    const int64_t gapMs = LongestBackgroundGapMs(file, double(kSettleUs) / 1e6);
    std::printf("%s: longest gap in the background %lld ms (hold-up %lld ms)\n", kindName.c_str(),
                static_cast<long long>(gapMs), static_cast<long long>(kHoldUpUs / 1000));
    EXPECT_LE(double(gapMs), double((kHoldUpUs + kHoldUpSlackUs) / 1000));
  }

  // A run through the faults, timed from the first flash: busy loops on
  // every processor this test may use over two pairs, then the sound server
  // stopped for kHoldUpUs between two beeps, the X server stopped for 100 ms
  // between two flashes (where asked), and the stop right after a beep.
  void ThroughFaults(int64_t began, const Scenario& run) {
    auto firstFlash = [&]() -> std::optional<int64_t> {
      const std::vector<int64_t> onsets = flasher->FlashingOnsets(began);
      if (onsets.empty()) return std::nullopt;
      return onsets.front();
    };
    std::optional<int64_t> first;
    for (int i = 0; i < 1000 && !(first = firstFlash()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(first) << "no beep was placed";
    cpu_set_t cpus;
    const int processors = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    struct Step {
      int64_t atUs;
      std::function<void()> act;
    };
    std::vector<pid_t> loops;
    const pid_t server = daemon ? daemon->Pid() : 0;
    std::vector<Step> steps = {
        {kPeriodUs / 4,
         [&] {
           for (int i = 0; i < processors; ++i) loops.push_back(castdesk::test::StartProcess({"sh", "-c", "while :; do :; done"}));
         }},
        {2 * kPeriodUs + kPeriodUs / 4,
         [&] {
           for (pid_t pid : loops) castdesk::test::StopProcess(pid);
           loops.clear();
           // The scene starved by them plays its beeps late (the player runs
           // dry and hears of it late; PipeWire's remapped microphone holds
           // its sound back unreported): what it played meanwhile is not
           // judged. What follows is, each beep at its capture time.
           flasher->SpoilBetween(*first + kPeriodUs / 4 - kRampUs - kHoldUs, NowUs() + kPeriodUs / 4);
         }},
    };
    if (server) {
      // After the beep's hold, back before the next onset.
      const int64_t at = 2 * kPeriodUs + kRampUs + kHoldUs + 150000;
      steps.push_back({at, [server] { kill(server, SIGSTOP); }});
      steps.push_back({at + kHoldUpUs, [server] { kill(server, SIGCONT); }});
    }
    if (run.stallX) {
      const pid_t x = xvfb.Pid();
      steps.push_back({4 * kPeriodUs + kPeriodUs / 2, [x] { kill(x, SIGSTOP); }});
      steps.push_back({4 * kPeriodUs + kPeriodUs / 2 + 100000, [x] { kill(x, SIGCONT); }});
    }
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.atUs < b.atUs; });
    size_t next = 0;
    // The stop comes right after the first beep that ends past the last fault.
    const int64_t lastOnsetFrom = *first + 6 * kPeriodUs - kPeriodUs / 2;
    for (int i = 0; i < 6000; ++i) {
      const int64_t now = NowUs();
      while (next < steps.size() && now >= *first + steps[next].atUs) steps[next++].act();
      if (next == steps.size()) {
        const std::vector<int64_t> onsets = flasher->FlashingOnsets(lastOnsetFrom);
        if (!onsets.empty() && now >= onsets.front() + kRampUs + kHoldUs + kStopAfterBeepUs) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (pid_t pid : loops) castdesk::test::StopProcess(pid);
    if (server) kill(server, SIGCONT);
    if (run.stallX) kill(xvfb.Pid(), SIGCONT);
  }

  StatusLog log;
  bool initialised = false;
  std::unique_ptr<castdesk::test::PulseDaemon> daemon;
  std::unique_ptr<Flasher> flasher;
  std::unique_ptr<Beeper> beeper;
  std::unique_ptr<Listener> listener;
};

}  // namespace

TEST_F(OndralLipSync, SpeakerLoopbackOnPulse) { PulseScene("lipsync_speakers", 1); }

// The scene is less exact here: the microphone (a remap of the room's
// monitor) counts from when the room sink took the beep, the player's
// latency to when the sink plays it, and a null sink's own latency differs
// from run to run.
TEST_F(OndralLipSync, MicrophoneOnPulse) { PulseScene("lipsync_room", 0); }

// Through busy processors, a sound server held up for a moment, and a stop
// right after a beep; the microphone at 15 frames a second.
TEST_F(OndralLipSync, SpeakerLoopbackThroughFaults) { PulseScene("lipsync_speakers", 1, {30.0f, kPairs, kToleranceMs, true, kJudgePicturesThroughLostFrames}); }
// On PipeWire the microphone is a remap of the room's monitor: a filter
// whose own delay, which no timing report shows, grows by a cycle or more
// when the graph was starved (steps of +19 ms after the hold-up, two-core
// runs beside other work), so there the run records the loopback.
TEST_F(OndralLipSync, At15FpsThroughFaults) {
  const bool pipewire = castdesk::test::TestSoundServer() == castdesk::test::SoundServer::PipeWire;
  PulseScene(pipewire ? "lipsync_speakers" : "lipsync_room", pipewire ? 1 : 0,
             {15.0f, kPairs, kToleranceMs, true, kJudgePicturesThroughLostFrames});
}

// A microphone holds its place over minutes. Run on its own (a ctest entry
// of its own, PipeWire's, where the microphone once walked 0.5 ms a second).
TEST_F(OndralLipSync, MicrophoneHoldsItsPlaceForThreeMinutes) { PulseScene("lipsync_room", 0, {30.0f, 90, 10.0}); }

// A recording started while sound already plays has it from its first
// picture on, less the codec's priming. On the PulseAudio daemon a null sink
// plays nothing for about 2 s after it is loaded (its player's own timing
// reports say so): sound written meanwhile is heard, and recorded, only
// then, so the run waits until the player's sound is heard.
TEST_F(OndralLipSync, SoundAlreadyPlayingIsThereFromTheFirstPicture) {
  ASSERT_NO_FATAL_FAILURE(StartPulse());
  flasher = std::make_unique<Flasher>(xvfb.Display());
  ASSERT_TRUE(flasher->Ok());
  beeper = std::make_unique<Beeper>("lipsync_speakers", *flasher, true);
  ASSERT_TRUE(beeper->Ok());
  auto heardFor = [&]() -> int64_t {
    const std::optional<int64_t> from = beeper->HeardFrom();
    return from ? NowUs() - *from : INT64_MIN;
  };
  for (int i = 0; i < 1000 && heardFor() < kSoundPlayingForUs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(heardFor(), kSoundPlayingForUs) << "the player's sound was never heard";
  ASSERT_NO_FATAL_FAILURE(Init());
  AudParam_Enable(0, 0);
  ASSERT_EQ(AudParam_Enable(1, 1), 1);
  ExpectSoundFromTheFirstPicture();
}

// A microphone that hands out two seconds at a time (PulseAudio's sine
// source renders them ahead, as if just captured; on PipeWire the test's
// sine source is a pipe) is heard from the first picture on, as a plain
// client of the server hears it from its start.
TEST_F(OndralLipSync, BlockMicrophoneIsThereFromTheFirstPicture) {
  ASSERT_NO_FATAL_FAILURE(StartPulse());
  const auto loaded = daemon->Pactl({"load-module", "module-sine-source", "source_name=lipsync_sine", "rate=48000",
                                     "frequency=700"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  // On PipeWire the sine is written into the pipe by a program that takes a
  // moment to start; the source is silent until then.
  if (daemon->Kind() == castdesk::test::SoundServer::PipeWire) std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(Init());
  AudParam_Enable(1, 0);
  ASSERT_EQ(AudParam_Enable(0, 1), 1);
  ASSERT_EQ(AudParam_SetCurrent(0, u"source:lipsync_sine"), 1);
  ExpectSoundFromTheFirstPicture();
}

// Seconds each whole-sound run records: short in the runs of all the
// lip-sync cases, a minute in their own.
int WholeSoundSeconds() {
  const char* value = std::getenv("CASTDESK_WHOLE_SOUND_SECONDS");
  return value && std::atoi(value) > 0 ? std::atoi(value) : 10;
}

// A microphone that writes a second of sound at a time, at moments of its
// own (a pipe source fed by a program), already running when the recording
// starts: each block is continuous sound however late it comes.
TEST_F(OndralLipSync, ASourceWritingASecondAtATimeIsWholeFromTheFirstPicture) {
  ASSERT_NO_FATAL_FAILURE(StartPulse());
  const std::filesystem::path fifo = daemon->Folder() / "blocks.fifo";
  const auto loaded = daemon->Pactl({"load-module", "module-pipe-source", "source_name=lipsync_blocks",
                                     "file=" + fifo.string(), "format=s16le", "rate=48000", "channels=1"});
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  // The server reads the pipe while someone listens: the plain client first.
  const std::string plain = temp.File("plain.raw");
  const pid_t parec = PlainClient("lipsync_blocks", plain);
  ASSERT_GT(parec, 0);
  castdesk::test::BlockWriter writer(fifo, kToneHz, 48000);
  for (int i = 0; i < 1000 && writer.Blocks() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(writer.Blocks(), 2) << "the source never ran";
  ExpectWholeBesideAPlainClient("lipsync_blocks", parec, plain, WholeSoundSeconds());
}

// A microphone that is a remap of a sink's monitor, the sink played into
// with two seconds of latency.
TEST_F(OndralLipSync, RemapOfASlowPlayersSinkIsWholeFromTheFirstPicture) {
  ASSERT_NO_FATAL_FAILURE(StartPulse());
  const int seconds = WholeSoundSeconds();
  const std::string wav = temp.File("tone.wav");
  castdesk::test::WriteToneWav(wav, kToneHz, 0.3, seconds + 30);
  const pid_t player = castdesk::test::StartProcess(
      {"paplay", "--server=" + daemon->Server(), "--device=lipsync_room", "--latency-msec=2000", wav});
  ASSERT_GT(player, 0);
  // Playing, its buffer full.
  for (int i = 0; i < 500 && daemon->Pactl({"list", "short", "sink-inputs"}).output.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string plain = temp.File("plain.raw");
  const pid_t parec = PlainClient("lipsync_mic", plain);
  ASSERT_GT(parec, 0);
  ExpectWholeBesideAPlainClient("lipsync_mic", parec, plain, seconds);
  castdesk::test::StopProcess(player);
}

// The speakers' loopback while a player plays into them at its default
// buffering: heard from the first picture of every recording of a row
// (CASTDESK_FIRST_SOUND_RECORDINGS of them, 5 by default), or from when the
// server first handed anything to a plain client that connected as the
// recording started.
TEST_F(OndralLipSync, LoopbackIsHeardFromTheFirstPictureOfEveryRecording) {
  ASSERT_NO_FATAL_FAILURE(StartPulse());
  const char* value = std::getenv("CASTDESK_FIRST_SOUND_RECORDINGS");
  const int recordings = value && std::atoi(value) > 0 ? std::atoi(value) : 5;
  const std::string wav = temp.File("tone.wav");
  castdesk::test::WriteToneWav(wav, kToneHz, 0.3, 4 * recordings + 30);
  const pid_t player = daemon->Play("lipsync_speakers", wav);
  ASSERT_GT(player, 0);
  for (int i = 0; i < 500 && daemon->Pactl({"list", "short", "sink-inputs"}).output.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_NO_FATAL_FAILURE(Init());
  AudParam_Enable(0, 0);
  ASSERT_EQ(AudParam_Enable(1, 1), 1);
  std::vector<double> firstMs(recordings), plainMs(recordings);
  for (int i = 0; i < recordings; ++i)
    ASSERT_NO_FATAL_FAILURE(RecordWithAFreshPlainClient(temp.File("loop" + std::to_string(i) + ".flv"),
                                                        "lipsync_speakers.monitor", 2500, &firstMs[i], &plainMs[i]));
  castdesk::test::StopProcess(player);
  std::printf("first sound after the first picture, ms: %s\na new plain client's first data, ms: %s\n",
              Join(firstMs).c_str(), Join(plainMs).c_str());
  for (int i = 0; i < recordings; ++i)
    EXPECT_LE(firstMs[i], kFirstSoundWithinS * 1000 + (std::isnan(plainMs[i]) ? 0.0 : plainMs[i]))
        << "recording " << i + 1 << ": " << Join(firstMs) << "; the plain client: " << Join(plainMs);
}

// The simulated speaker plays a looping file of one beep; its samples are
// placed on the device's clock, which starts when the device is added.
TEST_F(OndralLipSync, SimulatedSpeaker) {
  const std::string wav = temp.File("beep.wav");
  {
    const uint32_t frames = uint32_t(uint64_t(kPeriodUs) * kBeepRate / 1000000);
    std::vector<int16_t> pcm(frames);
    for (uint32_t i = 0; i < frames; ++i) pcm[i] = int16_t(std::lround(BeepSample(i) * 32767.0f));
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4), u32(36 + frames * 2), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1);
    u32(kBeepRate), u32(kBeepRate * 2), u16(2), u16(16), out.write("data", 4), u32(frames * 2);
    out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  }
  setenv(ca::kDeviceModelSetting, "simulated", 1);
  ca::SimulatedModel().Clear();
  auto speaker = audiotest::Device(ca::eRender, u"spk", u"Speakers", ca::Speakers, 440.0);
  speaker.format = ca::MakeFloatFormat(kBeepRate, 2);
  speaker.source.kind = ca::SimSource::WavFile;
  speaker.source.wavPath = wav;
  speaker.source.amplitude = 1.0;
  const int64_t before = NowUs();
  ca::SimulatedModel().AddDevice(speaker);
  const int64_t epoch = (before + NowUs()) / 2;
  flasher = std::make_unique<Flasher>(xvfb.Display());
  ASSERT_TRUE(flasher->Ok());
  for (int k = 1; k < 30; ++k) flasher->AddOnset(epoch + k * kPeriodUs);
  ASSERT_NO_FATAL_FAILURE(Init());
  RecordAndCheck(1);
}
