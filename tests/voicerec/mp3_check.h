// Reading back the MP3 files the recorder writes: the bytes of every frame
// header, and ffprobe's view.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/pulse/pulse_daemon.h"

namespace mp3check {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the frames of our MP3 files must be: MPEG-1 layer III, no CRC, 128
// kbit/s, 44100 Hz, private bit, joint stereo, copyright and original,
// no emphasis, no reservoir (main_data_begin 0), no Xing or Info frame, and
// nothing but frames. Returns the frame count, or -1 with the reason.
inline int WalkFrames(const std::filesystem::path& path, std::string* why) {
  const std::vector<uint8_t> b = ReadBytes(path);
  size_t at = 0;
  int frames = 0;
  while (at < b.size()) {
    if (at + 6 > b.size()) return *why = "short frame at " + std::to_string(at), -1;
    const uint8_t* h = &b[at];
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xFA) return *why = "no MPEG-1 layer III header without CRC at " + std::to_string(at), -1;
    if ((h[2] >> 4) != 9 || ((h[2] >> 2) & 3) != 0) return *why = "not 128 kbit/s at 44100 Hz at " + std::to_string(at), -1;
    if (!(h[2] & 1)) return *why = "private bit clear", -1;
    if ((h[3] >> 6) != 1) return *why = "not joint stereo", -1;
    if (!(h[3] & 0x08) || !(h[3] & 0x04) || (h[3] & 3)) return *why = "copyright, original or emphasis wrong", -1;
    if (h[4] != 0 || (h[5] & 0x80)) return *why = "bit reservoir used at frame " + std::to_string(frames), -1;
    if (frames == 0 && b.size() >= 40 &&
        (std::memcmp(&b[36], "Xing", 4) == 0 || std::memcmp(&b[36], "Info", 4) == 0))
      return *why = "VBR/Info header present", -1;
    at += 144 * 128000 / 44100 + ((h[2] >> 1) & 1);
    ++frames;
  }
  if (at != b.size()) return *why = "trailing bytes", -1;
  return frames;
}

struct Probe {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

inline Probe ProbeFile(const std::filesystem::path& path) {
  Probe p;
  auto r = castdesk::test::RunProcess({"ffprobe", "-v", "error", "-show_entries",
                       "format=format_name,duration:stream=codec_name,channels,sample_rate,bit_rate", "-of",
                       "default=noprint_wrappers=1", path.string()},
                      20000);
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) p.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return p;
}

}  // namespace mp3check
