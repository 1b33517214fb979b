// Helpers of the older editions' tests: a painted X root, the loopback and
// microphone tones, the exported names of a library.
#pragma once

#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_test_util.h"
#include "platform/plexa/plexa.h"
#include "tests/fixtures/xvfb/painted_root.h"
#include "tests/sdk/sdk_test_util.h"

namespace legacytest {

using Painter = castdesk::test::PaintedRoot;

// Levels of the two simulated tones (440 Hz loopback, 1000 Hz microphone).
using sdktest::ToneLevels;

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

using sdktest::LastFrame;

template <typename F>
bool WaitUntil(F condition, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Another user holding the desktop capture object: a 320 x 240 capture of
// it that has delivered frames, until screen->Stop().
inline void HoldDesktopCapture(IScreenRec* screen) {
  ASSERT_EQ(screen->SetArea(0, 0, 320, 240), 1);
  static std::atomic<int> frames{0};
  frames = 0;
  ASSERT_EQ(screen->Start(10.0f, nullptr, [](int, const PlexaFrameInfo*, const void*, void*) { ++frames; },
                          nullptr),
            1);
  ASSERT_TRUE(WaitUntil([] { return frames.load() > 0; }));
}

}  // namespace legacytest
