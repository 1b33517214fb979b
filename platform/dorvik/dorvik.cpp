/*
 * Turns handle-based calls into runs of the ffmpeg program. Setters check their values and store
 * them in a job; AV_Convert builds an argument vector from the job, starts the child, reads its
 * progress and error pipes until both close, reaps it and probes the output before it reports
 * success. The table lock covers the handles, each job's own lock covers its settings and child
 * pid, and atomics let other threads read progress or ask for a stop meanwhile. Input and output
 * paths must be set before AV_Convert.
 */
#include "platform/dorvik/dorvik.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dorvik/probe.h"
#include "platform/os/process.h"

namespace dorvik {
namespace {

struct CodecName {
  const char* name;     // as a format file and the caller spell it
  const char* encoder;  // ffmpeg's encoder
};
// Two names may share an encoder: xvid and mpeg4 both map to mpeg4, and BuildArguments goes by the
// name, not the encoder, to add the xvid tag.
constexpr CodecName kVideoCodecs[] = {
    {"h264", "libx264"},     {"mpeg4", "mpeg4"},   {"xvid", "mpeg4"},     {"mpeg1video", "mpeg1video"},
    {"mpeg2video", "mpeg2video"}, {"flv", "flv"}, {"mjpeg", "mjpeg"},    {"msmpeg4", "msmpeg4"},
    {"wmv1", "wmv1"},        {"wmv2", "wmv2"},
};
constexpr CodecName kAudioCodecs[] = {
    {"aac", "aac"}, {"mpeg4aac", "aac"}, {"mp3", "libmp3lame"}, {"mp2", "mp2"},     {"ac3", "ac3"},
    {"pcm_s16le", "pcm_s16le"},         {"wmav1", "wmav1"},     {"wmav2", "wmav2"},
};

struct FormatEntry {
  int32_t id;
  const char* muxer;
  const char* videoEncoder;  // nullptr: audio only
  const char* audioEncoder;
};
// The encoders here are defaults, used when the caller names no codec. An id without a row, such
// as kAVFormat3gp, is refused by AV_SetOutputFormatEx.
constexpr FormatEntry kFormats[] = {
    {kAVFormatMp4, "mp4", "libx264", "aac"},       {kAVFormatAvi, "avi", "mpeg4", "libmp3lame"},
    {kAVFormatFlv, "flv", "libx264", "aac"},       {kAVFormatMkv, "matroska", "libx264", "aac"},
    {kAVFormatMov, "mov", "libx264", "aac"},       {kAVFormatMpg, "mpeg", "mpeg2video", "mp2"},
    {kAVFormatMp3, "mp3", nullptr, "libmp3lame"},  {kAVFormatWav, "wav", nullptr, "pcm_s16le"},
    {kAVFormatM4a, "ipod", nullptr, "aac"},        {kAVFormatAc3, "ac3", nullptr, "ac3"},
};

// Exact, case-sensitive match; nullptr for a name that is not in the table.
const char* FindEncoder(const CodecName* table, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(table[i].name, name) == 0) return table[i].encoder;
  return nullptr;
}

const FormatEntry* FindFormat(int32_t id) {
  for (const FormatEntry& f : kFormats)
    if (f.id == id) return &f;
  return nullptr;
}

// A codec name field is valid when it ends inside its 64 bytes.
bool FieldText(const char (&field)[64], std::string& out) {
  // strnlen stops at 64, so a field without a terminator gives n == 64 and is refused; the longest
  // valid name has 63 characters.
  size_t n = strnlen(field, sizeof(field));
  if (n == sizeof(field)) return false;
  out.assign(field, n);
  return true;
}

struct Clip {
  std::string path;
  // Positions on the result's time line, not within the clip: startMs becomes a delay and endMs -
  // startMs the length played.
  int64_t startMs, endMs;
  double volume;
};

struct Job {
  std::mutex lock;
  std::string input;
  ProbeResult source;
  // Negative until a format is set; the picture is then copied without encoding and ffmpeg picks
  // the container from the output name.
  int32_t formatId = -1;
  bool dropVideo = false;
  bool videoSet = false;
  // A zero or empty field here and in audio means no request, and BuildArguments falls back to the
  // source, the format or ffmpeg's default.
  AVVideoInfo video{};
  bool autoPad = false;
  bool audioSet = false;
  AVAudioInfo audio{};
  int32_t channelMode = 2;
  bool dropAudio = false;
  int32_t volumePercent = 100;
  std::vector<Clip> clips;
  bool disableOriginal = false;
  std::string output;
  // What the result must hold, set with the arguments.
  bool expectVideo = false, expectAudio = false;
  int64_t expectUs = 0;     // 0: unknown
  int64_t toleranceUs = 0;  // one frame
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> lastError{0};
  // Set by AV_Stop and AV_Close and not cleared again, so a handle once stopped starts no further
  // child.
  std::atomic<bool> stopRequested{false};
  // Set under the lock to refuse a second conversion of the same job while one runs.
  std::atomic<bool> converting{false};
  pid_t pid = 0;  // under lock; reaped only under lock, so never a reused id
};

// Held just for a lookup or a table change and released before a job's lock is taken, so the two
// are never held together and cannot deadlock.
std::mutex g_tableLock;
std::map<int32_t, std::shared_ptr<Job>> g_jobs;
int32_t g_nextHandle = 1;

// The returned reference keeps the job alive for the caller even if AV_Close removes the handle
// meanwhile.
std::shared_ptr<Job> Get(int32_t handle) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  auto it = g_jobs.find(handle);
  return it == g_jobs.end() ? nullptr : it->second;
}

