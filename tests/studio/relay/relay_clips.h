// What the relay's media and panel tests play: clips of a moving test
// pattern with a 440 Hz tone, 1280x720 at 25 frames a second, and the order
// of the statuses a player reports.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "encoder/test_util.h"

namespace relaytest {

// An FLV, an MP4 and the MP4 again under a name with XML's special
// characters, in a temporary folder of their own.
struct Clips {
  std::string folder, flv, mp4, oddName;

  // pattern: the folder's, ending in XXXXXX.
  void Make(const std::string& pattern, int seconds) {
    std::string name = pattern;
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    folder = name;
    flv = folder + "/clip.flv";
    mp4 = folder + "/clip.mp4";
    oddName = folder + "/a<b&c'd\"e.mp4";
    ASSERT_NO_FATAL_FAILURE(MakeClip(flv, seconds));
    ASSERT_NO_FATAL_FAILURE(MakeClip(mp4, seconds));
    std::string out;
    ASSERT_EQ(RunProgram({"cp", mp4, oddName}, &out), 0);
  }
  void Remove() {
    std::string out;
    RunProgram({"rm", "-rf", folder}, &out);
  }

  static void MakeClip(const std::string& path, int seconds) {
    std::string out;
    ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f",
                          "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          "-y", path},
                         &out, true),
              0)
        << out;
  }
};

// Publishes a file over and over, copied as it is, to an RTMP address; the
// publisher's process id (end it with KillChild), or -1.
inline pid_t PublishLooping(const std::string& file, const std::string& url) {
  return SpawnSilent({"ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", file, "-c", "copy", "-f", "flv", url});
}

// The wanted statuses appear in this order among those seen.
inline bool InOrder(const std::vector<int>& seen, const std::vector<int>& wanted) {
  size_t at = 0;
  for (int s : seen)
    if (at < wanted.size() && s == wanted[at]) ++at;
  return at == wanted.size();
}

}  // namespace relaytest
