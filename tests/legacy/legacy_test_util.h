// Helpers of the older editions' tests: a painted X root, the loopback and
// microphone tones, the exported names of a library.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_test_util.h"
#include "tests/sdk/sdk_test_util.h"

namespace legacytest {

// Paints the root window: red left half, blue right half, a moving white
// block in the middle, until destroyed.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    m_display = XOpenDisplay(display.c_str());
    if (!m_display) return;
    m_thread = std::thread([this] {
      Display* d = m_display;
      const Window root = DefaultRootWindow(d);
      GC gc = XCreateGC(d, root, 0, nullptr);
      for (int frame = 0; !m_stop.load(); ++frame) {
        XSetForeground(d, gc, 0xDC0000);
        XFillRectangle(d, root, gc, 0, 0, 960, 1080);
        XSetForeground(d, gc, 0x0000DC);
        XFillRectangle(d, root, gc, 960, 0, 960, 1080);
        XSetForeground(d, gc, 0xFFFFFF);
        XFillRectangle(d, root, gc, 600 + (frame * 8) % 600, 500, 80, 80);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
      XFreeGC(d, gc);
    });
  }
  ~Painter() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_display) XCloseDisplay(m_display);
  }
  bool Ok() const { return m_display != nullptr; }

 private:
  Display* m_display = nullptr;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Levels of the two simulated tones (440 Hz loopback, 1000 Hz microphone).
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

inline std::set<std::string> ExportedNames(const std::string& library) {
  std::string out;
  RunProgram({"nm", "-D", "--defined-only", library}, &out);
  std::set<std::string> names;
  std::istringstream lines(out);
  const std::set<std::string> markers = {"__bss_start", "_edata", "_end"};
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(line.rfind(' ') + 1);
    if (!name.empty() && !markers.count(name)) names.insert(name);
  }
  return names;
}

// The last decoded frame of a file as BGRA.
inline std::vector<uint8_t> LastFrame(const std::string& file, int width, int height) {
  std::string decoded;
  RunProgram({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "bgra", "-"}, &decoded);
  const size_t bytes = size_t(width) * height * 4;
  if (decoded.size() < bytes) return {};
  return std::vector<uint8_t>(decoded.end() - bytes, decoded.end());
}

template <typename F>
bool WaitUntil(F condition, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace legacytest
