// Helpers of the SDK tests: a log of status callbacks with waits on it, and
// reading back what the recorder wrote.
#pragma once

#include <gtest/gtest.h>
#include <thread>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_test_util.h"
#include "encoder/test_util.h"

namespace sdktest {

class StatusLog {
 public:
  static void Callback(int code, unsigned value, void* user) {
    auto* self = static_cast<StatusLog*>(user);
    std::function<void(int, unsigned)> hook;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_events.emplace_back(code, value);
      hook = self->m_hook;
    }
    self->m_cond.notify_all();
    if (hook) hook(code, value);
  }

  // Runs on the callback's thread after the event is logged.
  void SetHook(std::function<void(int, unsigned)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }

  bool WaitFor(int code, unsigned value, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto& e : m_events)
        if (e.first == code && e.second == value) return true;
      return false;
    });
  }

  bool WaitForCode(int code, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto& e : m_events)
        if (e.first == code) return true;
      return false;
    });
  }

  // The run statuses (codes 0-3) in order.
  std::vector<std::pair<int, unsigned>> RunStatuses() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<int, unsigned>> out;
    for (auto& e : m_events)
      if (e.first >= 0 && e.first <= 3) out.push_back(e);
    return out;
  }

  // The values of every callback with this code, in order.
  std::vector<unsigned> Values(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<unsigned> out;
    for (auto& e : m_events)
      if (e.first == code) out.push_back(e.second);
    return out;
  }

  int Count(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (auto& e : m_events) n += e.first == code;
    return n;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::pair<int, unsigned>> m_events;
  std::function<void(int, unsigned)> m_hook;
};

using Statuses = std::vector<std::pair<int, unsigned>>;

inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// ffprobe's view of one stream kind ("v:0" or "a:0"): key=value lines.
inline std::string ProbeStream(const std::string& file, const std::string& stream) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
              "stream=codec_name,width,height,sample_rate,channels:format=duration", "-of",
              "default=nokey=0:noprint_wrappers=1", file},
             &out);
  return out;
}

// One decoded video frame as raw BGRA at the file's own size.
inline std::vector<uint8_t> DecodeFrame(const std::string& file, double atSeconds) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-ss", std::to_string(atSeconds), "-i", file, "-frames:v", "1",
              "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
             &out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// The last decoded frame of a file as BGRA.
inline std::vector<uint8_t> LastFrame(const std::string& file, int width, int height) {
  std::string decoded;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "bgra", "-"}, &decoded);
  const size_t bytes = size_t(width) * height * 4;
  if (decoded.size() < bytes) return {};
  return std::vector<uint8_t>(decoded.end() - bytes, decoded.end());
}

// A painted root (red left half, blue right half) at half size: red near the
// left edge, blue near the right one.
inline void ExpectPaintedHalves(const std::vector<uint8_t>& bgra) {
  const uint8_t* left = &bgra[(size_t(100) * 960 + 100) * 4];
  const uint8_t* right = &bgra[(size_t(100) * 960 + 860) * 4];
  EXPECT_GT(left[2], 150);
  EXPECT_LT(left[0], 80);
  EXPECT_GT(right[0], 150);
  EXPECT_LT(right[2], 80);
}

// Levels of the two simulated tones (440 Hz, 1000 Hz) in a file's audio.
inline std::pair<double, double> ToneLevels(const std::string& file) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1", "-ar", "44100", "-f", "f32le", "-"},
             &out);
  std::vector<float> samples(out.size() / 4);
  std::memcpy(samples.data(), out.data(), samples.size() * 4);
  if (samples.size() < 44100 / 2) return {0.0, 0.0};
  return {audiotest::ToneLevel(samples, samples.size() / 4, samples.size() / 2, 440.0),
          audiotest::ToneLevel(samples, samples.size() / 4, samples.size() / 2, 1000.0)};
}

