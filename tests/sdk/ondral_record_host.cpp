// A host that records FLV, MP4, AVI and the raw H.264 and AAC streams at
// once, from a changing picture and the simulated speakers, until it is
// killed: what each file keeps is read once it is dead. Its one argument is
// the folder of the files; it stops by itself after 60 s.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/ondral.h"
#include "tests/fixtures/devices/sim_devices.h"

namespace {

void OnStatus(int, unsigned, void*) {}

std::vector<uint8_t> Picture(int width, int height, int frame) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x * 2 + frame * 8), p[1] = uint8_t(y * 2), p[2] = uint8_t(frame * 16), p[3] = 255;
    }
  return pixels;
}

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  castdesk::test::UseTwoTones();
  if (Ondral_Init(u"Acme", u"Studio", &OnStatus, nullptr) != 1) return 1;
  AudParam_Enable(1, 1);
  AudParam_Enable(0, 0);
  VidParam_SetSize(160, 120);
  VidParam_SetFps(25);
  // A key picture every 4 s: the MP4's fragments between them come from
  // their 2 s bound.
  int gopMax = 0, gopMin = 0, refFrames = 0, bFrames = 0;
  VidParam_GetFrameParams(&gopMax, &gopMin, &refFrames, &bFrames);
  VidParam_SetFrameParams(100, gopMin, refFrames, bFrames);
  const char* names[] = {"k.flv", "k.mp4", "k.avi", nullptr, nullptr, nullptr, nullptr, "k.264", "k.aac"};
  int mask = 0;
  for (int i = 0; i < 9; ++i) {
    if (!names[i]) continue;
    if (RecLive_SetSavePath(U16(folder + "/" + names[i]).c_str(), nullptr, nullptr, i, nullptr) != 1) return 1;
    mask |= 1 << i;
  }
  std::vector<uint8_t> picture = Picture(160, 120, 0);
  RLGrap_SetSource_Image(160, 120, picture.data(), 160 * 4);
  if (RecLive_StartPublish(mask, 0) != 1) return 1;
  for (int tick = 1; tick <= 600; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    picture = Picture(160, 120, tick);
    RLGrap_SetSource_Image(160, 120, picture.data(), 160 * 4);
  }
  RecLive_StopPublish();
  Ondral_Uninit();
  return 0;
}
