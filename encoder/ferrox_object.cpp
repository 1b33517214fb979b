/*
 * Runs a recording or upload from settings to closed outputs. Start opens the outputs, the video
 * encoder and the AAC encoder, then the encode thread; PushVideoFrame copies or converts a picture
 * into a pooled frame and queues it, and run encodes it and returns the frame to the pool.
 * PushAudio gathers samples into whole AAC frames and passes the packets on from the caller's
 * thread. m_running gates it all: settings are refused while it is set, and input while it is not.
 * Separate locks cover control, video input, the frame queues, audio, overlay and statistics.
 */
#include "encoder/ferrox_object.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "base/glogger.h"
#include "base/image/gframeconverter.h"
#include "base/paths.h"
#include "base/wformat.h"
#include "encoder/cuda_legacy_encoder.h"
#include "encoder/flv_container.h"
#include "encoder/letterbox.h"
#include "encoder/nvenc_encoder.h"
#include "encoder/rtmp_container.h"
#include "encoder/rtmp_url.h"
#include "platform/os/codepage.h"
#include "platform/os/folders.h"
#include "platform/os/lasterror.h"
#include "platform/os/pages.h"
#include "platform/os/systime.h"
#include "platform/os/tick.h"

#define FLOG(...) GLogger::Printf(FerroxLog(), __VA_ARGS__)

namespace {

// Indexed by EEncoderOutput, so the order has to follow that enumeration.
const char16_t* const kOutputNames[eOutCount] = {u"FLV",  u"MP4",  u"AVI",  u"RTMP", u"RTMP",
                                                 u"RTMP", u"RTMP", u"264", u"AAC"};

bool IsPacked422(int32_t format) { return format == eFmtYUY2 || format == eFmtUYVY; }

// The converter's reading of an input format: 3-byte pixels, or 4-byte ones
// for mode 2. Packed 4:2:2 reaches it unpacked to 4-byte pixels.
int32_t ConverterPixelMode(int32_t format) {
  return format == eFmtBGR24 ? 0 : format == eFmtRGB24 ? 1 : format == eFmtBGRA || IsPacked422(format) ? 2 : 1;
}

// The congestion state is one for the whole process.
std::atomic<int32_t> g_dropping{0};
// Pictures dropped in a row because an output fell behind; PushVideoFrame uses it to space its log
// messages.
std::atomic<uint32_t> g_consecutiveDrops{0};

}  // namespace

CFerrox::CFerrox()
    : m_cudaLegacy(std::make_unique<CCudaLegacyEncoder>()), m_nvenc(std::make_unique<CNvencEncoder>()) {
  m_encoders[eEncCudaLegacy] = m_cudaLegacy.get();
  m_encoders[eEncNvenc] = m_nvenc.get();
  SetPriority(GThread::kCallerPriority);
  VideoStreamParams& v = m_videoParams;
  std::memset(&v, 0, sizeof(v));
  const int32_t profiles[4] = {2, 1, 2, 2};
  const int32_t presets[4] = {1, 1, 0, 0};
  std::memcpy(v.profile, profiles, sizeof(profiles));
  std::memcpy(v.preset, presets, sizeof(presets));
  v.multiThread = 1;
  v.lowLatency = 1;
  v.encWidth = v.reqWidth = 1280;
  v.encHeight = v.reqHeight = 720;
  v.fps = 25.0f;
  v.bitrate = 1000;
  AudioStreamParams& a = m_audioParams;
  // Leaves enabled at 0: the channels and rate set below are only defaults, and sound stays off
  // until SetAudioParam turns it on.
  std::memset(&a, 0, sizeof(a));
  a.channels = 2;
  a.bitsPerSample = 16;
  a.sampleRate = 22050;
  a.kbps = 128;
  // The index lets OnRtmpEvent tell the callback which output an event belongs to.
  for (int32_t i = 0; i < eOutCount; ++i) {
    m_outputs[i].index = i;
    m_outputs[i].owner = this;
  }
  RecomputeVideoEnabled();
}

CFerrox::~CFerrox() {
  Stop();
  // Stop returns early when no run is on, so frames still in the pool are freed here.
  FreeFrames();
}

GLogger* CFerrox::GetLogger() { return FerroxLog(); }

void CFerrox::Raise(int event, int param1, void* param2) {
  // The pointer is read once, so a SetCallback with null between the test and the call does no
  // harm. The callback runs on whichever thread raised the event, and for dropped frames with
  // m_pushLock held.
  if (EncoderEventCb cb = m_callback.load()) cb(event, param1, param2, m_user.load());
}

void CFerrox::RecomputeVideoEnabled() {
  m_videoParams.enabled =
      (m_videoParams.encWidth != 0 && m_videoParams.encHeight != 0 && m_videoParams.fps > 0) ? 1 : 0;
}

IVideoEncoder* CFerrox::EncoderOfKind(int kind) {
  return kind >= 0 && kind < 3 ? m_encoders[kind] : nullptr;
}

// Null puts the built-in encoder back. A given encoder is kept as a plain pointer, so it must stay
// alive while it is installed.
bool CFerrox::InstallEncoder(int kind, IVideoEncoder* encoder) {
  if (kind < 0 || kind >= 3 || m_running) return false;
  IVideoEncoder* const builtIn[3] = {&m_x264, m_cudaLegacy.get(), m_nvenc.get()};
  m_encoders[kind] = encoder ? encoder : builtIn[kind];
  return true;
}

// ---- settings ---------------------------------------------------------------

int CFerrox::EncoderIsUsable(int kind, int* profileMask, int* presetMask, int* pixelFormatMask) {
  IVideoEncoder* encoder = EncoderOfKind(kind);
  if (!encoder) return 0;
  return encoder->Probe(profileMask, presetMask, pixelFormatMask) ? 1 : 0;
}

int CFerrox::SelectEncoder(int kind) {
  if (!EncoderIsUsable(kind, nullptr, nullptr, nullptr)) return 0;
  // The encoder opened at Start stays in use until Stop.
  if (m_running) return 0;
  m_videoParams.encoderKind = kind;
  return 1;
}

int CFerrox::GetSelectedEncoder() { return m_videoParams.encoderKind; }

int CFerrox::SetProfile(int kind, int profile) {
  // The array has four entries, so kind 3 is stored too, although EncoderOfKind knows only 0 to 2.
  if (m_running || kind < 0 || kind > 3) return 0;
  m_videoParams.profile[kind] = profile;
  return 1;
}

int CFerrox::GetProfile(int kind) { return kind < 0 || kind > 3 ? 0 : m_videoParams.profile[kind]; }

int CFerrox::SetPreset(int kind, int preset) {
  if (m_running || kind < 0 || kind > 3) return 0;
  m_videoParams.preset[kind] = preset;
  return 1;
}

int CFerrox::GetPreset(int kind) { return kind < 0 || kind > 3 ? 0 : m_videoParams.preset[kind]; }

int CFerrox::SetBitrate(int rateControl, int kbps, int maxKbps, int vbvKbit) {
  if (m_running) return 0;
  m_videoParams.rateControl = rateControl;
  m_videoParams.bitrate = kbps;
  // Negative limits become 0, which the CUDA encoder's constant QP case reads as not set.
  m_videoParams.maxBitrate = maxKbps < 0 ? 0 : maxKbps;
  m_videoParams.vbvSize = vbvKbit < 0 ? 0 : vbvKbit;
  return 1;
}

