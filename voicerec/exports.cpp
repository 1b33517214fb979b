// The five exports. One lock serialises them; the capture callback never
// takes it, so Stop may wait for the capture thread while holding it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/sopra/sopra.h"
#include "voicerec/debug_output.h"
#include "voicerec/lame_adapter.h"
#include "voicerec/record_audio.h"
#include "voicerec/sorvane.h"

namespace sorvane {

namespace {

constexpr int32_t kBufferMs = 200;

std::mutex g_mutex;
std::unordered_set<RecorderRecord*>* g_live = nullptr;  // made on first use, never freed
RecorderRecord* g_recording = nullptr;                  // the handle Sopra records for

std::unordered_set<RecorderRecord*>& Live() {
  if (!g_live) g_live = new std::unordered_set<RecorderRecord*>();
  return *g_live;
}

// Under g_mutex: the record of a live handle, else null.
RecorderRecord* Find(void* handle) {
  if (!handle) return nullptr;
  auto* record = static_cast<RecorderRecord*>(handle);
  return Live().count(record) ? record : nullptr;
}

int32_t Fail(int line) {
  DebugOutput("CRecordAudio ERROR LINE:%d\n", line);
  return 0;
}

// True when the path names the file another handle is recording into.
bool RecordingInto(const std::string& path) {
  if (!g_recording || !g_recording->file) return false;
  struct stat ours, theirs;
  return ::stat(path.c_str(), &ours) == 0 && ::fstat(fileno(g_recording->file), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

int32_t Start(RecorderRecord& record) {
  if (&record == g_recording) return 0;  // recording already: nothing changes
  ReleaseRecording(record);              // what an earlier Start left

  const std::string settings = os::FolderOf(os::ExecutablePath()) + "/Sopra.ini";
  DebugOutput("%s\n", settings.c_str());
  if (!spxInitSetting(os::Utf8ToUtf16(settings).c_str())) return Fail(63);
  if (spxGetOption() < 1) return Fail(70);

  record.encoder.reset(new (std::nothrow) EncoderState());
  if (!record.encoder || !LoadLameEncoder() || !InitEncoder(record)) return Fail(80);

  std::string path;
  if (!FileSystemPath(record.path, path) || path.empty() || RecordingInto(path)) return Fail(89);
  const int fd = os::OpenForWriting(path, O_TRUNC, 0644);
  record.file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!record.file) {
    if (fd >= 0) ::close(fd);
    return Fail(89);
  }

  // A start that fails from here on leaves no empty file behind.
  auto failWithFile = [&](int line) {
    std::fclose(record.file);
    record.file = nullptr;
    ::unlink(path.c_str());
    return Fail(line);
  };
  if (!spxSetFormat(uint16_t(record.channels), record.sampleRate, 16)) return failWithFile(97);
  record.stopFlag = 0;
  record.flushed = false;
  if (!spxBeginRecord(kBufferMs, &CaptureCallback, reinterpret_cast<intptr_t>(&record))) return failWithFile(105);
  g_recording = &record;
  return 1;
}

void Stop(RecorderRecord& record) {
  record.stopFlag = 1;
  if (&record != g_recording) return;  // another handle's recording is not ours to end
  spxEndRecord();
  g_recording = nullptr;
  FlushEncoder(record);
}

}  // namespace

}  // namespace sorvane

using namespace sorvane;

extern "C" {

void* apiRecordAudioCreate() {
  try {
    std::lock_guard lock(g_mutex);
    auto* record = new RecorderRecord();
    Live().insert(record);
    return record;
  } catch (...) {
    return nullptr;
  }
}

int32_t apiRecordAudioSetOutPath(void* handle, const char* path) {
  std::lock_guard lock(g_mutex);
  RecorderRecord* record = Find(handle);
  if (!record || !path || !*path) return 0;
  const size_t length = ::strnlen(path, kPathBytes);
  if (length >= kPathBytes) return 0;  // longer than the record holds: the old path stays
  std::memcpy(record->path, path, length + 1);
  return 1;
}

int32_t apiRecordAudioStart(void* handle) {
  try {
    std::lock_guard lock(g_mutex);
    RecorderRecord* record = Find(handle);
    return record ? Start(*record) : 0;
  } catch (...) {
    return 0;
  }
}

int32_t apiRecordAudioStop(void* handle) {
  std::lock_guard lock(g_mutex);
  RecorderRecord* record = Find(handle);
  if (!record) return 0;
  Stop(*record);
  return 1;
}

int32_t apiRecordAudioClose(void* handle) {
  std::lock_guard lock(g_mutex);
  RecorderRecord* record = Find(handle);
  if (!record) return 0;
  Stop(*record);  // the capture thread must be done with the record before it goes
  ReleaseRecording(*record);
  Live().erase(record);
  delete record;
  return 1;
}

}  // extern "C"