bool RegularFile(const char* path, struct stat* st = nullptr) {
  struct stat s;
  // stat follows symbolic links, so a link to a regular file passes while folders, devices and
  // pipes do not.
  if (!path || !*path || ::stat(path, &s) != 0 || !S_ISREG(s.st_mode)) return false;
  if (st) *st = s;
  return true;
}

std::string Num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

std::string Int(int64_t v) { return std::to_string(v); }

// Whether ffmpeg printed a line at the error level or worse ("[error] ...",
// or "[muxer @ 0x...] [fatal] ...").
bool PrintedAnError(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it is checked all the same.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    for (const char* tag : {"[error] ", "[fatal] ", "[panic] "}) {
      if (line.substr(0, std::strlen(tag)) == tag || line.find(std::string("] ") + tag) != std::string_view::npos)
        return true;
    }
    start = end + 1;
  }
  return false;
}

// Whether the result holds what was asked for: its streams, and the
// duration less at most a frame. A file cut short, or one without its index,
// fails.
bool ResultHolds(const Job& job, std::string& why) {
  ProbeResult r;
  // Probes the written file afresh, so success rests on what is on disk and not only on ffmpeg's
  // exit status.
  if (!ProbeFile(job.output, r)) {
    why = "unreadable";
    return false;
  }
  if ((job.expectVideo && !r.hasVideo) || (job.expectAudio && !r.hasAudio)) {
    why = "a stream is missing";
    return false;
  }
  if (std::getenv("DORVIK_DEBUG"))
    std::fprintf(stderr, "result lasts %lld us for %lld\n", (long long)r.durationUs, (long long)job.expectUs);
  // Some containers state a little more (a start delayed by B-pictures or
  // by the sound encoder's priming): only a shortfall is a fault.
  if (job.expectUs > 0 && r.durationUs < job.expectUs - job.toleranceUs) {
    // With 10000000 us expected and a 40000 us frame, 9960000 still passes and 9959999 ends here.
    why = "lasts " + std::to_string(r.durationUs) + " us for " + std::to_string(job.expectUs);
    return false;
  }
  return true;
}

// Keeps the first 64 KiB and drops the rest, while the caller goes on reading so that the child
// never blocks on a full pipe. With 65000 bytes held and 4096 arriving, 536 are kept.
void Spill(std::string& into, const char* data, size_t n) {
  if (into.size() < 65536) into.append(data, std::min(n, 65536 - into.size()));
}