void CFerrox::GetBitrate(int* rateControl, int* kbps, int* maxKbps, int* vbvKbit) {
  if (rateControl) *rateControl = m_videoParams.rateControl;
  if (kbps) *kbps = m_videoParams.bitrate;
  if (maxKbps) *maxKbps = m_videoParams.maxBitrate;
  if (vbvKbit) *vbvKbit = m_videoParams.vbvSize;
}

int CFerrox::SetFrameParams(int gopMax, int gopMin, int refFrames, int bFrames) {
  if (m_running) return 0;
  m_videoParams.gopMax = std::max(gopMax, 0);
  m_videoParams.gopMin = std::max(gopMin, 0);
  m_videoParams.refFrames = std::max(refFrames, 0);
  m_videoParams.bFrames = std::max(bFrames, 0);
  return 1;
}

void CFerrox::GetFrameParams(int* gopMax, int* gopMin, int* refFrames, int* bFrames) {
  if (gopMax) *gopMax = m_videoParams.gopMax;
  if (gopMin) *gopMin = m_videoParams.gopMin;
  if (refFrames) *refFrames = m_videoParams.refFrames;
  if (bFrames) *bFrames = m_videoParams.bFrames;
}

int CFerrox::SetAudioParam(int channels, int sampleRate, int sampleFormat, int codec, int kbps) {
  if ((channels & 0xFFFF) > 2 || m_running) return 0;
  AudioStreamParams& a = m_audioParams;
  a.channels = uint16_t(channels & 0xFFFF);
  // Zero channels or a zero rate is accepted and switches the sound off.
  a.enabled = (a.channels != 0 && sampleRate != 0) ? 1 : 0;
  a.sampleFormat = sampleFormat;
  a.bitsPerSample = sampleFormat == eSampleS16 ? 16 : 32;
  a.sampleRate = uint32_t(sampleRate);
  a.kbps = kbps;
  a.codec = codec;
  return 1;
}

// A run never sees a half-changed target, since changes are refused while one is on. For the cloud
// output the target is stored as the user id, and the callback supplies the address. Without a
// callback this succeeds with an empty path, and a Start that includes the output then fails with
// ERROR_INVALID_NAME.
int CFerrox::SetSaveFile(const char16_t* target, const char16_t* text2, const char16_t* text3,
                         int index, const int64_t* timeOffset) {
  if (index < 0 || index > 8 || m_running) {
    FLOG(u"CFerrox::SetSaveFile.eContainer:%d,Encoding:%d", index, int(m_running));
    return 0;
  }
  // Checked before the slot is touched, so a refused address leaves the earlier setting in place.
  if (index >= eOutRtmp1 && index <= eOutRtmp3 && !IsValidRtmpUrl(target)) {
    FLOG(u"CFerrox::SetSaveFile.Rtmp Url Error (%s)", LoggableRtmpUrl(target).Text());
    return 0;
  }
  OutputSlot& slot = m_outputs[index];
  slot.path = (index == eOutCloudRtmp || !target) ? u"" : target;
  slot.text2 = text2 ? text2 : u"";
  slot.text3 = text3 ? text3 : u"";
  slot.timeOffset = timeOffset ? *timeOffset : 0;
  if (index != eOutCloudRtmp) return 1;

  slot.userId = target ? target : u"";
  if (!m_callback.load()) return 1;
  // The callback writes its URL pointer here through param2; a null or empty answer is a failure.
  const char16_t* answer = nullptr;
  Raise(eEncQueryCloudUrl, 0, &answer);
  if (!answer || !answer[0]) {
    FLOG(u"CFerrox::SetSaveFile.GetCloudUrl Error UID(%s)", slot.userId.Text());
    return 0;
  }
  if (!IsValidRtmpUrl(answer)) {
    FLOG(u"CFerrox::SetSaveFile.GetCloudUrl RTMP(%s) Error UID(%s)", LoggableRtmpUrl(answer).Text(),
         slot.userId.Text());
    return 0;
  }
  slot.path = answer;
  return 1;
}

const char16_t* CFerrox::GetSaveFile(int index, int64_t* timeOffset, const char16_t** text2,
                                     const char16_t** text3) {
  // Index 9 has no slot of its own: it returns the cloud output's address and leaves the out
  // parameters untouched. The texts returned are the slots' own, so a later SetSaveFile for that
  // slot may end them.
  if (index < 0 || index > 9) return nullptr;
  if (index <= 8) {
    const OutputSlot& slot = m_outputs[index];
    if (timeOffset) *timeOffset = slot.timeOffset;
    if (text2) *text2 = slot.text2.Text();
    if (text3) *text3 = slot.text3.Text();
  }
  if (index == eOutCloudRtmp) return m_outputs[eOutCloudRtmp].userId.Text();
  if (index == eOutCloudUrl) return m_outputs[eOutCloudRtmp].path.Text();
  return m_outputs[index].path.Text();
}

int CFerrox::GetWidth() { return m_videoParams.reqWidth; }
int CFerrox::GetHeight() { return m_videoParams.reqHeight; }

int CFerrox::SetSize(int width, int height, int pixelFormat) {
  if (width > 4096 || height > 4096 || m_running) return 0;
  // Formats 0 to 3 share chroma in both directions and need two even sides, formats 4 to 9 only an
  // even width. A request of 641 x 361 is encoded as 642 x 362 in I420 and as 642 x 361 in YUY2.
  // The requested size is kept beside it for fitting the picture.
  int encW = width, encH = height;
  if (pixelFormat >= 0 && pixelFormat <= 3) {
    encW = (width + 1) / 2 * 2;
    encH = (height + 1) / 2 * 2;
  } else if (pixelFormat >= 4 && pixelFormat <= 9) {
    encW = (width + 1) / 2 * 2;
  }
  m_videoParams.encWidth = encW;
  m_videoParams.encHeight = encH;
  m_videoParams.reqWidth = width;
  m_videoParams.reqHeight = height;
  m_videoParams.pixelFormat = pixelFormat;
  RecomputeVideoEnabled();
  return 1;
}

int CFerrox::GetPixelFormat() { return m_videoParams.pixelFormat; }
float CFerrox::GetFps() { return m_videoParams.fps; }

int CFerrox::SetFps(float fps) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(fps >= 1.0f && fps <= 60.0f) || m_running) return 0;
  m_videoParams.fps = fps;
  RecomputeVideoEnabled();
  return 1;
}

void CFerrox::SetCallback(EncoderEventCb callback, void* user) {
  // Stored before the callback, so a Raise that already sees the new callback also sees its user
  // pointer.
  m_user.store(user);
  m_callback.store(callback);
}

int CFerrox::IsRunning() { return m_running.load(); }

// m_overlayState carries the overlay between threads: 0 is none, 2 is set but not laid out yet, 1
// is ready to draw. This call stores 0 or 2 and leaves the layout and the converter to the next
// pushed frame.
int CFerrox::SetOverlay(const OverlayPicture* picture) {
  if (!picture) {
    m_overlayState.store(0);
    return 1;
  }
  // Sides, stride and area in 64 bits: the converter reads height rows of
  // width 32-bit pixels at the stride from the caller's pixels.
  constexpr int32_t kMaxOverlaySide = 4096;
  const OverlayPicture& p = *picture;
  if (p.width < 1 || p.height < 1 || p.width > kMaxOverlaySide || p.height > kMaxOverlaySide || !p.pixels ||
      (p.stride > 0 && int64_t(p.stride) < int64_t(p.width) * 4) ||
      int64_t(p.area.right) - p.area.left < 1 || int64_t(p.area.bottom) - p.area.top < 1)
    return 0;
  GAutoLock hold(m_overlayLock);
  // With the same geometry only the pixels pointer changes, and the prepared converter stays in
  // use. The stride is compared as the caller gave it, because the stored one is filled in: 0 at
  // width 100 is held as 400.
  const bool sameGeometry = picture->width == m_overlay.width && picture->height == m_overlay.height &&
                            picture->stride == m_overlayGivenStride &&
                            std::memcmp(&picture->area, &m_overlay.area, sizeof(RECT)) == 0;
  m_overlay = *picture;
  m_overlayGivenStride = picture->stride;
  if (m_overlay.stride <= 0) m_overlay.stride = m_overlay.width * 4;
  // A picture not yet prepared by a frame stays to be prepared.
  m_overlayState.store(sameGeometry && m_overlayState.load() == 1 ? 1 : 2);
  return 1;
}

