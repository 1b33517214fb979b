// The input both encoder benchmarks feed: a moving BGRA pattern and a sine,
// in memory for our runs and in raw files for the ffmpeg program.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "encoder/test_util.h"

namespace benchinput {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 300;
constexpr int kFps = 25;
constexpr int kRate = 44100;
constexpr int kVideoKbps = 2500;
constexpr int kSamplesPerFrame = kRate / kFps;

struct Input {
  TempFolder folder;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> pcm;
  std::string videoFile, audioFile;
  Input() {
    frames.resize(16);
    for (int i = 0; i < 16; ++i) MakeBgraFrame(frames[i], kWidth, kHeight, i * 19);
    pcm = MakeSine(0, 2, kRate, kSamplesPerFrame * kFrames, 0, 0.5);
    videoFile = folder.File("video.bgra");
    audioFile = folder.File("audio.s16");
    std::ofstream video(videoFile, std::ios::binary);
    for (int i = 0; i < kFrames; ++i)
      video.write(reinterpret_cast<const char*>(frames[i % 16].data()), std::streamsize(frames[i % 16].size()));
    std::ofstream(audioFile, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
  }
};

inline Input& SharedInput() {
  static Input input;
  return input;
}

}  // namespace benchinput