// An audio or video record zeroed but for its codec name.
template <class Info>
void ClearWithCodec(Info& info, const std::string& codec) {
  std::memset(&info, 0, sizeof info);
  // Cuts a longer name to 63 characters and always terminates it.
  std::snprintf(info.codec, sizeof info.codec, "%s", codec.c_str());
}

// Changes a job's settings under its lock; 0, and nothing changed, for an
// unknown handle or a refused value.
template <class Change>
int32_t EditJob(int32_t handle, bool valid, Change change) {
  auto job = Get(handle);
  // The caller works out valid beforehand from the arguments alone, so a refused value never takes
  // the job's lock.
  if (!job || !valid) return 0;
  std::lock_guard<std::mutex> guard(job->lock);
  change(*job);
  return 1;
}

int32_t AddClip(int32_t handle, const char* path, int64_t startMs, int64_t endMs, double volume) {
  auto job = Get(handle);
  // Written as !(volume >= 0) so that NaN is refused too. The volume is a factor, where 1 leaves
  // the clip as it is, and endMs must lie past startMs so the trim length is positive.
  if (!job || !RegularFile(path) || startMs < 0 || endMs <= startMs || !(volume >= 0) || volume > 100)
    return 0;
  ProbeResult r;
  // Probing opens and reads the file, so it happens before the lock is taken; a clip without sound
  // would leave the filter graph without its input.
  if (!ProbeFile(path, r) || !r.hasAudio) return 0;
  std::lock_guard<std::mutex> guard(job->lock);
  job->clips.push_back(Clip{path, startMs, endMs, volume});
  return 1;
}

}  // namespace

const char* FfmpegPath() {
  const char* env = std::getenv("CASTDESK_FFMPEG");
  if (env && env[0] == '/') return env;
  return "/usr/bin/ffmpeg";
}

bool IsKnownVideoCodec(const char* name) {
  return name && FindEncoder(kVideoCodecs, std::size(kVideoCodecs), name);
}
bool IsKnownAudioCodec(const char* name) {
  return name && FindEncoder(kAudioCodecs, std::size(kAudioCodecs), name);
}