// ---- log files --------------------------------------------------------------

void CFerrox::RotateLogFiles(const GString& folder, int32_t keep) {
  std::string path = folder.Utf8();
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<GString> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".log") != 0) continue;
    GString text = GString::FromUtf8(name);
    // Inserts before the first greater name, which keeps the list ascending. Names that Start
    // gives begin with year, month and day, so the oldest of them come first.
    auto at = std::find_if(names.begin(), names.end(),
                           [&](const GString& other) { return other.Compare(text, 0) > 0; });
    names.insert(at, text);
  }
  closedir(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  // With six names and keep 4 the first two go. Adding keep to i, where subtracting it from the
  // size would wrap, makes a short list delete nothing.
  for (size_t i = 0; i + size_t(keep) < names.size(); ++i) unlink((path + names[i].Utf8()).c_str());
}

// ---- start and stop ---------------------------------------------------------

int32_t CFerrox::DefaultAudioKbps(int32_t videoKbps) {
  // A tenth of the video rate within 32 to 256: 1000 gives 100, and 200 gives 32. No video rate
  // gives 64.
  if (videoKbps == 0) return 64;
  return std::clamp(videoKbps / 10, 32, 256);
}

uint32_t CFerrox::AacBitRatePerChannel(int32_t kbps, uint32_t channels, uint32_t sampleRate) {
  if (channels == 0) return 0;
  // The setting is in units of 1024 bit/s for all channels: 128 in stereo is 65536 per channel.
  // The ceiling allows 6144 bits per channel in a frame of 1024 samples, rounded: at 8000 Hz that
  // is 48000, so 128 in mono is cut from 131072 to 48000.
  uint64_t wanted = uint64_t(std::max(kbps, 0)) * 1024 / channels;
  uint64_t ceiling = (uint64_t(sampleRate) * 6144 + 512) / 1024;
  return uint32_t(std::min(wanted, ceiling));
}

GString CFerrox::LoggablePath(int32_t index) const {
  const GString& path = m_outputs[index].path;
  return IsRtmpOutput(index) ? LoggableRtmpUrl(path.Text()) : path;
}

