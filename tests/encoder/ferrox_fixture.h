// A recording run of the encoder object for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/ferrox_object.h"
#include "encoder/picture.h"
#include "platform/os/lasterror.h"
#include "encoder/test_util.h"

// Keeps the log files of the encoder in a folder of the test's own.
class FerroxEnvironment {
 public:
  static const std::string& TempRoot() {
    static TempFolder folder;
    static bool set = [] {
      setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
      return true;
    }();
    (void)set;
    return folder.Path();
  }
};

// ffprobe's answer about a file with the given options, after a newline.
inline std::string ProbeFile(const std::string& path, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out), 0) << out;
  return "\n" + out;
}

// Collects the events of one object.
struct EventLog {
  std::mutex lock;
  std::vector<std::pair<int, int>> events;  // (event, param1)
  std::vector<int> outputErrors;            // error codes of eEncOutputError
  std::vector<EncoderStats> stats;
  const char16_t* cloudAnswer = nullptr;

  static void Callback(int event, int param1, void* param2, void* user) {
    auto* self = static_cast<EventLog*>(user);
    std::lock_guard hold(self->lock);
    self->events.emplace_back(event, param1);
    if (event == eEncOutputError && param2) self->outputErrors.push_back(*static_cast<int*>(param2));
    if (event == eEncStatistics && param2) self->stats.push_back(*static_cast<EncoderStats*>(param2));
    if (event == eEncQueryCloudUrl && param2) *static_cast<const char16_t**>(param2) = self->cloudAnswer;
  }
  int Count(int event) {
    std::lock_guard hold(lock);
    int n = 0;
    for (auto& e : events) n += e.first == event;
    return n;
  }
};

// A moving I420 picture (Y ramp that shifts, flat chroma).
inline void MakeI420Frame(std::vector<uint8_t>& pixels, int width, int height, int frame) {
  PictureLayout layout;
  DescribePicture(eFmtI420, width, height, 0, &layout);
  pixels.assign(size_t(layout.size), 128);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      pixels[size_t(y) * layout.stride[0] + x] = uint8_t(16 + ((x + y + frame * 5) % 200));
}

inline std::u16string U16(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(char16_t(c));
  return out;
}
