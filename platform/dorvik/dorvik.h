// Stand-in for the outside probe and conversion engine: the AV_ calls the
// dubbing tool makes. Probing uses libavformat; a conversion runs the ffmpeg
// program (absolute path, argument vector) with a filter graph built from
// numbers only. Paths are narrow text in the process's ANSI code page; every
// input is opened as "file:" with only the file protocol allowed, so a name
// like "concat:a" or "-i" is just a file name.
#pragma once

#include <cstdint>

// Records as the caller lays them out (offsets in bytes, pointer-free).
#pragma pack(push, 1)
struct AVFileInfo {
  uint8_t reserved[2592];
  int64_t duration;  // microseconds
  uint8_t reserved2[4];
};
struct AVVideoInfo {
  char codec[64];
  uint8_t reserved[64];
  int32_t width;
  int32_t height;
  int32_t bitrate;     // bit/s
  double frameRate;
  double aspectRatio;  // 0 when the file states none
  uint8_t reserved2[8];
};
struct AVAudioInfo {
  char codec[64];
  uint8_t reserved[64];
  int32_t channels;
  int32_t sampleRate;
  int32_t bitrate;  // bit/s
};
struct AVVideoExAttr {
  int32_t dropVideo;  // 1 drops the video track
  uint8_t reserved[52];
};
#pragma pack(pop)
static_assert(sizeof(AVFileInfo) == 2604);
static_assert(sizeof(AVVideoInfo) == 164);
static_assert(sizeof(AVAudioInfo) == 140);
static_assert(sizeof(AVVideoExAttr) == 56);

// Low 16 bits of AV_GetLastError when the disk is full.
constexpr int32_t kAVErrorDiskFull = int32_t(0xFFFFB007);
constexpr int32_t kAVErrorFailed = -1;

// Format ids of our table (the format files' [Parameter] type).
enum AVFormatId : int32_t {
  kAVFormatMp4 = 0x01,
  kAVFormatAvi = 0x02,
  kAVFormatFlv = 0x03,
  kAVFormatMkv = 0x04,
  kAVFormatMov = 0x05,
  kAVFormatMpg = 0x06,
  kAVFormat3gp = 0x07,
  kAVFormatMp3 = 0x21,
  kAVFormatWav = 0x22,
  kAVFormatM4a = 0x23,
  kAVFormatAc3 = 0x24,
};

extern "C" {
int32_t AV_Open();
int32_t AV_SetInputpath(int32_t handle, const char* path);
int32_t AV_GetInputFileAttr(int32_t handle, AVFileInfo* file, AVAudioInfo* audio, AVVideoInfo* video);
int32_t AV_Close(int32_t handle);
int32_t AV_SetOutputFormatEx(int32_t handle, int32_t formatId);
int32_t AV_SetAutoSubtitleSRT(int32_t handle, int32_t on);
int32_t AV_SetAutoPadStatus(int32_t handle, int32_t on);
int32_t AV_SetVideoAttrEx(int32_t handle, AVVideoExAttr attr);
int32_t AV_SetVideoAttr(int32_t handle, AVVideoInfo info);
int32_t AV_SetAudioAttr(int32_t handle, AVAudioInfo info);
// 0 left channel only, 1 right only, 2 both.
int32_t AV_SetAChannel(int32_t handle, int32_t mode);
int32_t AV_SetAudioAttrEx(int32_t handle, int32_t dropAudio, int32_t volumePercent);
int32_t AV_AddAudioBackgroundMedia(int32_t handle, const char* path, int64_t startMs, int64_t endMs,
                                   double volume);
int32_t AV_AddAudioDubbingMedia(int32_t handle, const char* path, int64_t startMs, int64_t endMs,
                                double volume);
int32_t AV_DisableOriginalMusic(int32_t handle);
int32_t AV_SetOutputPath(int32_t handle, const char* path);
int32_t AV_Convert(int32_t handle);
int32_t AV_GetLastError(int32_t handle);
int32_t AV_GetProgress(int32_t handle);
int32_t AV_Stop(int32_t handle);
}

namespace dorvik {
// Where the ffmpeg program is looked for: $CASTDESK_FFMPEG when set to an
// absolute path, else /usr/bin/ffmpeg.
const char* FfmpegPath();
// True when the codec name is one of ours (video or audio list).
bool IsKnownVideoCodec(const char* name);
bool IsKnownAudioCodec(const char* name);
}  // namespace dorvik