// Opens the outputs, the video encoder, the AAC encoder, the stream records, the frame pool and
// the thread, in that order. A failure on the way goes through fail, which closes what was opened.
// m_running is set only once the frame path is ready, because input is accepted from that moment.
int CFerrox::Start(uint32_t outputMask) {
  GAutoLock control(m_controlLock);
  // A run that the encode thread stopped may still be closing on that thread.
  if (!m_running && !GThread::IsCurrentThread()) GThread::Wait(INFINITE);
  // Kept instead of returned at once, so that a refused start still reaches the log.
  uint32_t error = 0;
  if (m_running) error = ERROR_BUSY;
  else if ((outputMask & 0x1FF) == 0) error = ERROR_INVALID_PARAMETER;

  GString tempFolder = GetTempFolder();
  if (!tempFolder.IsEmpty()) {
    GString folder = GetLogFolder(tempFolder);
    os::CreateFolders(folder.Utf8());
    // Runs before the new log is opened, so up to four older ones remain beside it.
    RotateLogFiles(folder, 4);
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::u16string name = FormatWide(u"%04d-%02d-%02d %02d%02d%02d.log", t.wYear, t.wMonth, t.wDay,
                                     t.wHour, t.wMinute, t.wSecond);
    GString file = folder + name.c_str();
    FerroxLog()->Open(file.Text());
  }
  VideoStreamParams& v = m_videoParams;
  AudioStreamParams& a = m_audioParams;
  FLOG(u"准备开始编码 Width=%d, Height=%d, fps=%f", v.encWidth, v.encHeight, double(v.fps));
  if (error == ERROR_BUSY) {
    SetLastError(ERROR_BUSY);
    return 0;
  }

  IVideoEncoder* encoder = nullptr;
  // Closes whatever the attempt opened. The code is set last, because CloseOutputs may set an
  // error of its own; the result 0 is what Start returns.
  auto fail = [&](uint32_t code) {
    if (encoder) encoder->Close();
    m_aac.Close();
    FLOG(u"初始化过程中发生错误，关闭编码器和文件");
    CloseOutputs();
    m_activeEncoder = nullptr;
    SetLastError(code);
    return 0;
  };
  if (error) return fail(error);

  m_outputMask = outputMask & 0x1FF;
  // 0x78 is bits 3 to 6, the four RTMP outputs. With one of them m_dropAllowed makes
  // PushVideoFrame drop pictures when the queue is full; without it the caller waits.
  if (m_outputMask & 0x78) {
    FLOG(u"有RTMP上传，设置低延时编码，禁止B帧，并允许抛弃帧");
    v.bFrames = 0;
    v.lowLatency = 1;
    m_dropAllowed = 1;
  } else {
    v.lowLatency = 0;
    m_dropAllowed = 0;
  }
  // A key picture at least every four seconds: 25 fps gives 100 frames.
  if (v.gopMax <= 0) v.gopMax = int32_t(double(v.fps) * 4.0);
  FLOG(u"码率控制：mode=%d, bitrate=%d, max=%d, vbv=%d", v.rateControl, v.bitrate, v.maxBitrate,
       v.vbvSize);
  FLOG(u"帧率控制：gopMax=%d, gopMin=%d, ref=%d, bf=%d", v.gopMax, v.gopMin, v.refFrames, v.bFrames);

  if (!OpenOutputs()) {
    uint32_t code = GetLastError();
    FLOG(u"打开视频文件或RTMP失败：error=%d", int(code));
    // The caller must not find 0 as the reason for a failure, so an output that set no code is
    // reported as access denied.
    return fail(code ? code : ERROR_ACCESS_DENIED);
  }

  FLOG(u"开始初始化编码器");
  encoder = EncoderOfKind(v.encoderKind);
  bool opened = false;
  if (encoder) {
    // Set before Open, because the encoder reads it from these parameters to choose its framing.
    v.annexB = encoder->WritesAnnexB() ? 1 : 0;
    opened = encoder->Open(this);
  }
  FLOG(u"初始化视频编码器 %d %s", v.encoderKind, opened ? u"成功" : u"失败");
  if (!opened) return fail(ERROR_DLL_INIT_FAILED);

  a.adts = 0;
  m_queueLimit = kQueueLimit;

  if (a.enabled) {
    bool aacOpen = m_aac.Open(a.sampleRate, a.channels, &m_aacSamplesPerCall, &m_aacMaxBytes);
    FLOG(u"初始化音频编码器（采样:%d，声道:%d，码率:%d） %s", int(a.sampleRate), int(a.channels),
         a.kbps, aacOpen ? u"成功" : u"失败");
    if (!aacOpen) return fail(ERROR_DLL_INIT_FAILED);
    if (a.kbps == 0) a.kbps = DefaultAudioKbps(v.bitrate);
    AacConfiguration config = m_aac.GetConfiguration();
    config.mpegVersion = AacEncoder::kMpeg4;
    config.aacObjectType = AacEncoder::kObjectLc;
    config.allowMidside = 0;
    config.bitRate = AacBitRatePerChannel(a.kbps, a.channels, a.sampleRate);
    config.outputFormat = a.adts;
    config.inputFormat = a.sampleFormat == eSampleS32     ? AacEncoder::kInput32Bit
                         : a.sampleFormat == eSampleFloat ? AacEncoder::kInputFloat
                                                          : AacEncoder::kInput16Bit;
    if (!m_aac.SetConfiguration(config)) {
      FLOG(u"配置音频编码器失败");
      return fail(ERROR_INVALID_PARAMETER);
    }
    const uint8_t* info = nullptr;
    uint32_t infoSize = 0;
    if (m_aac.GetDecoderSpecificInfo(&info, &infoSize) && infoSize == 2) {
      a.audioSpecificConfig[0] = info[0];
      a.audioSpecificConfig[1] = info[1];
    } else {
      // The two bytes built by hand when the encoder does not supply them: 5 bits of object type,
      // 4 of rate index, 4 of channels. AAC-LC (2) at 44100 Hz (index 4) in stereo is 0x1000 |
      // 0x200 | 0x10 = 0x1210, stored as 12 10.
      uint16_t asc = uint16_t(AacEncoder::kObjectLc << 11 |
                              AacEncoder::SampleRateIndex(a.sampleRate) << 7 | a.channels << 3);
      a.audioSpecificConfig[0] = uint8_t(asc >> 8);
      a.audioSpecificConfig[1] = uint8_t(asc);
    }
    a.frameSamples = int32_t(m_aacSamplesPerCall);
    GAutoLock audio(m_audioLock);
    m_aacPending = 0;
    // The first push of the run then sets where the sound begins.
    m_audioPlaced = false;
    m_aacFrameStarts.clear();
    m_lastPacketPosition = 0;
    // One full frame for all channels: 2048 samples of 16 bits take 4096 bytes.
    const size_t bytes = size_t(m_aacSamplesPerCall) * a.bitsPerSample / 8;
    m_aacStaging.assign(bytes, 0);
    m_aacOutput.assign(std::max<size_t>(bytes, m_aacMaxBytes), 0);
  }

  // Follows the audio part, which fills frameSamples and audioSpecificConfig in the record passed
  // here.
  SetStreams(&m_videoParams, &m_audioParams);
  m_frameSize = PictureBytes(v.pixelFormat, v.encWidth, v.encHeight);

  {
    // PushVideoFrame takes the same lock, so it sees either no run or one with its event, pool and
    // encoder in place.
    GAutoLock push(m_pushLock);
    m_lastFrameId = -1;
    m_congestionDrops = 0;
    m_frameEvent = std::make_unique<os::Event>(false, false);
    {
      std::lock_guard stats(m_statsLock);
      std::memset(&m_stats, 0, sizeof(m_stats));
    }
    m_inputMeter.Reset();
    PrepareFramePath();
    m_activeEncoder = encoder;
    m_running.store(1);
  }
  FLOG(u"初始化完成，开启编码线程");
  if (!GThread::Start()) {
    // The run never began: input is refused again before the encoder and outputs are closed.
    m_running.store(0);
    m_frameEvent.reset();
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return 1;
}

// Called by the controlling thread, by the destructor and by the encode thread after a failure.
// The encode thread does not take m_controlLock: a controlling thread may hold it while waiting
// for that very thread, and neither would get on.
void CFerrox::Stop() {
  const bool onEncodeThread = GThread::IsCurrentThread();
  if (!onEncodeThread) m_controlLock.Enter();
  // Only one caller tears a run down: the encode thread after an encoder
  // failure and the controlling thread may both get here.
  if (m_running.exchange(0) == 0) {
    if (!onEncodeThread) {
      // The other caller won the exchange and is tearing the run down. Waiting for the thread
      // makes sure that the run is over when this call returns too.
      GThread::Wait(INFINITE);
      {
        GAutoLock push(m_pushLock);
        m_frameEvent.reset();
      }
      m_controlLock.Leave();
    }
    return;
  }
  if (m_frameEvent && !onEncodeThread) {
    // Wakes run from its one-second wait. The thread then encodes what is still queued, so it has
    // to end before the encoder is closed below.
    m_frameEvent->Set();
    GThread::Wait(INFINITE);
  }
  if (m_activeEncoder) m_activeEncoder->Close();
  {
    GAutoLock audio(m_audioLock);
    // The flush still writes packets, so it comes before the AAC encoder closes, and the outputs
    // close only after both encoders.
    FlushAudio();
    m_aac.Close();
    m_aacStaging.clear();
    m_aacOutput.clear();
    m_aacPending = 0;
  }
  CloseOutputs();
  {
    // Waits for a push that is under way, which uses the event and the frames released here.
    GAutoLock push(m_pushLock);
    m_frameEvent.reset();
    // Sizes that match no picture make the next run work out its layout anew. The frames go
    // because that run may use another size or format.
    m_fittedWidth = m_fittedHeight = -1;
    m_inputWidth = m_inputHeight = 0;
    FreeFrames();
  }
  m_activeEncoder = nullptr;
  Raise(eEncStopped, 0, nullptr);
  if (!onEncodeThread) m_controlLock.Leave();
}

// Fills the pool before the first picture comes, so that pushing it need not allocate. Fewer
// frames than wanted is no failure: PushVideoFrame allocates one when the pool is empty.
void CFerrox::PrepareFramePath() {
  const VideoStreamParams& v = m_videoParams;
  EncoderFrame* frames[kPreparedFrames] = {};
  int32_t count = 0;
  while (count < kPreparedFrames) {
    EncoderFrame* frame = AllocEncoderFrame(v.pixelFormat, v.encWidth, v.encHeight);
    if (!frame) break;
    FillBlack(frame);
    frames[count++] = frame;
  }
  if (count > 0 && (v.pixelFormat == eFmtI420 || v.pixelFormat == eFmtYV12) && v.reqWidth > 0 &&
      v.reqHeight > 0) {
    // A black picture through the converter builds its tables and starts its
    // workers (tens of ms on the capture thread otherwise); a first picture
    // of another size only rebuilds the tables. Its zeros make no memory: a
    // screen-sized buffer made here cost a busy machine's start tens of ms.
    const size_t bytes = size_t(v.reqWidth) * size_t(v.reqHeight) * 4;
    std::unique_ptr<const void, decltype(&os::FreeMadePages)> black(os::MapZeroPages(bytes), &os::FreeMadePages);
    if (black) {
      UpdateLetterbox(v.reqWidth, v.reqHeight, eFmtBGRA);
      ConvertInto(m_mainConverter, frames[0], m_mainArea, static_cast<const uint8_t*>(black.get()), v.reqWidth * 4);
    }
    // The trial conversion wrote into this frame. Pool frames start out black, because the
    // converter later fills only the picture's area and leaves the borders alone.
    FillBlack(frames[0]);
  }
  GAutoLock pool(m_poolLock);
  for (int32_t i = 0; i < count; ++i) m_pool.PushBack(frames[i]);
}

void CFerrox::FreeFrames() {
  GAutoLock pool(m_poolLock);
  while (!m_pool.IsEmpty()) {
    FreeEncoderFrame(m_pool[0]);
    m_pool.RemoveAt(0);
  }
  while (!m_pending.IsEmpty()) {
    FreeEncoderFrame(m_pending[0]);
    m_pending.RemoveAt(0);
  }
}

int32_t CFerrox::PendingFrames() {
  GAutoLock pool(m_poolLock);
  return m_pending.Count();
}

// ---- outputs and fan-out ----------------------------------------------------

bool CFerrox::OpenOutputs() {
  // All chosen outputs open or none stays open: the first failure closes those before it and ends
  // the loop.
  for (int32_t i = 0; i < eOutCount; ++i) {
    if (!(m_outputMask & (1u << i))) continue;
    OutputSlot& slot = m_outputs[i];
    uint32_t code = 0;
    if (slot.path.IsEmpty()) {
      code = ERROR_INVALID_NAME;
    } else if (!IsRtmpOutput(i)) {
      std::string path = slot.path.Utf8();
      size_t cut = path.find_last_of('/');
      // "/rec/a.flv" gives the folder "/rec". A file directly under the root, or a name without a
      // slash, has no folder to create.
      if (cut != std::string::npos && cut > 0) {
        std::string folder = path.substr(0, cut);
        errno = 0;
        if (!os::CreateFolders(folder)) {
          code = errno ? os::ErrnoToWin32(errno) : ERROR_PATH_NOT_FOUND;
          FLOG(u"创建文件夹：%s 出错！ErrCode=%d", GString::FromUtf8(folder).Text(), int(code));
        }
      }
    }
    if (!code) {
      // Cleared so that a failure which sets no code is not reported with an old one.
      SetLastError(0);
      slot.object = MakeOutput(&slot);
      // The object is already in its slot, so CloseOutputs also closes and deletes one whose Open
      // failed.
      if (slot.object && slot.object->Open(slot.path.Text(), slot.timeOffset)) {
        FLOG(u"打开文件[%s]：%s 成功", kOutputNames[i], LoggablePath(i).Text());
        continue;
      }
      code = GetLastError();
      FLOG(u"打开文件[%s]：%s 失败，ErrCode=%d", kOutputNames[i], LoggablePath(i).Text(), int(code));
    }
    CloseOutputs();
    // Set again after CloseOutputs, which may have changed it.
    SetLastError(code);
    return false;
  }
  return true;
}

// Goes on after a failed Close so that no output is left open, and reports the last failure once
// the loop is done. Emptied slots are skipped, so a second call, as after a failed OpenOutputs,
// does nothing.
bool CFerrox::CloseOutputs() {
  uint32_t failure = 0;
  bool ok = true;
  for (int32_t i = 0; i < eOutCount; ++i) {
    OutputSlot& slot = m_outputs[i];
    if (!slot.object) continue;
    GString shown = LoggablePath(i);
    FLOG(u"关闭文件 %s", shown.Text());
    if (!slot.object->Close()) {
      failure = GetLastError();
      ok = false;
    }
    delete slot.object;
    slot.object = nullptr;
    FLOG(u"释放容器对象 %s", shown.Text());
  }
  if (!ok) SetLastError(failure);
  return ok;
}

void CFerrox::OnRtmpEvent(int kind, void* data, OutputSlot* slot) {
  if (!slot) return;
  // The output runs its own reconnection; its steps become the encoder's events.
  static const int kEvents[] = {eEncRtmpLost,         eEncRtmpStats,       eEncRtmpNotify,
                                eEncRtmpReconnecting, eEncRtmpReconnected, eEncRtmpReconnectFailed};
  // kind is a position in the table and not an event number: 3 is raised as eEncRtmpReconnecting,
  // which is 6.
  if (kind < 0 || kind >= int(std::size(kEvents))) return;
  Raise(kEvents[kind], slot->index, data);
}

// ---- audio ------------------------------------------------------------------

namespace {
// Silence the stamps may ask for at once; a later stamp starts the sound
// again there.
constexpr int64_t kMaxAudioGapMs = 10000;
}  // namespace

// Under m_audioLock: the staging buffer is full; its frame goes to the AAC
// encoder, and a packet that comes out takes the position of the frame it
// was made from.
void CFerrox::EncodeStaged() {
  const AudioStreamParams& a = m_audioParams;
  // Queued before the call, because the packet that comes out may already be this frame's. A call
  // may also give no bytes while the encoder fills up; the start then waits in the queue for its
  // packet.
  m_aacFrameStarts.push_back(m_stagingStart);
  const int32_t bytes = m_aac.Encode(m_aacStaging.data(), uint32_t(a.frameSamples), m_aacOutput.data(),
                                     uint32_t(m_aacOutput.size()));
  m_aacPending = 0;
  if (bytes > 0) FanOutAacPacket(uint32_t(bytes));
}

// The packets come out in the order of the frames: each is stamped where
// its frame began, the codec's priming decoding before the first (the
// last, which ends the sound's tail, a frame after the last frame).
void CFerrox::FanOutAacPacket(uint32_t bytes) {
  const AudioStreamParams& a = m_audioParams;
  // The position used when no frame start is left, as for the last packet of the tail: one frame
  // after the previous packet, counted per channel.
  int64_t position = m_lastPacketPosition + a.frameSamples / a.channels;
  if (!m_aacFrameStarts.empty()) {
    position = m_aacFrameStarts.front();
    m_aacFrameStarts.pop_front();
  }
  m_lastPacketPosition = position;
  // Rounds to the nearest millisecond: position 1024 at 48000 Hz is 21.33 ms and gives 21. A
  // position before zero is stamped 0, since the value is passed on unsigned.
  const int64_t ms = std::max<int64_t>((position * 1000 + a.sampleRate / 2) / int64_t(a.sampleRate), 0);
  FanOutAudio(uint32_t(ms), m_aacOutput.data(), bytes);
}

// Cuts a run of samples into encoder frames; null pcm stands for silence. The pending and
// remaining counts cover all channels, m_audioNext one channel. In stereo with frames of 2048, a
// push of 1500 per channel is 3000 samples: 2048 fill and encode a frame and 952 stay for the next
// push. The caller holds m_audioLock.
void CFerrox::TakeAudio(const uint8_t* pcm, uint64_t samplesPerChannel) {
  const AudioStreamParams& a = m_audioParams;
  const uint32_t bytesPerSample = a.bitsPerSample / 8;
  const uint32_t frameSamples = uint32_t(a.frameSamples);
  uint64_t remaining = samplesPerChannel * a.channels;
  while (remaining > 0) {
    // Noted only when a frame begins; what is added to it later follows without a gap, so one
    // start is enough for its stamp.
    if (m_aacPending == 0) m_stagingStart = m_audioNext;
    const uint32_t take = uint32_t(std::min<uint64_t>(frameSamples - m_aacPending, remaining));
    uint8_t* to = m_aacStaging.data() + size_t(m_aacPending) * bytesPerSample;
    if (pcm) {
      std::memcpy(to, pcm, size_t(take) * bytesPerSample);
      pcm += size_t(take) * bytesPerSample;
    } else {
      std::memset(to, 0, size_t(take) * bytesPerSample);
    }
    remaining -= take;
    m_aacPending += take;
    m_audioNext += take / a.channels;
    if (m_aacPending == frameSamples) EncodeStaged();
  }
}

// Under m_audioLock, at the stop: the sound pushed up to it goes out whole,
// the last part of a frame padded with silence, and then what the encoder
// still holds.
void CFerrox::FlushAudio() {
  const AudioStreamParams& a = m_audioParams;
  // Without a pushed sample m_audioPlaced is still false and there is nothing to end.
  if (!a.enabled || !m_aac.IsOpen() || m_aacStaging.empty() || !m_audioPlaced) return;
  // With 952 of 2048 stereo samples pending this adds 548 per channel, which completes the frame
  // and encodes it.
  if (m_aacPending > 0) TakeAudio(nullptr, uint64_t(a.frameSamples - m_aacPending) / a.channels);
  // One call may return only part of what the encoder holds, so it is asked until nothing comes.
  for (;;) {
    const int32_t bytes = m_aac.Flush(m_aacOutput.data(), uint32_t(m_aacOutput.size()));
    if (bytes <= 0) break;
    FanOutAacPacket(uint32_t(bytes));
  }
  m_aacPending = 0;
}

int CFerrox::PushAudio(int timestampMs, int samplesPerChannel, const void* pcm) {
  GAutoLock hold(m_audioLock);
  const AudioStreamParams& a = m_audioParams;
  if (!m_running || !a.enabled || !m_aac.IsOpen() || m_aacStaging.empty()) return 0;
  if (samplesPerChannel < 0 || (samplesPerChannel > 0 && !pcm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (samplesPerChannel == 0) return 1;
  // The samples go where their stamp puts them: a stamp later than where
  // the sound so far ends leaves silence between, one earlier gives up the
  // samples already covered. The stamps are whole milliseconds: within one
  // the sound goes on.
  const int64_t rate = int64_t(a.sampleRate);
  // The stamp as a sample position, rounded half away from zero: 10 ms at 22050 Hz is 220.5 and
  // gives 221, and -10 ms gives -221.
  const int64_t given = (int64_t(timestampMs) * rate + (timestampMs < 0 ? -500 : 500)) / 1000;
  const uint32_t bytesPerFrame = a.bitsPerSample / 8 * a.channels;
  const auto* source = static_cast<const uint8_t*>(pcm);
  uint64_t frames = uint64_t(samplesPerChannel);
  // The first push sets the timeline at its own stamp, without silence before it.
  if (!m_audioPlaced) {
    m_audioPlaced = true;
    m_audioNext = given;
  }
  const int64_t difference = given - m_audioNext;
  // One millisecond of samples and one more, 49 at 48000 Hz, so that the rounding of the stamps
  // neither adds silence nor cuts sound.
  const int64_t tolerance = rate / 1000 + 1;
  if (difference > kMaxAudioGapMs * rate / 1000) {
    // Too far for silence: the frame begun ends, the sound starts anew.
    if (m_aacPending > 0) TakeAudio(nullptr, uint64_t(a.frameSamples - m_aacPending) / a.channels);
    // The jump appears in the stamps alone: the next frame starts at the new position.
    m_audioNext = given;
  } else if (difference > tolerance) {
    TakeAudio(nullptr, uint64_t(difference));
  } else if (difference < -tolerance) {
    // At 48000 Hz a push that begins 10 ms too early loses its first 480 samples. One that lies
    // wholly in the past loses them all, and TakeAudio then has nothing to do.
    const uint64_t covered = std::min<uint64_t>(uint64_t(-difference), frames);
    source += size_t(covered) * bytesPerFrame;
    frames -= covered;
  }
  TakeAudio(source, frames);
  return 1;
}

// ---- frame path -------------------------------------------------------------

bool CFerrox::UpdateLetterbox(int32_t width, int32_t height, int32_t format) {
  // Brings the picture's area, the overlay's area and both converters in line with an input size
  // and format. True means that the pooled frames may show old pixels outside the new area and
  // have to be blackened by the caller.
  const VideoStreamParams& v = m_videoParams;
  int32_t fw, fh;
  FitIntoRequested(width, height, v.reqWidth, v.reqHeight, &fw, &fh);
  bool changed = false;
  // The area depends on the fitted size alone. Inputs of 1920 x 1080 and 1280 x 720 may fit the
  // same area, but the converter's tables depend on the input, so the other branch reports a
  // change as well.
  if (fw != m_fittedWidth || fh != m_fittedHeight) {
    m_fittedWidth = fw;
    m_fittedHeight = fh;
    m_inputWidth = width;
    m_inputHeight = height;
    m_mainArea = CentredArea(fw, fh, v.encWidth, v.encHeight);
    m_areaHasOverlay = false;
    changed = true;
  } else if (width != m_inputWidth || height != m_inputHeight) {
    m_inputWidth = width;
    m_inputHeight = height;
    changed = true;
  }
  const int32_t overlayState = m_overlayState.load();
  if (overlayState == 0 && m_areaHasOverlay) {
    // The overlay was cleared: the picture gets its whole area back.
    m_mainArea = CentredArea(fw, fh, v.encWidth, v.encHeight);
    m_areaHasOverlay = false;
    changed = true;
  }
  // Laid out when the overlay is new, and again when the picture changed under it. The lock keeps
  // SetOverlay from replacing the record halfway.
  if (overlayState == 2 || (changed && overlayState != 0)) {
    GAutoLock hold(m_overlayLock);
    RECT main = CentredArea(fw, fh, v.encWidth, v.encHeight);
    RECT before = m_mainArea;
    LayoutWithOverlay(fw, fh, v.reqWidth, v.reqHeight, v.encWidth, v.encHeight, m_overlay.area, &main,
                      &m_overlayArea);
    m_mainArea = main;
    m_areaHasOverlay = true;
    // The overlay may have moved or shrunk the picture's area, which then needs the black borders
    // and a new converter setup as well.
    if (std::memcmp(&before, &m_mainArea, sizeof(RECT)) != 0) changed = true;
    m_overlayConverter.Setup(m_overlay.width, m_overlay.height,
                             m_overlayArea.right - m_overlayArea.left + 1,
                             m_overlayArea.bottom - m_overlayArea.top + 1, 2, v.multiThread != 0);
    m_overlayState.store(1);
  }
  const int32_t mode = ConverterPixelMode(format);
  // Another pixel mode needs a new setup even when the area stays. It does not count as a change,
  // since the frame's borders are not affected.
  if (changed || mode != m_mainConverter.PixelMode() || !m_mainConverter.IsReady()) {
    // The area's edges are inclusive, hence the + 1: 0 to 1279 is 1280 pixels.
    m_mainConverter.Setup(width, height, m_mainArea.right - m_mainArea.left + 1,
                          m_mainArea.bottom - m_mainArea.top + 1, mode, v.multiThread != 0);
  }
  return changed;
}

void CFerrox::ConvertInto(CEncFrameConverter& converter, EncoderFrame* frame, const RECT& area,
                          const uint8_t* pixels, int32_t stride) {
  // Nothing is written outside the frame.
  if (!converter.IsReady() || area.left < 0 || area.top < 0 || area.right >= frame->width ||
      area.bottom >= frame->height || area.right < area.left || area.bottom < area.top)
    return;
  // One chroma sample serves 2 x 2 pixels, so the corner moves to an even position: left 3 gives x
  // = 1, and the luma starts at column 2.
  const int32_t x = area.left / 2, y = area.top / 2;
  uint8_t* luma = frame->plane[0] + int64_t(2 * y) * frame->stride[0] + 2 * x;
  uint8_t* cb = frame->plane[1] + int64_t(y) * frame->stride[1] + x;
  uint8_t* cr = frame->plane[2] + int64_t(y) * frame->stride[2] + x;
  int32_t cbStride = frame->stride[1], crStride = frame->stride[2];
  // YV12 stores its two chroma planes in the opposite order to I420, so the pointers and their
  // strides are exchanged together.
  if (frame->pixelFormat == eFmtYV12) {
    std::swap(cb, cr);
    std::swap(cbStride, crStride);
  }
  converter.ConvertFrame(pixels, stride, luma, frame->stride[0], cb, cbStride, cr, crStride);
}

void CFerrox::FillFrame(EncoderFrame* frame, const PictureLayout& source, const uint8_t* pixels,
                        bool direct) {
  const VideoStreamParams& v = m_videoParams;
  if (direct) {
    for (int32_t p = 0; p < source.planes && p < frame->planeCount; ++p) {
      // Copied row by row with the smaller stride, because the caller's rows and the frame's may
      // be padded differently.
      const int32_t bytes = std::min(source.stride[p], frame->stride[p]);
      const int32_t rows = std::min(source.rows[p], p == 0 ? frame->height : source.rows[p]);
      for (int32_t r = 0; r < rows; ++r)
        std::memcpy(frame->plane[p] + int64_t(r) * frame->stride[p],
                    pixels + source.offset[p] + int64_t(r) * source.stride[p], size_t(bytes));
    }
    return;
  }
  // The converter writes planar 4:2:0, so the other formats get their pictures through the direct
  // copy alone.
  if (v.pixelFormat != eFmtI420 && v.pixelFormat != eFmtYV12) return;
  ConvertInto(m_mainConverter, frame, m_mainArea, pixels, source.stride[0]);
  // Drawn after the picture so that it ends up on top, and only once UpdateLetterbox has laid it
  // out. The lock is held while the caller's pixels are read, so a SetOverlay with a new picture
  // waits for the drawing to end.
  if (m_overlayState.load() == 1) {
    GAutoLock hold(m_overlayLock);
    ConvertInto(m_overlayConverter, frame, m_overlayArea, static_cast<const uint8_t*>(m_overlay.pixels),
                m_overlay.stride);
  }
}

// Checks a picture, gives it an id and a time, and queues it for the encode thread. m_pushLock is
// held throughout, also while waiting for room, so pushes go through one at a time and a Stop has
// to wait here before it frees the frames.
int CFerrox::PushVideoFrame(int64_t frameId, double seconds, int pixelFormat, int stride,
                            const void* pixels, int width, int height) {
  GAutoLock push(m_pushLock);
  VideoStreamParams& v = m_videoParams;
  if (!m_running || !v.enabled || !m_frameEvent) return 0;
  // A size that cannot be described (negative, or a negative requested size
  // standing in for 0) is as bad as a missing buffer.
  const int32_t checkWidth = width == 0 ? v.reqWidth : width;
  const int32_t checkHeight = height == 0 ? v.reqHeight : height;
  if (pixelFormat < 0 || pixelFormat >= kPixelFormatCount || !pixels || checkWidth <= 0 ||
      checkHeight <= 0 || checkWidth > 16384 || checkHeight > 16384) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The caller's rows as the copy or the converter will read them: a
  // negative stride, one shorter than a row, or rows that the converter
  // reads past the picture's bytes would read outside the caller's buffer.
  const PlaneLayout* layoutRow = GetPlaneLayout(pixelFormat);
  const int64_t rowBytes = int64_t(layoutRow->bytesPerPixel) * checkWidth;
  if (stride < 0 || (stride > 0 && stride < rowBytes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Decided once: a SetOverlay meanwhile must not send an unchecked picture
  // to the converter.
  const bool direct = m_overlayState.load() == 0 && checkWidth == v.reqWidth &&
                      checkHeight == v.reqHeight && pixelFormat == v.pixelFormat;
  if (!direct) {
    PictureLayout described;
    DescribePicture(pixelFormat, checkWidth, checkHeight, stride == 0 ? int32_t(rowBytes) : stride, &described);
    // The converter reads 3 or 4 bytes per pixel whatever the format's own rows hold, so the end
    // of its last row must lie within the picture: 640 x 480 in BGRA is read up to 479 * 2560 +
    // 2560 = 1228800 bytes. Packed 4:2:2 is unpacked first and read at its own row length.
    const int64_t converterRow =
        IsPacked422(pixelFormat) ? rowBytes : int64_t(ConverterPixelMode(pixelFormat) >= 2 ? 4 : 3) * checkWidth;
    if (int64_t(checkHeight - 1) * described.stride[0] + converterRow > described.size) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  // The first picture of a run restarts the encode meter, which leaves the time since Start out of
  // the encode rates.
  if (m_inputMeter.SampleCount() == 0) {
    std::lock_guard stats(m_statsLock);
    m_encodeMeter.Reset();
  }
  // At 25 fps 2.0 seconds become id 50, and id 50 becomes 2.0 seconds. When both are negative, the
  // time since the input meter was reset is used.
  if (frameId < 0) {
    if (seconds < 0) seconds = double(m_inputMeter.ElapsedSeconds());
    frameId = int64_t(seconds * double(v.fps));
  } else if (seconds < 0) {
    seconds = double(frameId) / double(v.fps);
  }
  // Ids must rise. Derived ids fall together when pictures come faster than the set rate: at 25
  // fps both 2.00 and 2.03 seconds give 50, and the second picture is refused.
  if (frameId <= m_lastFrameId) {
    SetLastError(ERROR_INVALID_TIME);
    return 0;
  }
  // Taken before the drop decision and the allocation, so a picture lost later still uses up its
  // id.
  m_lastFrameId = frameId;
  int64_t elapsed = 0;
  m_inputMeter.Add(1, &elapsed);
  float inputFps = float(m_inputMeter.EventRate());
  {
    std::lock_guard stats(m_statsLock);
    m_stats.meanInputFps = elapsed > 0 ? float(double(m_inputMeter.SampleCount()) * 1000.0 / double(elapsed)) : 0.0f;
    m_stats.inputFps = inputFps;
  }

  if (m_dropAllowed) {
    for (int32_t i = 0; i < eOutCount; ++i) {
      const OutputSlot& slot = m_outputs[i];
      // The same questions of every output: one reconnecting bounds its own
      // backlog; one connected decides by its own policy whether it is
      // falling behind.
      if (!(m_outputMask & (1u << i)) || !slot.object) continue;
      const CBaseContainer& out = *slot.object;
      if (!out.IsConnected() || out.IsReconnecting() || !out.WantsInputDropped()) continue;
      // Continues the count only if this run has dropped before; a state left by another run or
      // object starts again at 1.
      uint32_t counter = (g_dropping.load() && m_congestionDrops != 0) ? g_consecutiveDrops.load() + 1 : 1;
      g_consecutiveDrops.store(counter);
      g_dropping.store(1);
      const uint32_t every = uint32_t(double(v.fps) * 10.0);
      float encodeFps;
      int64_t encoded;
      {
        std::lock_guard stats(m_statsLock);
        encodeFps = m_stats.encodeFps;
        encoded = m_stats.framesEncoded;
      }
      // The second drop in a row starts the messages, so a single lost picture is not logged.
      // After that comes one for every ten seconds' worth, 250 pictures at 25 fps.
      if (counter == 2) {
        FLOG(u"上传缓慢，开始抛弃帧。当前帧 ID=%u，输入帧率:%f，编码帧率:%f (总帧数:%u)", uint32_t(frameId),
             double(inputFps), double(encodeFps), uint32_t(encoded));
      } else if (every != 0 && counter % every == 0) {
        FLOG(u"上传缓慢，仍在抛弃帧。已经抛弃%u，输入帧率:%f", counter, double(inputFps));
      }
      ++m_congestionDrops;
      // Every output loses the picture, the files too: it is reported as
      // the queue's drops are.
      Raise(eEncFrameDropped, int(uint32_t(frameId)), nullptr);
      return 1;
    }
    // Reached only when no output asks for drops: the picture goes on and the count ends.
    if (g_dropping.load()) {
      uint32_t counter = g_consecutiveDrops.load();
      if (counter > 1)
        FLOG(u"上传恢复，当前帧 ID=%u，累计抛弃%u，输入帧率:%f", uint32_t(frameId), counter, double(inputFps));
      g_consecutiveDrops.store(0);
      g_dropping.store(0);
    }
  }

  if (width == 0) width = v.reqWidth;
  if (height == 0) height = v.reqHeight;
  if (stride == 0) stride = layoutRow->bytesPerPixel * width;
  PictureLayout source;
  DescribePicture(pixelFormat, width, height, stride, &source);
  const uint8_t* input = static_cast<const uint8_t*>(pixels);
  if (!direct && IsPacked422(pixelFormat)) {
    // The converter reads RGB: the picture goes through 32-bit pixels.
    try {
      m_unpacked.resize(size_t(width) * size_t(height) * 4);
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    PackedYuv422ToBgra(input, stride, pixelFormat == eFmtUYVY, width, height, m_unpacked.data(), width * 4);
    input = m_unpacked.data();
    source.stride[0] = width * 4;
  }

  const bool changed = UpdateLetterbox(width, height, pixelFormat);
  EncoderFrame* frame = nullptr;
  {
    GAutoLock pool(m_poolLock);
    // Pooled frames still hold earlier pictures, and the converter writes only the new area:
    // without this, old pixels would show around it.
    if (changed)
      for (int32_t i = 0; i < m_pool.Count(); ++i) FillBlack(m_pool[i]);
    if (!m_pool.IsEmpty()) {
      frame = m_pool[0];
      m_pool.RemoveAt(0);
    }
  }
  // The pool was empty, as when its frames are all queued. The new frame joins it after encoding,
  // so the pool grows to what the run needs.
  if (!frame) {
    frame = AllocEncoderFrame(v.pixelFormat, v.encWidth, v.encHeight);
    if (!frame) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    FillBlack(frame);
  }
  frame->frameId = frameId;
  frame->seconds = seconds;
  FillFrame(frame, source, input, direct);

  if (m_dropAllowed) {
    EncoderFrame* dropped = nullptr;
    {
      GAutoLock pool(m_poolLock);
      // A full queue gives up its oldest picture, which keeps the delay short and lets the newest
      // in. The frame goes back blackened, and the event is raised after the lock ends so that the
      // callback does not hold up the encode thread.
      if (m_pending.Count() >= m_queueLimit) {
        dropped = m_pending[0];
        m_pending.RemoveAt(0);
        FillBlack(dropped);
        m_pool.PushBack(dropped);
      }
    }
    if (dropped) Raise(eEncFrameDropped, int(uint32_t(dropped->frameId)), nullptr);
  } else {
    // A file recording loses no frame: the caller waits for the encode thread.
    while (m_running && PendingFrames() >= m_queueLimit) os::SleepMs(1);
  }
  // A Stop may have come meanwhile (from the wait or from the callback).
  if (!m_running || !m_frameEvent) {
    FreeEncoderFrame(frame);
    return 0;
  }
  {
    GAutoLock pool(m_poolLock);
    // The frame belongs to this call until the queue has taken it, so a refusal frees it here.
    if (m_pending.PushBack(frame) < 0) {
      FreeEncoderFrame(frame);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
  }
  m_frameEvent->Set();
  return 1;
}

// ---- encode thread ----------------------------------------------------------

uint32_t CFerrox::run() {
  // Waits for the event, drains the queue and reports statistics about once a second, also while
  // no pictures come. After a stop it drains once more and sends the final counts. lastStatsMs is
  // the meter time of the last report.
  int64_t lastStatsMs = 0;
  {
    std::lock_guard stats(m_statsLock);
    m_encodeMeter.Reset();
  }
  auto raiseStats = [&] {
    EncoderStats copy;
    {
      std::lock_guard stats(m_statsLock);
      // Copied under the lock and raised after it, so a slow callback does not block pushes that
      // update the same record.
      copy = m_stats;
    }
    Raise(eEncStatistics, 0, &copy);
  };
  // Encodes every queued frame; false after an encoder failure.
  auto encodePending = [&](bool finishing) {
    // Goes on until the queue is empty, since one wake-up may stand for several pushes. The pool
    // lock is held just while a frame is taken or returned, so pushes continue during encoding.
    for (;;) {
      EncoderFrame* frame = nullptr;
      {
        GAutoLock pool(m_poolLock);
        if (m_pending.IsEmpty()) return true;
        frame = m_pending[0];
        m_pending.RemoveAt(0);
      }
      bool due = false;
      {
        std::lock_guard stats(m_statsLock);
        if (frame->frameId <= m_stats.lastFrameId && m_stats.framesEncoded > 0)
          fputs("Pts Invalid\n", stderr);
        m_stats.lastFrameId = frame->frameId;
      }
      if (!m_activeEncoder || !m_activeEncoder->Encode(frame)) {
        uint32_t code = GetLastError();
        // The event must carry a reason, so an encoder that left no code is reported as an invalid
        // parameter.
        if (code == 0) code = ERROR_INVALID_PARAMETER;
        Raise(eEncEncodeError, int(code), nullptr);
        FreeEncoderFrame(frame);
        return false;
      }
      {
        std::lock_guard stats(m_statsLock);
        // At the first picture the reference is set to the present, so the first report comes a
        // second of encoding later and not at once.
        if (m_encodeMeter.SampleCount() == 0) {
          m_encodeMeter.ElapsedSeconds();
          lastStatsMs = m_encodeMeter.Elapsed();
        }
        int64_t elapsed = 0;
        m_encodeMeter.Add(1, &elapsed);
        m_stats.elapsedMs = elapsed;
        m_stats.encodeFps = float(m_encodeMeter.EventRate());
        m_stats.framesEncoded += 1;
        m_stats.meanEncodeFps =
            elapsed > 0 ? float(double(m_encodeMeter.SampleCount()) * 1000.0 / double(elapsed)) : 0.0f;
        if (elapsed - lastStatsMs >= 1000) {
          lastStatsMs = elapsed;
          due = true;
        }
      }
      if (due && !finishing) raiseStats();
      GAutoLock pool(m_poolLock);
      // Returned without blackening: a next picture with the same layout covers the same area, and
      // the borders are still black.
      m_pool.PushBack(frame);
    }
  };

  while (m_running) {
    // The wait ends after a second without a picture, so that the rates are refreshed while the
    // input is idle.
    if (m_frameEvent->Wait(1000)) {
      if (!m_running) break;
      if (!encodePending(false)) {
        Stop();  // on this thread: it does not wait for itself
        // Stop has already closed the run on this thread, so the final drain and its statistics
        // event are left out.
        return 1;
      }
      continue;
    }
    bool due = false;
    {
      std::lock_guard stats(m_statsLock);
      // Nothing is reported before the first picture was encoded.
      if (m_encodeMeter.SampleCount() > 0) {
        int64_t elapsed = 0;
        m_stats.encodeFps = float(m_encodeMeter.Tick(&elapsed));
        m_stats.elapsedMs = elapsed;
        lastStatsMs = elapsed;
        m_stats.meanEncodeFps =
            elapsed > 0 ? float(double(m_encodeMeter.SampleCount()) * 1000.0 / double(elapsed)) : 0.0f;
        due = true;
      }
    }
    if (due && m_running) raiseStats();
  }
  // Stopped by the controlling thread: the frames it had already queued are
  // still encoded, so a recording keeps every frame it accepted, and their
  // count is reported before Stop returns.
  encodePending(true);
  EncoderStats last;
  {
    std::lock_guard stats(m_statsLock);
    last = m_stats;
  }
  // Points to a local copy that is valid during the callback alone. m_running is already 0 here,
  // and the Stop that cleared it is waiting for this thread to return.
  Raise(eEncStatistics, kFinalStatistics, &last);
  return 0;
}
