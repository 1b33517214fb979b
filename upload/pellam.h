// Pellam: resumable, multi-threaded upload of large videos to object storage
// through the operator's video API. The eight exports below are the library's
// only visible symbols.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

#define PELLAM_API __attribute__((visibility("default")))

extern "C" {

// fileId, finished (1 only on the final reports), bytes accepted, file size,
// message (null on plain progress), the user value given to Pellam_Init.
typedef void (*PellamCallback)(const char16_t* fileId, int finished, uint64_t uploadedBytes,
                               uint64_t totalBytes, const char16_t* message, int user);

struct PellamFileInfo {
  const char16_t* url;
  const char16_t* fileid;
  const char16_t* title;
  const char16_t* content;
  int32_t duration;
  SYSTEMTIME createtime;  // local time
  int64_t downloadcount;
  int32_t status;
};

// Texts returned by these functions are copies owned by the calling thread,
// valid until that thread's next call of the same function.
PELLAM_API int Pellam_DeleteFile(const char16_t* fileId);
PELLAM_API const char16_t* Pellam_GetErrorStr();
PELLAM_API PellamFileInfo* Pellam_GetFileInfo(PellamFileInfo* out, const char16_t* fileId);
PELLAM_API int Pellam_Init(const char16_t* appKey, const char16_t* appSecret, const char16_t* apiToken,
                           const char16_t* unused, PellamCallback callback, int user);
PELLAM_API int Pellam_SetFileInfo(const char16_t* fileId, int value, const char16_t* text);
PELLAM_API const char16_t* Pellam_StartUpload(const char16_t* filePath);
PELLAM_API int Pellam_StopUpload(const char16_t* fileId);
PELLAM_API void Pellam_SetContinuingly(const char16_t* readPath, const char16_t* writePath);
}