namespace {

// The argument vector of one conversion; false when the settings cannot make
// a file.
bool BuildArguments(Job& job, std::vector<std::string>& args) {
  const FormatEntry* format = job.formatId >= 0 ? FindFormat(job.formatId) : nullptr;
  if (job.formatId >= 0 && !format) return false;
  // No format chosen: copy the picture as it is. The sound still passes through the mix below and
  // is encoded anew.
  const bool keep = job.formatId < 0;
  const bool audioOnly = format && !format->videoEncoder;
  const bool withVideo = job.source.hasVideo && !job.dropVideo && !audioOnly;
  // Does not ask whether the source has sound: a silent source still gets a track, carried by the
  // silence in the graph.
  const bool withAudio = !job.dropAudio;
  if (!withVideo && !withAudio) return false;
  const double durationS = job.source.durationUs > 0 ? double(job.source.durationUs) / 1e6 : 0;
  // These expectations are stored in the job for ResultHolds, which compares them with the
  // finished file.
  job.expectVideo = withVideo;
  job.expectAudio = withAudio;
  // The sound is made as long as the source; a picture alone lasts as long
  // as the source's picture. A length guessed from the bit rate is no measure.
  job.expectUs = job.source.durationGuessed                            ? 0
                 : withAudio || job.source.videoDurationUs <= 0 ? job.source.durationUs
                                                                 : job.source.videoDurationUs;
  job.toleranceUs = 0;

  // Errors only, each line tagged with its level: ffmpeg ends with status 0
  // after some of them (a trailer it could not write).
  args = {FfmpegPath(), "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+error",
          "-progress", "pipe:1", "-y", "-protocol_whitelist", "file", "-i", "file:" + job.input};
  // The source is input 0 and clips follow as 1, 2, ... in list order; the graph below relies on
  // that numbering. Each clip loops without end until atrim cuts it, so a 3 s clip asked to fill
  // 10 s plays three times and a third. The whitelist applies to one input, hence its repetition.
  for (const Clip& c : job.clips) {
    args.insert(args.end(), {"-protocol_whitelist", "file", "-stream_loop", "-1", "-i", "file:" + c.path});
  }

  if (withVideo) {
    args.insert(args.end(), {"-map", "0:v:0"});
    if (keep) {
      args.insert(args.end(), {"-c:v", "copy"});
    } else {
      std::string codec;
      FieldText(job.video.codec, codec);
      // format cannot be null here, because keep is false only when a format was found.
      const char* encoder = codec.empty() ? format->videoEncoder
                                          : FindEncoder(kVideoCodecs, std::size(kVideoCodecs), codec.c_str());
      if (!encoder) return false;
      // mjpeg takes the full-range form of 4:2:0, the other encoders the ordinary one.
      args.insert(args.end(), {"-c:v", encoder, "-pix_fmt", std::strcmp(encoder, "mjpeg") == 0 ? "yuvj420p" : "yuv420p"});
      if (codec == "xvid") args.insert(args.end(), {"-vtag", "xvid"});
      if (job.video.bitrate > 0) args.insert(args.end(), {"-b:v", Int(job.video.bitrate)});
      if (job.video.frameRate > 0) args.insert(args.end(), {"-r", Num(job.video.frameRate)});
      if (job.video.width > 0 && job.video.height > 0) {
        std::string w = Int(job.video.width), h = Int(job.video.height);
        // With padding the picture keeps its shape: 1920x1080 into 640x480 scales to 640x360 and
        // gets bars of (480-360)/2 = 60 lines above and below. Without it the picture is stretched
        // to fit.
        std::string filter = job.autoPad
            ? "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                  ":(ow-iw)/2:(oh-ih)/2,setsar=1"
            : "scale=" + w + ":" + h;
        args.insert(args.end(), {"-vf", filter});
      }
      if (job.video.aspectRatio > 0) args.insert(args.end(), {"-aspect", Num(job.video.aspectRatio)});
    }
  } else {
    args.push_back("-vn");
  }

  if (withAudio) {
    int32_t rate = job.audio.sampleRate > 0 ? job.audio.sampleRate
                   : job.source.sampleRate > 0 ? job.source.sampleRate : 44100;
    // Brings each input to the same sample format, rate and stereo layout before mixing, which
    // also gives the pan step below two channels to choose from.
    std::string common = "aformat=sample_fmts=fltp:sample_rates=" + Int(rate) + ":channel_layouts=stereo";
    // Silence of the video's length carries the mix, so the sound lasts as
    // long as the video whatever the clips do.
    std::string graph = "anullsrc=r=" + Int(rate) + ":cl=stereo,atrim=duration=" +
                        Num(durationS > 0 ? durationS : 0.001) + "[base];";
    // The silence must stay the first input, since duration=first takes the length of the mix from
    // it.
    std::string mixInputs = "[base]";
    int inputs = 1;
    if (job.source.hasAudio && !job.disableOriginal) {
      graph += "[0:a:0]" + common + "[orig];";
      mixInputs += "[orig]";
      ++inputs;
    }
    // For the first clip from 2000 to 5000 ms at volume 0.5 this yields [1:a:0], a trim to 3.0000
    // s, volume=0.5000, a delay of 2000 ms on all channels and the label [c0]. Trimming comes
    // before the delay, so the delay does not eat into the clip's length.
    for (size_t i = 0; i < job.clips.size(); ++i) {
      const Clip& c = job.clips[i];
      std::string label = "[c" + Int(int64_t(i)) + "]";
      graph += "[" + Int(int64_t(i) + 1) + ":a:0]" + common + ",atrim=duration=" +
               Num(double(c.endMs - c.startMs) / 1000.0) + ",asetpts=PTS-STARTPTS,volume=" + Num(c.volume) +
               ",adelay=delays=" + Int(c.startMs) + ":all=1" + label + ";";
      mixInputs += label;
      ++inputs;
    }
    // inputs must equal the number of labels in mixInputs. normalize=0 adds the inputs at their
    // own level instead of scaling each down as more are mixed.
    graph += mixInputs + "amix=inputs=" + Int(inputs) + ":duration=first:normalize=0";
    // Acts after the mix, so choosing one channel affects the clips as well as the original sound.
    if (job.channelMode == 0) graph += ",pan=stereo|c0=c0|c1=c0";
    if (job.channelMode == 1) graph += ",pan=stereo|c0=c1|c1=c1";
    // The gain comes last before the clipper: 150 percent becomes 1.5000, and peaks pushed beyond
    // full scale by it or by the sum are cut off there.
    graph += ",volume=" + Num(double(job.volumePercent) / 100.0) + ",asoftclip=type=hard[aout]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[aout]"});
    std::string codec;
    // With keep the codec stays empty and no encoder is named, which leaves the choice to ffmpeg's
    // default for the container.
    if (!keep) FieldText(job.audio.codec, codec);
    const char* encoder = nullptr;
    if (!codec.empty()) encoder = FindEncoder(kAudioCodecs, std::size(kAudioCodecs), codec.c_str());
    else if (format) encoder = format->audioEncoder;
    if (!codec.empty() && !encoder) return false;
    if (encoder) args.insert(args.end(), {"-c:a", encoder});
    args.insert(args.end(), {"-ar", Int(rate)});
    // With keep a mono source stays mono and anything else becomes stereo. Otherwise 0 channels
    // means no -ac, and the graph's stereo goes through.
    int32_t channels = keep ? (job.source.channels == 1 ? 1 : 2) : job.audio.channels;
    if (channels == 1 || channels == 2) args.insert(args.end(), {"-ac", Int(channels)});
    // PCM has its bit rate fixed by sample rate, width and channels, so a requested one is not
    // passed on.
    if (!keep && job.audio.bitrate > 0 && !(encoder && std::strncmp(encoder, "pcm_", 4) == 0))
      args.insert(args.end(), {"-b:a", Int(job.audio.bitrate)});
  } else {
    args.push_back("-an");
  }
  if (withVideo) {
    const double fps = !keep && job.video.frameRate > 0 ? job.video.frameRate : job.source.frameRate;
    // At 25 pictures a second this allows 40000 us; a rate that is unknown or not above 1 allows
    // one second.
    job.toleranceUs = int64_t(1e6 / (fps > 1 ? fps : 1));
  }
  if (withAudio) {
    // An audio frame holds at most 2048 samples (AAC, MP3, AC-3 hold fewer).
    const int32_t rate = job.audio.sampleRate > 0 && !keep ? job.audio.sampleRate
                         : job.source.sampleRate > 0   ? job.source.sampleRate
                                                       : 44100;
    // The larger frame wins: 2048 samples at 44100 Hz last 46439 us, more than a picture at 25 a
    // second.
    job.toleranceUs = std::max<int64_t>(job.toleranceUs, int64_t(2048) * 1000000 / rate);
  }
  // Keeps the source's global tags, such as its title, out of the result.
  args.insert(args.end(), {"-map_metadata", "-1"});
  if (format) args.insert(args.end(), {"-f", format->muxer});
  args.push_back("file:" + job.output);
  return true;
}

}  // namespace
}  // namespace dorvik

