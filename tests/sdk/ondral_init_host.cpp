// A host that only opens and closes the SDK, then exits: under the
// sanitizers its exit is where LeakSanitizer looks for what was left.
// With "record <file.flv>" it records a picture into the file and returns
// from main while recording, without Ondral_Uninit; with "leave" it returns
// after Ondral_Init alone.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/api/ondral.h"

namespace {
void OnStatus(int, unsigned, void*) {}

int RecordAndLeave(const char* path) {
  if (Ondral_Init(u"Acme", u"Studio", &OnStatus, nullptr) != 1) return 2;
  AudParam_Enable(0, 1);
  AudParam_Enable(1, 1);
  VidParam_SetSize(160, 120);
  const std::string narrow = path;
  const std::u16string wide(narrow.begin(), narrow.end());  // the test's paths are ASCII
  if (RecLive_SetSavePath(wide.c_str(), nullptr, nullptr, 0, nullptr) != 1) return 3;
  std::vector<unsigned char> picture(160 * 120 * 4, 200);
  if (RLGrap_SetSource_Image(160, 120, picture.data(), 160 * 4) != 1) return 4;
  if (RecLive_StartPublish(0x1, 0) != 1) return 5;
  for (int i = 0; i < 1000 && RecLive_GetStatus()->status != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (RecLive_GetStatus()->status != 2) return 6;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "record") == 0) return RecordAndLeave(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "leave") == 0) return Ondral_Init(u"Acme", u"Studio", &OnStatus, nullptr) == 1 ? 0 : 1;
  const int opened = Ondral_Init(u"Acme", u"Studio", &OnStatus, nullptr);
  const int closed = Ondral_Uninit();
  return opened == 1 && closed == 1 ? 0 : 1;
}