// The packets of one stream of a file: how many, the first one's time and
// where the last one ends, in seconds.
struct StreamSpan {
  int packets = 0;
  double first = 0, end = 0;
};
inline StreamSpan SpanOf(const std::string& file, const char* stream) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time,duration_time",
              "-of", "csv=p=0", file},
             &out);
  StreamSpan span;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const double at = std::atof(line.c_str());
    const size_t comma = line.find(',');
    const double length = comma == std::string::npos ? 0.0 : std::atof(line.c_str() + comma + 1);
    span.first = span.packets == 0 ? at : std::min(span.first, at);
    span.end = std::max(span.end, at + length);
    ++span.packets;
  }
  return span;
}

// The level of a tone over a stretch of a file's sound.
inline double ToneLevelIn(const std::string& file, double fromSeconds, double toSeconds, double hz) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-vn", "-ac", "1", "-ar", "44100", "-f", "f32le", "-"}, &out);
  std::vector<float> samples(out.size() / 4);
  std::memcpy(samples.data(), out.data(), samples.size() * 4);
  const size_t from = size_t(fromSeconds * 44100), to = std::min(samples.size(), size_t(toSeconds * 44100));
  if (to <= from) return 0.0;
  return audiotest::ToneLevel(samples, from, to - from, hz);
}

// A recording made with the X server stopped from before its start, which
// holds its picture up: start() starts it and returns once it runs (false
// when it does not); the server comes back 1.5 s later when resumes, else
// only after stop(). The seconds recorded, and when the server came back (0:
// not while recording), from the start.
struct HeldUpRun {
  bool ran = false;
  double recorded = 0, resumedAt = 0;
};
inline HeldUpRun RecordWithTheServerStopped(pid_t server, bool resumes, const std::function<bool()>& start,
                                            const std::function<void()>& stop) {
  using Clock = std::chrono::steady_clock;
  HeldUpRun run;
  if (kill(server, SIGSTOP) != 0) return run;
  run.ran = start();
  const auto from = Clock::now();
  if (run.ran && resumes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run.resumedAt = std::chrono::duration<double>(Clock::now() - from).count();
    kill(server, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  } else if (run.ran) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  run.recorded = std::chrono::duration<double>(Clock::now() - from).count();
  stop();
  kill(server, SIGCONT);
  return run;
}

// A recording of the 440 Hz tone whose picture came late (at resumedAt
// seconds after its start) or never (0): its sound from its start to its
// end, recorded seconds later, the tone heard from the start, the pictures
// from when they came.
inline void ExpectSoundFromTheStart(const std::string& file, double recorded, double resumedAt) {
  SCOPED_TRACE(file);
  const StreamSpan sound = SpanOf(file, "a:0"), picture = SpanOf(file, "v:0");
  std::printf("%s: sound %.3f-%.3f s, %d pictures from %.3f s; recorded %.3f s, the picture due from %.3f s\n",
              file.substr(file.rfind('/') + 1).c_str(), sound.first, sound.end, picture.packets, picture.first,
              recorded, resumedAt);
  EXPECT_NEAR(sound.first, 0.0, 0.001);
  EXPECT_NEAR(sound.end, recorded, 0.3);
  EXPECT_GT(ToneLevelIn(file, 0.05, 0.5, 440.0), 0.1);
  if (resumedAt > 0) {
    EXPECT_GT(picture.packets, 15);
    EXPECT_NEAR(picture.first, resumedAt, 0.3);
  } else {
    EXPECT_EQ(picture.packets, 0);
  }
}

// Keeps the JPEG a thumbnail request hands back.
struct Thumbnail {
  std::mutex mutex;
  std::vector<uint8_t> jpeg;
  static void Done(const void* bytes, int count, void* user) {
    auto* self = static_cast<Thumbnail*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->jpeg.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + count);
  }
};

// Width and height from a JPEG's start-of-frame segment.
inline std::pair<int, int> JpegSize(const std::vector<uint8_t>& b) {
  for (size_t i = 2; i + 9 < b.size();) {
    if (b[i] != 0xFF) return {0, 0};
    const uint8_t marker = b[i + 1];
    const size_t length = size_t(b[i + 2]) << 8 | b[i + 3];
    if (marker >= 0xC0 && marker <= 0xC2) return {b[i + 7] << 8 | b[i + 8], b[i + 5] << 8 | b[i + 6]};
    i += 2 + length;
  }
  return {0, 0};
}

}  // namespace sdktest