using namespace dorvik;

extern "C" {

int32_t AV_Open() {
  std::lock_guard<std::mutex> guard(g_tableLock);
  if (g_nextHandle <= 0) g_nextHandle = 1;
  int32_t handle = g_nextHandle++;
  g_jobs[handle] = std::make_shared<Job>();
  return handle;
}

int32_t AV_SetInputpath(int32_t handle, const char* path) {
  auto job = Get(handle);
  if (!job || !RegularFile(path)) return 0;
  ProbeResult r;
  // Probed before the lock and stored only on success, so a failed call leaves the former input in
  // place.
  if (!ProbeFile(path, r)) return 0;
  std::lock_guard<std::mutex> guard(job->lock);
  job->input = path;
  job->source = r;
  return 1;
}

// Each of the three records may be null and is then skipped. Gives 0 until an input has been set.
int32_t AV_GetInputFileAttr(int32_t handle, AVFileInfo* file, AVAudioInfo* audio, AVVideoInfo* video) {
  auto job = Get(handle);
  if (!job) return 0;
  std::lock_guard<std::mutex> guard(job->lock);
  if (job->input.empty()) return 0;
  const ProbeResult& r = job->source;
  if (file) {
    std::memset(file, 0, sizeof *file);
    file->duration = r.durationUs;
  }
  if (audio) {
    ClearWithCodec(*audio, r.audioCodec);
    audio->channels = r.channels;
    audio->sampleRate = r.sampleRate;
    audio->bitrate = r.audioBitrate;
  }
  if (video) {
    ClearWithCodec(*video, r.videoCodec);
    video->width = r.width;
    video->height = r.height;
    video->bitrate = r.videoBitrate;
    video->frameRate = r.frameRate;
    video->aspectRatio = r.aspectRatio;
  }
  return 1;
}

int32_t AV_Close(int32_t handle) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> guard(g_tableLock);
    auto it = g_jobs.find(handle);
    if (it == g_jobs.end()) return 0;
    job = it->second;
    g_jobs.erase(it);
  }
  // A conversion still running on another thread keeps its own reference.
  std::lock_guard<std::mutex> lock(job->lock);
  // Set under the same lock that AV_Convert holds while it starts the child: either the child is
  // never started or its pid is known here and gets the signal.
  job->stopRequested = true;
  if (job->pid > 0) kill(job->pid, SIGTERM);
  return 1;
}

