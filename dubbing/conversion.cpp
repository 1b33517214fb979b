/*
 * Runs one conversion through the engine and settles what happens to its output. RunConversion
 * checks the paths, makes a locked temporary file, configures the engine and blocks in the convert
 * call; its finish step then closes the handle and renames, keeps or removes the file. Another
 * thread can poll or stop the run through ConvertState, whose lock guards the handle. The outcome
 * fields are filled before the return, for ConvertResultText to read afterwards.
 */
#include "dubbing/conversion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "dubbing/shared.h"
#include "platform/dorvik/dorvik.h"
#include "platform/os/codepage.h"

namespace tessaro {

int32_t ConvertState::Progress() {
  // Finish clears and closes the handle under this lock, so it cannot be closed during the engine
  // call.
  std::lock_guard<std::mutex> guard(lock);
  return handle ? AV_GetProgress(handle) : 0;
}

bool ConvertState::IsRunning() {
  std::lock_guard<std::mutex> guard(lock);
  return handle != 0;
}

// Does not set cancelled, and does nothing before a handle exists; RunConversion checks the flag
// itself once it has one.
void ConvertState::Stop() {
  std::lock_guard<std::mutex> guard(lock);
  if (handle) AV_Stop(handle);
}

namespace {

bool SameFile(const QString& a, const QString& b) {
  struct stat sa, sb;
  QByteArray pa = a.toUtf8(), pb = b.toUtf8();
  // Device and inode identify the file, so links and different spellings match. A path that does
  // not exist matches nothing.
  return ::stat(pa.constData(), &sa) == 0 && ::stat(pb.constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void Debug(const char* text, const QString& more = QString()) {
  if (std::getenv("TESSARO_DEBUG")) std::fprintf(stderr, "%s%s\n", text, more.toUtf8().constData());
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kPartialPrefix[] = ".tessaro-";
constexpr size_t kPartialLetters = 8;
// A partial nobody holds is left this long: the run that made it takes its
// lock just after creating it.
constexpr time_t kStalePartialAgeS = 60;

// A new hidden file in the folder, never an existing name or a link. Its
// mode is what an ordinary program gives a new file (0666 less the umask),
// or that of the file it will replace: the rename keeps it. The descriptor
// holds a lock on it while the conversion runs, so that another run's
// clean-up leaves it alone.
int CreateTemporary(const std::string& folder, const std::string& ext, const std::string& replaces,
                    std::string& path) {
  std::random_device random;
  struct stat old;
  const bool keepMode = ::stat(replaces.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string("/") + kPartialPrefix;
    // The size less one leaves out the terminating zero, which would cut the name short.
    for (size_t i = 0; i < kPartialLetters; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    path = folder + name + ext;
    // O_CLOEXEC keeps child processes from inheriting the descriptor, which would hold the lock
    // beyond this run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      // The mode given to open is reduced by the umask, so the old permissions are set again here.
      // The mask drops the set-id and sticky bits.
      if (keepMode) ::fchmod(fd, old.st_mode & 0777);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  path.clear();
  return -1;
}

// ".tessaro-" and eight letters, then nothing or an extension.
bool IsPartialName(const char* name) {
  const size_t prefix = sizeof kPartialPrefix - 1;
  if (std::strncmp(name, kPartialPrefix, prefix) != 0) return false;
  // The test for zero comes first because strchr also finds the terminator; a short name would
  // pass and be read past its end.
  for (size_t i = 0; i < kPartialLetters; ++i)
    if (!name[prefix + i] || !std::strchr(kLetters, name[prefix + i])) return false;
  const char* rest = name + prefix + kPartialLetters;
  // At most one dot may follow: ".tessaro-abcdEFGH.mp4" matches, ".tessaro-abcdEFGH.tar.gz" does
  // not.
  return *rest == 0 || (*rest == '.' && !std::strchr(rest + 1, '.') && !std::strchr(rest + 1, '/'));
}

// Whether the engine reads the file's streams: a partial result whose
// index would come last (MP4) does not play at all, one cut after its
// header (AVI, MKV, FLV) plays up to the cut.
bool Plays(const std::string& path) {
  const int32_t handle = AV_Open();
  if (!handle) return false;
  AVFileInfo file{};
  AVAudioInfo audio{};
  AVVideoInfo video{};
  const bool ok = AV_SetInputpath(handle, path.c_str()) && AV_GetInputFileAttr(handle, &file, &audio, &video) &&
                  (video.width > 0 || audio.channels > 0);
  AV_Close(handle);
  return ok;
}

// Renames without replacing anything; false when the name is taken.
bool RenameNew(const std::string& from, const std::string& to) {
  // The check and the rename are one step, so a file that appears in between is not overwritten.
  // On failure errno tells KeepPartial whether the name was taken.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on a taken name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

QString FromAnsiPath(const std::string& path) {
  std::u16string wide;
  size_t consumed = 0;
  if (path.empty() || !os::MultiByteToWide(os::CP_ACP, path.data(), path.size(), wide, &consumed)) return {};
  return QString::fromUtf16(wide.data(), qsizetype(wide.size()));
}

// Disk full: the part written so far, kept when it plays. Returns where it
// went, "" when it was removed.
std::string KeepPartial(const std::string& temp, const std::string& output, bool outputExisted) {
  if (!Plays(temp)) {
    ::unlink(temp.c_str());
    return {};
  }
  // If another file has taken the output's name since it was checked, this fails and a name beside
  // it is tried.
  if (!outputExisted && RenameNew(temp, output)) return output;
  // Beside the output: "<name>-partial.<ext>", "<name>-partial-2.<ext>", ...
  const size_t slash = output.rfind('/');
  const size_t dot = output.rfind('.');
  // The dot must follow the first character of the file name. "/v/clip.mp4" splits into "/v/clip"
  // and ".mp4"; "/a.b/clip" and "/v/.clip" have no extension.
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExt ? output.substr(0, dot) : output;
  const std::string ext = hasExt ? output.substr(dot) : std::string();
  for (int n = 1; n < 100; ++n) {
    const std::string name = stem + "-partial" + (n > 1 ? "-" + std::to_string(n) : std::string()) + ext;
    if (RenameNew(temp, name)) return name;
    // Another number helps only against a taken name; after other errors the part is removed.
    if (errno != EEXIST) break;
  }
  ::unlink(temp.c_str());
  return {};
}

}  // namespace

int RemoveStalePartials(const std::string& folder) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // On success the stream owns dirFd, and closedir closes it.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  const time_t now = ::time(nullptr);
  // A folder holds few of them; a huge folder is not read to its end.
  int entries = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (++entries > 100000) break;
    if (!IsPartialName(entry->d_name)) continue;
    struct stat named;
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        now - named.st_mtime < kStalePartialAgeS)
      continue;
    // O_NONBLOCK keeps the open from hanging should the name have become a pipe since it was
    // examined.
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Compared with the earlier result, so that a file put under the name in between is not the
    // one removed.
    struct stat opened;
    // Unlocked: the run that made it has ended without removing it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino && ::unlinkat(dirFd, entry->d_name, 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

// Success renames the new file over the output, which would destroy a source of the same identity.
bool OutputIsAnInput(const ConversionJob& job) {
  if (SameFile(job.output, job.videoFile)) return true;
  for (const auto* list : {&job.music, &job.records})
    for (const MixSegment& s : *list)
      if (SameFile(job.output, s.filePath)) return true;
  return false;
}

int32_t RunConversion(const ConversionJob& job, ConvertState& state, void (*onStarted)(void*), void* user) {
  // Clears what an earlier run left. cancelled is not reset, so a cancel asked for before the
  // start still counts.
  state.ranAndFailed = false;
  state.partialFile.clear();
  state.outputKept = false;
  if (job.output.trimmed().isEmpty() || OutputIsAnInput(job)) return kConvertFailed;
  std::string ansiVideo, ansiOut;
  if (!ToAnsiPath(job.videoFile, ansiVideo) || !ToAnsiPath(job.output, ansiOut)) return kConvertFailed;

  // The temporary file keeps the output's extension, so the engine can tell
  // the container when the source's format is kept.
  QFileInfo outInfo(job.output);
  std::string ext = outInfo.suffix().isEmpty() ? std::string() : "." + outInfo.suffix().toStdString();
  std::string folder;
  if (!ToAnsiPath(outInfo.absolutePath(), folder)) return kConvertFailed;
  RemoveStalePartials(folder);
  std::string temp;
  const int fd = CreateTemporary(folder, ext, ansiOut, temp);
  if (fd < 0) return kConvertFailed;
  // Closes the descriptor on each return. The lock thus lasts until finish has renamed or removed
  // the file.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{fd};

  int32_t handle = AV_Open();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.handle = handle;
  }
  // A cancel that came before the handle was published found nothing to stop. Reading the flag
  // after publishing catches it.
  if (state.cancelled && handle) AV_Stop(handle);
  int32_t result = kConvertFailed;
  if (handle == 0) {
    ::unlink(temp.c_str());
    return kConvertFailed;
  }
  // Set just before the convert call, so a failure during setup leaves no partial result to keep.
  bool converted = false;
  // Each exit after the engine has opened goes through here once; it closes the handle and decides
  // the fate of the temporary file.
  auto finish = [&](int32_t r) {
    // The last error belongs to the handle, so it is read before the close.
    if (r == kConvertFailed && (AV_GetLastError(handle) & 0xFFFF) == 0xB007) r = kConvertDiskFull;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      state.handle = 0;
      AV_Close(handle);
    }
    // A cancelled run is reported as done; ConvertResultText looks at the flag to choose the
    // cancel text.
    if (r != kConvertFailed && state.cancelled) {
      ::unlink(temp.c_str());
      return int32_t(kConvertDone);
    }
    if (r == kConvertDiskFull || (r == kConvertFailed && converted && !state.cancelled)) {
      // The user's file is never given up for a part of the new one.
      struct stat existing;
      // lstat does not follow links, so even a dangling link counts as an existing output.
      const bool existed = ::lstat(ansiOut.c_str(), &existing) == 0;
      state.ranAndFailed = true;
      state.outputKept = existed;
      state.partialFile = FromAnsiPath(KeepPartial(temp, ansiOut, existed));
      return r;
    }
    // The rename is tried only when the conversion did not fail. Both names are in one folder, so
    // it replaces the old output in a single step.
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
      // The preset size is a bound only when the user chose none and padding is off. If the
      // source's attributes cannot be read, it stays as it is.
      if (!job.param.sizeChosen && job.param.autoPad == 0 && p.video.width > 0) {
        AVFileInfo file{};
        AVAudioInfo audio{};
        AVVideoInfo source{};
        if (AV_GetInputFileAttr(handle, &file, &audio, &source))
          FitPictureSize(source.width, source.height, source.aspectRatio, p.video.width, p.video.height);
      }
      AV_SetAutoSubtitleSRT(handle, 0);
      AV_SetAutoPadStatus(handle, job.param.autoPad);
      if (!AV_SetVideoAttrEx(handle, p.videoEx) || !AV_SetVideoAttr(handle, p.video)) return finish(kConvertFailed);
    } else if (!AV_SetVideoAttrEx(handle, p.videoEx)) {
      return finish(kConvertFailed);
    }
    if (p.dropAudio == 0 &&
        (!AV_SetAudioAttr(handle, p.audio) || !AV_SetAChannel(handle, GetChannelMode(job.param.channelCollect))))
      return finish(kConvertFailed);
    // Called with or without sound, since it also tells the engine to drop the audio.
    if (!AV_SetAudioAttrEx(handle, p.dropAudio, p.volume)) return finish(kConvertFailed);
  }
  auto addAll = [&](const std::vector<MixSegment>& list, bool dubbing) {
    for (const MixSegment& s : list) {
      // A missing or refused clip is skipped and the conversion goes on without it; a refusal
      // shows only in the debug output.
      if (!QFileInfo::exists(s.filePath)) continue;
      std::string path;
      int32_t ok = 0;
      if (ToAnsiPath(s.filePath, path)) {
        double volume = s.volume / 100.0;
        // The engine takes an end, not a length: a start of 2000 and a length of 3000 give 5000. A
        // volume of 100 percent becomes 1.0.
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
  converted = true;
  // Blocks without holding the state's lock, so Progress() and Stop() can reach the engine
  // meanwhile.
  result = AV_Convert(handle);
  return finish(result);
}

void FitPictureSize(int32_t sourceWidth, int32_t sourceHeight, double sourceAspect, int32_t& width,
                    int32_t& height) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return;
  const double aspect = sourceAspect > 0 ? sourceAspect : double(sourceWidth) / sourceHeight;
  auto even = [](double v) { return std::max<int32_t>(2, int32_t(std::lround(v / 2)) * 2); };
  // A 1920 by 1080 source in 640 by 480 gives 640 by 360; a 1080 by 1920 one gives 270 by 480. The
  // minimum keeps rounding from exceeding the bound.
  if (double(width) / height > aspect) width = std::min(width, even(height * aspect));
  else height = std::min(height, even(width / aspect));
}

QString ConvertResultText(int32_t result, const ConvertState& state) {
  const char* key = result == kConvertDone ? (state.cancelled ? "strConvert_Cancel" : "strConvert_Sucess")
                    : result == kConvertDiskFull ? "strConvert_NotSpace"
                                                 : "strConvert_Fail";
  QString text = ReadLangText("msgMain", key);
  // A failure before the convert call has no partial result, so no details are added.
  if (result != kConvertDone && state.ranAndFailed) text += "\n" + DiskFullDetails(state.outputKept, state.partialFile);
  return text;
}

QString DiskFullDetails(bool outputKept, const QString& partialFile) {
  QStringList parts;
  if (outputKept) parts << ReadLangText("msgMain", "strConvert_OldKept");
  if (partialFile.isEmpty()) {
    parts << ReadLangText("msgMain", "strConvert_PartRemoved");
  } else {
    QString name = QFileInfo(partialFile).fileName();
    // Eighteen characters from each end and the ellipsis make 37; the tail keeps a usual extension
    // visible.
    if (name.size() > 40) name = name.left(18) + QString::fromUtf8("…") + name.right(18);
    QString text = ReadLangText("msgMain", "strConvert_PartKept");
    // A translation without the placeholder still shows the name, added at its end.
    const qsizetype at = text.indexOf("%s");
    if (at >= 0) text.replace(at, 2, name);
    else text += " " + name;
    parts << text;
  }
  return parts.join(" ");
}

}  // namespace tessaro
