#include "dubbing/conversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dubbing/shared.h"
#include "platform/dorvik/dorvik.h"

namespace tessaro {

int32_t ConvertState::Progress() {
  std::lock_guard<std::mutex> guard(lock);
  return handle ? AV_GetProgress(handle) : 0;
}

bool ConvertState::IsRunning() {
  std::lock_guard<std::mutex> guard(lock);
  return handle != 0;
}

void ConvertState::Stop() {
  std::lock_guard<std::mutex> guard(lock);
  if (handle) AV_Stop(handle);
}

namespace {

bool SameFile(const QString& a, const QString& b) {
  struct stat sa, sb;
  QByteArray pa = a.toUtf8(), pb = b.toUtf8();
  return ::stat(pa.constData(), &sa) == 0 && ::stat(pb.constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void Debug(const char* text, const QString& more = QString()) {
  if (std::getenv("TESSARO_DEBUG")) std::fprintf(stderr, "%s%s\n", text, more.toUtf8().constData());
}

}  // namespace

bool OutputIsAnInput(const ConversionJob& job) {
  if (SameFile(job.output, job.videoFile)) return true;
  for (const auto* list : {&job.music, &job.records})
    for (const MixSegment& s : *list)
      if (SameFile(job.output, s.filePath)) return true;
  return false;
}

int32_t RunConversion(const ConversionJob& job, ConvertState& state, void (*onStarted)(void*), void* user) {
  if (job.output.trimmed().isEmpty() || OutputIsAnInput(job)) return kConvertFailed;
  std::string ansiVideo, ansiOut;
  if (!ToAnsiPath(job.videoFile, ansiVideo) || !ToAnsiPath(job.output, ansiOut)) return kConvertFailed;

  // The temporary file keeps the output's extension, so the engine can tell
  // the container when the source's format is kept.
  QFileInfo outInfo(job.output);
  std::string ext = outInfo.suffix().isEmpty() ? std::string() : "." + outInfo.suffix().toStdString();
  std::string folder;
  if (!ToAnsiPath(outInfo.absolutePath(), folder)) return kConvertFailed;
  std::string temp = folder + "/.tessaro-XXXXXX" + ext;
  int fd = mkstemps(temp.data(), int(ext.size()));
  if (fd < 0) return kConvertFailed;
  ::close(fd);

  int32_t handle = AV_Open();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.handle = handle;
  }
  if (state.cancelled && handle) AV_Stop(handle);
  int32_t result = kConvertFailed;
  if (handle == 0) {
    ::unlink(temp.c_str());
    return kConvertFailed;
  }
  auto finish = [&](int32_t r) {
    if (r == kConvertFailed && (AV_GetLastError(handle) & 0xFFFF) == 0xB007) r = kConvertDiskFull;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      state.handle = 0;
      AV_Close(handle);
    }
    if (r != kConvertFailed && state.cancelled) {
      ::unlink(temp.c_str());
      return int32_t(kConvertDone);
    }
    if (r == kConvertFailed || ::rename(temp.c_str(), ansiOut.c_str()) != 0) {
      ::unlink(temp.c_str());
      return int32_t(kConvertFailed);
    }
    return r;
  };

  if (!AV_SetInputpath(handle, ansiVideo.c_str())) return finish(kConvertFailed);
  if (!job.keepFormat) {
    ConvertParams p;
    if (!BuildConvertParams(job.param, p)) return finish(kConvertFailed);
    if (!AV_SetOutputFormatEx(handle, p.formatId)) return finish(kConvertFailed);
    Debug("ui get avformat.................................................", QString::number(p.formatId));
    if (p.videoEx.dropVideo == 0) {
      AV_SetAutoSubtitleSRT(handle, 0);
      AV_SetAutoPadStatus(handle, job.param.autoPad);
      if (!AV_SetVideoAttrEx(handle, p.videoEx) || !AV_SetVideoAttr(handle, p.video)) return finish(kConvertFailed);
    } else if (!AV_SetVideoAttrEx(handle, p.videoEx)) {
      return finish(kConvertFailed);
    }
    if (p.dropAudio == 0 &&
        (!AV_SetAudioAttr(handle, p.audio) || !AV_SetAChannel(handle, GetChannelMode(job.param.channelCollect))))
      return finish(kConvertFailed);
    if (!AV_SetAudioAttrEx(handle, p.dropAudio, p.volume)) return finish(kConvertFailed);
  }
  auto addAll = [&](const std::vector<MixSegment>& list, bool dubbing) {
    for (const MixSegment& s : list) {
      if (!QFileInfo::exists(s.filePath)) continue;
      std::string path;
      int32_t ok = 0;
      if (ToAnsiPath(s.filePath, path)) {
        double volume = s.volume / 100.0;
        int64_t end = s.startTime + s.continueTime;
        ok = dubbing ? AV_AddAudioDubbingMedia(handle, path.c_str(), s.startTime, end, volume)
                     : AV_AddAudioBackgroundMedia(handle, path.c_str(), s.startTime, end, volume);
      }
      if (!ok) Debug(dubbing ? "Failed add record audio file:" : "Failed add music file:", s.filePath);
    }
  };
  addAll(job.music, false);
  addAll(job.records, true);
  if (job.disableOriginalAudio) AV_DisableOriginalMusic(handle);
  if (!AV_SetOutputPath(handle, temp.c_str())) return finish(kConvertFailed);
  if (onStarted) onStarted(user);
  result = AV_Convert(handle);
  return finish(result);
}

}  // namespace tessaro