int32_t AV_SetOutputFormatEx(int32_t handle, int32_t formatId) {
  return EditJob(handle, FindFormat(formatId) != nullptr, [&](Job& job) { job.formatId = formatId; });
}

// Accepted for a known handle, but nothing is stored and the conversion is the same either way.
int32_t AV_SetAutoSubtitleSRT(int32_t handle, int32_t) { return Get(handle) ? 1 : 0; }

int32_t AV_SetAutoPadStatus(int32_t handle, int32_t on) {
  return EditJob(handle, true, [&](Job& job) { job.autoPad = on != 0; });
}

int32_t AV_SetVideoAttrEx(int32_t handle, AVVideoExAttr attr) {
  // Only the exact value 1 drops the picture; other nonzero values keep it.
  return EditJob(handle, true, [&](Job& job) { job.dropVideo = attr.dropVideo == 1; });
}

int32_t AV_SetVideoAttr(int32_t handle, AVVideoInfo info) {
  std::string codec;
  // Width and height must both be zero, meaning no scaling, or both be set. NaN fails the
  // comparisons and is refused with the rest.
  const bool valid =
      FieldText(info.codec, codec) && (codec.empty() || IsKnownVideoCodec(codec.c_str())) && info.width >= 0 &&
      info.height >= 0 && (info.width == 0) == (info.height == 0) && info.width <= 8192 && info.height <= 8192 &&
      info.bitrate >= 0 && info.frameRate >= 0 && info.frameRate <= 240 && info.aspectRatio >= 0 &&
      info.aspectRatio <= 10;
  return EditJob(handle, valid, [&](Job& job) {
    job.video = info;
    job.videoSet = true;
  });
}

int32_t AV_SetAudioAttr(int32_t handle, AVAudioInfo info) {
  std::string codec;
  // Zero channels, rate or bit rate passes, as it stands for no request.
  const bool valid = FieldText(info.codec, codec) && (codec.empty() || IsKnownAudioCodec(codec.c_str())) &&
                     info.channels >= 0 && info.channels <= 2 && info.sampleRate >= 0 &&
                     info.sampleRate <= 192000 && info.bitrate >= 0;
  return EditJob(handle, valid, [&](Job& job) {
    job.audio = info;
    job.audioSet = true;
  });
}

int32_t AV_SetAChannel(int32_t handle, int32_t mode) {
  return EditJob(handle, mode >= 0 && mode <= 2, [&](Job& job) { job.channelMode = mode; });
}

