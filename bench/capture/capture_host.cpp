// A host of the SDK's exports for the capture benchmark: the whole desktop
// of DISPLAY at 30 frames a second into an MP4 (x264 veryfast, 2500 kbit/s,
// at the desktop's own size, no sound), for the given seconds from its start
// call to its stop call, as a user's program would record.
//
//   capture_host <file.mp4> <seconds>
//
// Prints "start_us <us>" on standard output: when the start was called, on
// the monotonic clock.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sdk/api/ondral.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string file = argv[1];
  const double seconds = std::atof(argv[2]);
  if (!(seconds > 0)) return 2;
  if (Ondral_Init(u"Castdesk", u"CaptureBench", nullptr, nullptr) != 1) return 1;
  AudParam_Enable(0, 0);
  AudParam_Enable(1, 0);
  VidParam_SetFps(30.0f);
  VidParam_SetSize(0, 0);
  VidParam_SetPreset(0, 2);  // x264 veryfast
  VidParam_SetBitrate(0, 2500, 0, 0);
  const std::u16string path(file.begin(), file.end());
  if (RecLive_SetSavePath(path.c_str(), nullptr, nullptr, 1, nullptr) != 1 ||
      RLGrap_SetSource_Desktop(0, 0, nullptr, 1) != 1) {
    Ondral_Uninit();
    return 1;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto start = std::chrono::steady_clock::now();
  const int started = RecLive_StartPublish(1 << 1, 0);
  if (started == 1) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
    RecLive_StopPublish();
  }
  Ondral_Uninit();
  std::printf("start_us %lld\n", static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  return started == 1 ? 0 : 1;
}
