// A host that records from a changing picture and the simulated speakers
// until it is killed, or until the run stops by itself: what each file
// keeps is read afterwards.
//
//   ondral_record_host <folder> [mask [bframes [kbps]]]
//
// mask: the outputs (default FLV, MP4, AVI and the raw H.264 and AAC
// streams, 0x187); bframes: B-frames between pictures (default 0); kbps:
// the video bit rate, with noise for a picture that spends it (default the
// SDK's own). Each run status (codes 0-3) is printed on standard output as
// "<code> <value>". It stops by itself after 60 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/ondral.h"
#include "tests/fixtures/devices/sim_devices.h"

namespace {

void OnStatus(int code, unsigned value, void*) {
  if (code < 0 || code > 3) return;
  std::printf("%d %u\n", code, value);
  std::fflush(stdout);
}

std::vector<uint8_t> Picture(int width, int height, int frame, bool noise) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  uint32_t seed = uint32_t(frame) * 2654435761u + 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x * 2 + frame * 8), p[1] = uint8_t(y * 2), p[2] = uint8_t(frame * 16), p[3] = 255;
      if (noise) {
        seed = seed * 1664525u + 1013904223u;
        p[0] ^= uint8_t(seed >> 24), p[1] ^= uint8_t(seed >> 16);
      }
    }
  return pixels;
}

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) return 2;
  const std::string folder = argv[1];
  const int mask = argc > 2 ? int(std::strtol(argv[2], nullptr, 0)) : 0x187;
  const int bFrames = argc > 3 ? std::atoi(argv[3]) : 0;
  const int kbps = argc > 4 ? std::atoi(argv[4]) : 0;
  castdesk::test::UseTwoTones();
  if (Ondral_Init(u"Acme", u"Studio", &OnStatus, nullptr) != 1) return 1;
  AudParam_Enable(1, 1);
  AudParam_Enable(0, 0);
  VidParam_SetSize(160, 120);
  VidParam_SetFps(25);
  // A key picture every 4 s: the MP4's fragments between them come from
  // their time bound.
  int gopMax = 0, gopMin = 0, refFrames = 0, unused = 0;
  VidParam_GetFrameParams(&gopMax, &gopMin, &refFrames, &unused);
  VidParam_SetFrameParams(100, gopMin, refFrames, bFrames);
  if (kbps > 0) {
    int rateControl = 0, rate = 0, maxKbps = 0, vbv = 0;
    VidParam_GetBitrate(&rateControl, &rate, &maxKbps, &vbv);
    VidParam_SetBitrate(rateControl, kbps, maxKbps > 0 ? kbps : 0, vbv);
  }
  const char* names[] = {"k.flv", "k.mp4", "k.avi", nullptr, nullptr, nullptr, nullptr, "k.264", "k.aac"};
  for (int i = 0; i < 9; ++i) {
    if (!names[i] || !(mask & (1 << i))) continue;
    if (RecLive_SetSavePath(U16(folder + "/" + names[i]).c_str(), nullptr, nullptr, i, nullptr) != 1) return 1;
  }
  std::vector<uint8_t> picture = Picture(160, 120, 0, kbps > 0);
  RLGrap_SetSource_Image(160, 120, picture.data(), 160 * 4);
  if (RecLive_StartPublish(mask, 0) != 1) return 1;
  for (int tick = 1; tick <= 1500; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // A run that stopped by itself (a full disk) ends the host.
    if (RecLive_GetStatus()->status == 0) break;
    picture = Picture(160, 120, tick, kbps > 0);
    RLGrap_SetSource_Image(160, 120, picture.data(), 160 * 4);
  }
  RecLive_StopPublish();
  Ondral_Uninit();
  return 0;
}