int32_t AV_SetAudioAttrEx(int32_t handle, int32_t dropAudio, int32_t volumePercent) {
  // A volume outside 20 to 500 refuses the whole call, so dropAudio is not changed either.
  return EditJob(handle, volumePercent >= 20 && volumePercent <= 500, [&](Job& job) {
    job.dropAudio = dropAudio != 0;
    job.volumePercent = volumePercent;
  });
}

int32_t AV_AddAudioBackgroundMedia(int32_t handle, const char* path, int64_t startMs, int64_t endMs,
                                   double volume) {
  return AddClip(handle, path, startMs, endMs, volume);
}

// Dubbing and background clips go into the same list and are mixed alike.
int32_t AV_AddAudioDubbingMedia(int32_t handle, const char* path, int64_t startMs, int64_t endMs,
                                double volume) {
  return AddClip(handle, path, startMs, endMs, volume);
}

// Takes only the source's own sound out of the mix; the result still has a track with the clips or
// silence, whereas dropAudio leaves no track at all.
int32_t AV_DisableOriginalMusic(int32_t handle) {
  return EditJob(handle, true, [](Job& job) { job.disableOriginal = true; });
}

int32_t AV_SetOutputPath(int32_t handle, const char* path) {
  // Only emptiness is checked here; whether the path can be written shows when ffmpeg runs.
  return EditJob(handle, path && *path, [&](Job& job) { job.output = path; });
}

