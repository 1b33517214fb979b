// libSorvane.so: records the chosen sound source into an MP3 file (128
// kbit/s, 2 channels, 44100 Hz). Results are int-sized booleans; a handle
// that is null, already closed or never made gives 0.
#pragma once

#include <cstdint>

#define SORVANE_API __attribute__((visibility("default")))

extern "C" {

// A new recorder; null when it cannot be made.
SORVANE_API void* apiRecordAudioCreate();
// The output path in the process's ANSI code page, at most 4095 bytes.
SORVANE_API int32_t apiRecordAudioSetOutPath(void* handle, const char* path);
SORVANE_API int32_t apiRecordAudioStart(void* handle);
SORVANE_API int32_t apiRecordAudioStop(void* handle);
SORVANE_API int32_t apiRecordAudioClose(void* handle);

}  // extern "C"