// Blocks the calling thread until the child has ended, so progress and stop calls must come from
// other threads. Returns 1 for a finished result and also for a requested stop, 0 otherwise.
int32_t AV_Convert(int32_t handle) {
  auto job = Get(handle);
  if (!job) return 0;
  std::vector<std::string> args;
  int64_t durationUs;
  {
    std::lock_guard<std::mutex> guard(job->lock);
    job->progress = 0;
    job->lastError = 0;
    if (job->input.empty() || job->output.empty() || job->converting) return 0;
    // Writing over the source or a clip would destroy what is being read.
    struct stat out, in;
    // Compares device and inode instead of names, so hard links, symbolic links and other
    // spellings of one path are caught. An output that does not exist yet cannot be the same file.
    if (::stat(job->output.c_str(), &out) == 0) {
      bool same = ::stat(job->input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
      for (const Clip& c : job->clips)
        same = same || (::stat(c.path.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino);
      if (same) {
        job->lastError = kAVErrorFailed;
        return 0;
      }
    }
    if (!BuildArguments(*job, args)) {
      job->lastError = kAVErrorFailed;
      return 0;
    }
    durationUs = job->source.durationUs;
    job->converting = true;
  }
  // Clears the flag on each way out below. It is declared after job, so it is destroyed first,
  // while the reference still holds.
  struct Done {
    Job& job;
    ~Done() { job.converting = false; }
  } done{*job};

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of other programs the host starts; a stray copy of a write
  // end would hold back end-of-file.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return 0;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]), close(outPipe[1]);
    return 0;
  }
  if (std::getenv("DORVIK_DEBUG")) {
    for (const std::string& a : args) std::fprintf(stderr, "%s ", a.c_str());
    std::fprintf(stderr, "\n");
  }
  // The host's own descriptors stay with the host, and the program ends with
  // this thread, which waits for it: a host that dies leaves no conversion
  // running into the output folder.
  os::ChildOptions child;
  child.out = outPipe[1];
  child.err = errPipe[1];
  child.deathSignal = SIGKILL;
  pid_t pid = 0;
  int spawned;
  {
    // The check and the start share one hold of the lock, so a stop cannot slip between them and
    // miss the new child.
    std::lock_guard<std::mutex> guard(job->lock);
    if (job->stopRequested) {
      spawned = -1;
    } else {
      pid = os::StartChild(args, child);
      spawned = pid > 0 ? 0 : -1;
      if (spawned == 0) job->pid = pid;
    }
  }
  // The child has its own copies. If these stayed open, the reads below would never see
  // end-of-file and the loop would not end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]), close(errPipe[0]);
    if (job->stopRequested) return 1;
    job->lastError = kAVErrorFailed;
    return 0;
  }

  std::string progressText, errors;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // The maximum time means that no stop has been noticed yet.
  auto killAt = std::chrono::steady_clock::time_point::max();
  bool killed = false;
  while (open > 0) {
    // The 50 ms limit lets the loop notice a stop while ffmpeg is silent. poll skips entries whose
    // descriptor is negative, which is how a closed pipe drops out.
    int n = poll(fds, 2, 50);
    if (job->stopRequested && !killed) {
      auto now = std::chrono::steady_clock::now();
      if (killAt == std::chrono::steady_clock::time_point::max()) {
        // AV_Stop has already sent SIGTERM; this gives ffmpeg 250 ms to end by itself before
        // SIGKILL.
        killAt = now + std::chrono::milliseconds(250);
      } else if (now >= killAt) {
        std::lock_guard<std::mutex> guard(job->lock);
        // The child is reaped only after this loop, so the pid still belongs to it.
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    if (n <= 0) continue;
    char buf[4096];
    for (pollfd& f : fds) {
      // A hang-up is read as well, since data may remain in the pipe; only a read of 0 or an error
      // closes it.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(f.fd, buf, sizeof buf);
      if (got <= 0) {
        close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      if (f.fd == errPipe[0]) {
        Spill(errors, buf, size_t(got));
        continue;
      }
      progressText.append(buf, size_t(got));
      size_t eol;
      // A read may end in the middle of a line; the unfinished part stays in progressText for the
      // next one.
      while ((eol = progressText.find('\n')) != std::string::npos) {
        std::string line = progressText.substr(0, eol);
        progressText.erase(0, eol + 1);
        if (line.rfind("out_time_us=", 0) == 0 && durationUs > 0) {
          // 12 is the length of "out_time_us=". 2500000 us out of 10000000 gives 25, and the cap
          // at 99 leaves 100 for a result that has passed its check.
          long long us = std::atoll(line.c_str() + 12);
          job->progress = int32_t(std::clamp<long long>(us * 100 / durationUs, 0, 99));
        }
      }
    }
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> guard(job->lock);
    // Waits again when a signal interrupts it. Reaping and clearing the pid under one lock keeps
    // AV_Stop and AV_Close from signalling a number the system has given to another process.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    job->pid = 0;
  }
  if (job->stopRequested) return 1;  // stopped on request: not an engine failure
  // All three must hold before the file is even probed: a normal exit, status 0 and no line at the
  // error level or worse.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !PrintedAnError(errors)) {
    std::string why;
    if (ResultHolds(*job, why)) {
      job->progress = 100;
      return 1;
    }
    if (std::getenv("DORVIK_DEBUG")) std::fprintf(stderr, "result refused: %s\n", why.c_str());
  }
  if (std::getenv("DORVIK_DEBUG")) std::fprintf(stderr, "%s", errors.c_str());
  // The exit status does not tell a full disk from other failures, so the kept error text is
  // searched for the system's message.
  job->lastError = errors.find("No space left on device") != std::string::npos ? kAVErrorDiskFull : kAVErrorFailed;
  return 0;
}

// Reads an atomic without the job's lock, so it can be called during a conversion. An unknown
// handle gives 0, the same as no error.
int32_t AV_GetLastError(int32_t handle) {
  auto job = Get(handle);
  return job ? job->lastError.load() : 0;
}

int32_t AV_GetProgress(int32_t handle) {
  auto job = Get(handle);
  return job ? job->progress.load() : 0;
}

// Returns without waiting for the child to end; AV_Convert notices the flag, escalates if needed
// and does the reaping. With no child running, only the flag is set.
int32_t AV_Stop(int32_t handle) {
  auto job = Get(handle);
  if (!job) return 0;
  std::lock_guard<std::mutex> guard(job->lock);
  job->stopRequested = true;
  if (job->pid > 0) kill(job->pid, SIGTERM);
  return 1;
}

}  // extern "C"
