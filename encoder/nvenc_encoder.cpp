/*
 * Turns raw frames into H.264 through an NVENC session on a CUDA device and hands the stream to a
 * sink. Probe finds a usable device and caches its capability masks; Open turns the sink's video
 * parameters into settings, then creates the context, session, encoder and a ring of buffers.
 * Encode copies each frame into the next free buffer and, once the ring is full, first waits for
 * the oldest picture and writes it out, so output trails input. StampOutput maps coded order back
 * to frame ids. Close drains the ring before Release tears everything down in reverse order of
 * creation.
 */
#include "encoder/nvenc_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/gringarray.h"  // GuidEquals
#include "encoder/ferrox.h"
#include "encoder/picture.h"
#include "encoder/x264_encoder.h"

// The format must be a string literal, because it is pasted onto the file and line prefix.
// __VA_OPT__ drops the comma when a message has no arguments.
#define NV_DIAG(format, ...) \
  std::fprintf(stderr, "%s line %d: " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Preset settings 0-8, in the order of their mask bits.
const GUID kPresets[9] = {
    NV_ENC_PRESET_DEFAULT_GUID,          NV_ENC_PRESET_HP_GUID,
    NV_ENC_PRESET_HQ_GUID,               NV_ENC_PRESET_BD_GUID,
    NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, NV_ENC_PRESET_LOW_LATENCY_HQ_GUID,
    NV_ENC_PRESET_LOW_LATENCY_HP_GUID,   NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID,
    NV_ENC_PRESET_LOSSLESS_HP_GUID,
};
#pragma GCC diagnostic pop

// Profile mask bits 0-3.
const GUID kProfiles[4] = {
    NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID,
    NV_ENC_H264_PROFILE_BASELINE_GUID,
    NV_ENC_H264_PROFILE_MAIN_GUID,
    NV_ENC_H264_PROFILE_HIGH_GUID,
};

// Ties a driver buffer format to the pixel format number that serves both as the setting and as
// the bit position in the input format mask.
struct FormatBit {
  NV_ENC_BUFFER_FORMAT format;
  int32_t pixelFormat;  // EEncPixelFormat, the bit of the mask
};
// NVENC names packed formats by 32-bit word, so its ARGB lies in memory as B, G, R, A on a
// little-endian machine and pairs with eFmtBGRA. A format absent from this table can be neither
// probed nor opened.
const FormatBit kInputFormats[] = {
    {NV_ENC_BUFFER_FORMAT_IYUV, eFmtI420},   {NV_ENC_BUFFER_FORMAT_YV12, eFmtYV12},
    {NV_ENC_BUFFER_FORMAT_NV12, eFmtNV12},   {NV_ENC_BUFFER_FORMAT_YUV444, eFmtI444},
    {NV_ENC_BUFFER_FORMAT_AYUV, eFmtAYUV},   {NV_ENC_BUFFER_FORMAT_ARGB, eFmtBGRA},
    {NV_ENC_BUFFER_FORMAT_ARGB10, eFmtRGB10},
};

// Converts kilobits to bits in 64-bit arithmetic and clamps to the range of uint32_t: 5000 gives
// 5000000, a negative value gives 0, and 4294968 or more gives UINT32_MAX instead of wrapping
// round.
uint32_t Kbps(int32_t kbps) {
  int64_t bits = int64_t(kbps) * 1000;
  return bits < 0 ? 0 : bits > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(bits);
}

// Picture completion events: an eventfd stands for the auto-reset event
// handle that the driver signals.
void* CreateCompletionEvent() {
  // The counter starts at 0, so the event is unsignalled, and the descriptor is blocking.
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd == 0) {
    // A null handle means "no event".
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    // If the duplication failed this is -1, which the return below turns into a null handle.
    fd = moved;
  }
  return fd > 0 ? reinterpret_cast<void*>(intptr_t(fd)) : nullptr;
}

// timeoutMs < 0 waits without limit.
bool WaitCompletionEvent(void* event, int32_t timeoutMs) {
  const int fd = int(reinterpret_cast<intptr_t>(event));
  // The deadline is fixed once, so interrupted or early polls do not extend the total wait. It is
  // not consulted when timeoutMs is negative.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      // Rounding up keeps a remainder such as 0.4 ms from becoming a zero wait, which would give
      // up before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = int(std::max<int64_t>(0, left.count()));
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && wait > 0) continue;  // woken a little early: the deadline decides
    // A timeout is reported only after a poll with a wait of 0, so a signal arriving right at the
    // deadline is still seen.
    if (n <= 0) return false;
    uint64_t count = 0;
    // Reading resets the counter to 0, which gives the auto-reset behaviour; several signals
    // before one wait count as one.
    if (read(fd, &count, sizeof(count)) == ssize_t(sizeof(count))) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
  }
}

void CloseCompletionEvent(void* event) {
  if (event) close(int(reinterpret_cast<intptr_t>(event)));
}

}  // namespace

// The session object exists for the encoder's whole life, so the methods use m_session without a
// null check. No driver is loaded here.
CNvencEncoder::CNvencEncoder() : m_session(std::make_unique<CNvHWEncoder>()) {}

CNvencEncoder::~CNvencEncoder() {
  Close();
  UnloadCuda();
}

NV_ENC_BUFFER_FORMAT CNvencEncoder::BufferFormatOf(int32_t pixelFormat) {
  for (const FormatBit& f : kInputFormats)
    if (f.pixelFormat == pixelFormat) return f.format;
  // BuildSettings refuses this value, so an open buffer never has it and Encode's format
  // comparison also rejects frames of unknown format.
  return NV_ENC_BUFFER_FORMAT_UNDEFINED;
}

// With B pictures the count is their number plus 4. Otherwise larger pictures get fewer buffers,
// measured in 16x16 macroblocks rounded up: 1280x720 has 3600 and gets 32, 1920x1080 has 120 * 68
// = 8160 and gets 16, 3840x2160 has 32400 and gets 8, 4096x2160 has 34560 and gets 4.
int32_t CNvencEncoder::BufferCountFor(uint32_t maxWidth, uint32_t maxHeight, uint32_t bFrames) {
  if (bFrames > 0) return int32_t(bFrames) + 4;
  const uint64_t macroblocks = uint64_t((maxHeight + 15) / 16) * ((maxWidth + 15) / 16);
  if (macroblocks >= 32768) return 4;
  if (macroblocks >= 16384) return 8;
  if (macroblocks < 8160) return 32;
  return 16;
}

bool CNvencEncoder::BuildSettings(const VideoStreamParams& video, int32_t profileMask, int32_t presetMask,
                                  int32_t inputFormatMask, NvEncodeSettings* settings) {
  // Works on a local copy, so the caller's settings stay untouched on failure. An unsupported
  // pixel format is the one reason to fail; an unsupported profile or preset falls back to entry
  // 0.
  NvEncodeSettings s;
  s.bufferFormat = BufferFormatOf(video.pixelFormat);
  // The undefined test must come first: it limits the shift to pixel formats from the table.
  if (s.bufferFormat == NV_ENC_BUFFER_FORMAT_UNDEFINED || !(inputFormatMask & (1 << video.pixelFormat)))
    return false;
  // The record is packed: its fields are read by value.
  const int32_t width = video.encWidth, height = video.encHeight, gop = video.gopMax;
  s.width = s.maxWidth = uint32_t(std::max(0, width));
  s.height = s.maxHeight = uint32_t(std::max(0, height));
  CX264Encoder::FpsFraction(video.fps, &s.fpsNum, &s.fpsDen);
  s.variableFrameRate = video.vfrInput != 0;
  s.averageBitRate = Kbps(video.bitrate);
  switch (video.rateControl) {
    case eRcAbr:
      // Peak rate and VBV size keep their default of 0 in this mode.
      s.rateControl = NV_ENC_PARAMS_RC_VBR;
      break;
    case eRcAbrVbv:
      s.rateControl = NV_ENC_PARAMS_RC_VBR;
      s.peakBitRate = Kbps(video.maxBitrate);
      s.vbvBufferSize = Kbps(video.vbvSize);
      break;
    case eRcQuality:
      s.rateControl = NV_ENC_PARAMS_RC_CBR;
      // The buffer holds one second at the target rate: a bitrate of 5000 sets average, peak and
      // VBV size all to 5000000.
      s.peakBitRate = s.vbvBufferSize = Kbps(video.bitrate);
      break;
    case eRcConstQp:
      if (video.maxBitrate != 0 && video.vbvSize != 0) {
        s.rateControl = NV_ENC_PARAMS_RC_CONSTQP;
      } else {
        s.rateControl = NV_ENC_PARAMS_RC_VBR_MINQP;
        s.peakBitRate = Kbps(video.maxBitrate);
        s.vbvBufferSize = Kbps(video.vbvSize);
      }
      break;
    default:
      s.rateControl = NV_ENC_PARAMS_RC_CONSTQP;
      break;
  }
  const int32_t profile = video.profile[eEncNvenc];
  // The range is checked before the shift and the table access. Setting 3 with bit 3 clear in the
  // mask gives entry 0, autoselect.
  s.profile = (profile >= 1 && profile <= 3 && (profileMask & (1 << profile))) ? kProfiles[profile] : kProfiles[0];
  const int32_t preset = video.preset[eEncNvenc];
  s.preset = (preset >= 0 && preset <= 8 && (presetMask & (1 << preset))) ? kPresets[preset] : kPresets[0];
  s.codec = NV_ENC_CODEC_H264_GUID;
  s.refFrames = video.refFrames != 0 ? uint32_t(video.refFrames) : 16;
  s.gopLength = uint32_t(std::max(0, gop));
  // B pictures are kept only if they are fewer than the GOP length: 2 with a gopMax of 1 becomes
  // 0. The result also feeds BufferCountFor.
  s.bFrames = (video.bFrames > 0 && video.bFrames < video.gopMax) ? uint32_t(video.bFrames) : 0;
  *settings = s;
  return true;
}

// ---- CUDA -------------------------------------------------------------------

bool CNvencEncoder::LoadCuda() {
  // Repeated calls reuse the loaded driver. After Release has unloaded it, the next MakeContext
  // loads it again through StartCuda.
  if (m_cuda) return true;
  if (LoadCudaDriver(&m_cuda) != 0) m_cuda = nullptr;
  return m_cuda != nullptr;
}

void CNvencEncoder::UnloadCuda() {
  if (m_cuda) FreeCudaDriver(&m_cuda);
  m_cuda = nullptr;
}

bool CNvencEncoder::StartCuda(int* count) {
  if (!LoadCuda()) return false;
  // cuInit has to succeed before any other CUDA call, so both the device count and MakeContext
  // come through here.
  CUresult result = m_cuda->cuInit(0);
  if (result != CUDA_SUCCESS) {
    NV_DIAG("cuInit error:0x%x\n", unsigned(result));
    return false;
  }
  result = m_cuda->cuDeviceGetCount(count);
  if (result != CUDA_SUCCESS) {
    NV_DIAG("cuDeviceGetCount error:0x%x\n", unsigned(result));
    return false;
  }
  return true;
}

int32_t CNvencEncoder::CudaDeviceCount() {
  int count = 0;
  return StartCuda(&count) ? count : 0;
}

bool CNvencEncoder::MakeContext(int32_t device, CUcontext* context) {
  *context = nullptr;
  int count = 0;
  if (!StartCuda(&count)) return false;
  if (device < 0) device = 0;
  // With no devices count - 1 is -1, so even device 0 is refused.
  if (device > count - 1) {
    NV_DIAG("Invalid Device Id = %d\n", device);
    return false;
  }
  CUdevice handle = 0;
  CUresult result = m_cuda->cuDeviceGet(&handle, device);
  if (result != CUDA_SUCCESS) {
    NV_DIAG("cuDeviceGet error:0x%x\n", unsigned(result));
    return false;
  }
  int major = 0, minor = 0;
  // Major and minor are packed as hex digits for the test below: 2.1 becomes 0x21 and is refused,
  // 3.0 becomes 0x30 and passes the limit of 0x2F.
  result = m_cuda->cuDeviceComputeCapability(&major, &minor, handle);
  if (result != CUDA_SUCCESS) {
    NV_DIAG("cuDeviceComputeCapability error:0x%x\n", unsigned(result));
    return false;
  }
  // NVENC needs compute capability 3.0 or more.
  if (((major << 4) + minor) <= 0x2F) {
    NV_DIAG("GPU %d does not have NVENC capabilities exiting\n", device);
    return false;
  }
  CUcontext made = nullptr;
  result = m_cuda->cuCtxCreate(&made, 0, handle);
  if (result != CUDA_SUCCESS) {
    NV_DIAG("cuCtxCreate error:0x%x\n", unsigned(result));
    return false;
  }
  CUcontext popped = nullptr;
  // cuCtxCreate leaves the new context current on the calling thread. Popping it makes it
  // floating, so the thread's own context stack is as before and the context is used only through
  // its handle.
  result = m_cuda->cuCtxPopCurrent(&popped);
  if (result != CUDA_SUCCESS) {
    NV_DIAG("cuCtxPopCurrent error:0x%x\n", unsigned(result));
    m_cuda->cuCtxDestroy(made);
    return false;
  }
  *context = made;
  return true;
}

void CNvencEncoder::DestroyContext(CUcontext context) {
  // The driver must still be loaded here, which is why Release calls this before UnloadCuda.
  if (!context || !m_cuda) return;
  CUresult result = m_cuda->cuCtxDestroy(context);
  if (result != CUDA_SUCCESS) NV_DIAG("cuCtxDestroy error:0x%x\n", unsigned(result));
}

bool CNvencEncoder::OpenSession(CUcontext context) {
  // The session works on this context, so it has to be deinitialised before the context is
  // destroyed; Probe and Release both keep that order.
  return m_session->Initialize(context, NV_ENC_DEVICE_TYPE_CUDA) == NV_ENC_SUCCESS;
}

// ---- probe ------------------------------------------------------------------

void CNvencEncoder::ReadMasks(int32_t* profileMask, int32_t* presetMask, int32_t* inputFormatMask) {
  const GUID codec = NV_ENC_CODEC_H264_GUID;
  *profileMask = *presetMask = *inputFormatMask = 0;
  // Driver formats that are not in the table are ignored.
  std::vector<NV_ENC_BUFFER_FORMAT> formats;
  m_session->GetInputFormats(codec, &formats);
  for (NV_ENC_BUFFER_FORMAT f : formats)
    for (const FormatBit& known : kInputFormats)
      if (known.format == f) *inputFormatMask |= 1 << known.pixelFormat;
  // Bit i stands for entry i of the table, the same number the settings use: a driver listing only
  // the HP and HQ presets yields 1 << 1 | 1 << 2 = 6.
  std::vector<GUID> guids;
  m_session->GetPresetGuids(codec, &guids);
  for (const GUID& g : guids)
    for (int32_t i = 0; i < 9; ++i)
      if (GuidEquals(g, kPresets[i])) *presetMask |= 1 << i;
  m_session->GetProfileGuids(codec, &guids);
  for (const GUID& g : guids)
    for (int32_t i = 0; i < 4; ++i)
      if (GuidEquals(g, kProfiles[i])) *profileMask |= 1 << i;
}

bool CNvencEncoder::Probe(int* profileMask, int* presetMask, int* pixelFormatMask) {
  // A negative id means no usable device is known yet. A successful probe is kept for the object's
  // life, while a failed one is repeated on the next call.
  if (m_deviceId < 0) {
    const int32_t count = CudaDeviceCount();
    // Every usable device overwrites the last: the last one is kept.
    for (int32_t device = 0; device < count; ++device) {
      CUcontext context = nullptr;
      // A device that cannot give a context is skipped, and the search goes on with the next.
      if (!MakeContext(device, &context)) continue;
      if (OpenSession(context)) {
        ReadMasks(&m_profileMask, &m_presetMask, &m_inputFormatMask);
        m_deviceId = device;
        m_session->Deinitialize();
      }
      DestroyContext(context);
    }
  }
  // Each result pointer may be null; Open passes none because it reads the members directly.
  if (profileMask) *profileMask = m_profileMask;
  if (presetMask) *presetMask = m_presetMask;
  if (pixelFormatMask) *pixelFormatMask = m_inputFormatMask;
  return m_deviceId >= 0;
}

// ---- open -------------------------------------------------------------------

bool CNvencEncoder::Open(IEncodedVideoSink* output) {
  // Reopening first drains the previous stream, while m_output still points to the old sink.
  Close();
  if (!output || !Probe(nullptr, nullptr, nullptr)) return false;
  m_output = output;
  const VideoStreamParams* video = output->GetVideoParams();
  if (!video || !BuildSettings(*video, m_profileMask, m_presetMask, m_inputFormatMask, &m_settings)) {
    m_output = nullptr;
    return false;
  }
  if (!MakeContext(m_deviceId, &m_context) || !OpenSession(m_context)) {
    // Release copes with a half-built state, so the later failures all go through it.
    Release();
    return false;
  }
  const GUID codec = NV_ENC_CODEC_H264_GUID;
  std::vector<GUID> presets;
  // The probe closed its own session, so the preset is checked again in the one just opened, with
  // the default preset as fallback.
  m_session->GetPresetGuids(codec, &presets);
  bool listed = false;
  for (const GUID& g : presets) listed = listed || GuidEquals(g, m_settings.preset);
  if (!listed) m_settings.preset = kPresets[0];
  // This decides whether buffers get completion events, so it must be set before CreateEncoder and
  // CreateBuffers.
  m_settings.asyncEncode = m_session->SupportsAsyncEncode(codec);

  if (m_session->CreateEncoder(m_settings) != NV_ENC_SUCCESS ||
      !CreateBuffers(BufferCountFor(m_settings.maxWidth, m_settings.maxHeight, m_settings.bFrames))) {
    Release();
    return false;
  }
  // Taken from the configuration the session holds, not from m_settings.bFrames. An interval of 2
  // puts one B picture between anchors and gives a depth of 1; an interval of 1 or less gives 0.
  const int32_t interval = m_session->EncodeConfig().frameIntervalP;
  m_reorderDepth = interval > 1 ? uint32_t(interval - 1) : 0;
  m_ids.clear();
  m_idsBase = 0;
  m_outputsWritten = 0;
  m_firstId = 0;
  return true;
}

bool CNvencEncoder::CreateBuffers(int32_t count) {
  // The ring gets its full size before any driver call, so if a later step fails Release still
  // walks every entry and finds what was created.
  m_buffers.assign(size_t(count), Buffer{});
  m_inFlight = m_nextFree = m_oldest = 0;
  for (Buffer& b : m_buffers) {
    b.width = m_settings.width;
    b.height = m_settings.height;
    b.format = m_settings.bufferFormat;
    if (m_session->CreateInputBuffer(b.width, b.height, b.format, &b.input) != NV_ENC_SUCCESS) return false;
    b.bitstreamSize = kBitstreamBytes;
    if (m_session->CreateBitstreamBuffer(kBitstreamBytes, &b.bitstream) != NV_ENC_SUCCESS) return false;
    if (m_settings.asyncEncode && !AttachEvent(b)) return false;
  }
  m_endOfStream = Buffer{};
  // This entry has no bitstream; it only carries the event that reports the end of the stream.
  m_endOfStream.endOfStream = true;
  return !m_settings.asyncEncode || AttachEvent(m_endOfStream);
}

// On success the event is both registered and marked for waiting; on failure neither holds and the
// handle is null again.
bool CNvencEncoder::AttachEvent(Buffer& b) {
  b.event = CreateCompletionEvent();
  if (!b.event) return false;
  if (m_session->RegisterAsyncEvent(b.event) != NV_ENC_SUCCESS) {
    CloseCompletionEvent(b.event);
    b.event = nullptr;
    return false;
  }
  b.waitOnEvent = true;
  return true;
}

void CNvencEncoder::DetachEvent(Buffer& b, bool sessionOpen) {
  if (!b.event) return;
  // Unregister before closing, so the driver never holds a closed descriptor. The handle is not
  // cleared here: Release discards the entry afterwards.
  if (sessionOpen) m_session->UnregisterAsyncEvent(b.event);
  CloseCompletionEvent(b.event);
}

// ---- frames in, bitstream out -------------------------------------------------

void CNvencEncoder::CopyToInputBuffer(const EncoderFrame& frame, NV_ENC_BUFFER_FORMAT format, uint32_t height,
                                      uint8_t* destination, uint32_t pitch) {
  // Copies row by row, because the source stride and the driver's pitch may differ.
  auto copyPlane = [](const uint8_t* source, int32_t sourceStride, uint8_t* target, uint32_t targetStride,
                      uint32_t rows, uint32_t rowBytes) {
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(target + size_t(y) * targetStride, source + size_t(y) * uint32_t(sourceStride), rowBytes);
  };
  const uint32_t stride0 = uint32_t(std::max(0, frame.stride[0]));
  // The source stride is in bytes, so this also covers packed formats with several bytes a pixel.
  // A stride of 1920 into a pitch of 2048 copies 1920 bytes a row.
  copyPlane(frame.plane[0], frame.stride[0], destination, pitch, height, std::min(pitch, stride0));
  // The chroma follows the last luma row directly: at pitch 2048 and height 1080 it starts at byte
  // 2211840.
  uint8_t* chroma = destination + size_t(pitch) * height;
  const uint32_t chromaWidth = uint32_t(frame.width + 1) / 2;
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_IYUV:
    case NV_ENC_BUFFER_FORMAT_YV12: {
      // The chroma rows are half the luma width: copying a luma stride's
      // worth would read past each of them.
      const uint32_t chromaPitch = pitch / 2;
      // Planes 1 and 2 are stored in the order the frame gives them, for IYUV and YV12 alike;
      // nothing is swapped here.
      const uint32_t rowBytes = std::min(chromaWidth, chromaPitch);
      copyPlane(frame.plane[1], frame.stride[1], chroma, chromaPitch, height / 2, rowBytes);
      copyPlane(frame.plane[2], frame.stride[2], chroma + size_t(chromaPitch) * (height / 2), chromaPitch,
                height / 2, rowBytes);
      break;
    }
    case NV_ENC_BUFFER_FORMAT_NV12:
      // One plane of interleaved U and V at the luma pitch.
      copyPlane(frame.plane[1], frame.stride[1], chroma, pitch, height / 2, std::min(chromaWidth * 2, pitch));
      break;
    case NV_ENC_BUFFER_FORMAT_YUV444: {
      // Here the chroma planes have full size, so they use the luma pitch and row count.
      const uint32_t rowBytes = std::min(pitch, uint32_t(frame.width));
      copyPlane(frame.plane[1], frame.stride[1], chroma, pitch, height, rowBytes);
      copyPlane(frame.plane[2], frame.stride[2], chroma + size_t(pitch) * height, pitch, height, rowBytes);
      break;
    }
    default:
      break;  // packed formats have one plane
  }
}

bool CNvencEncoder::Encode(const EncoderFrame* frame) {
  if (!frame || !IsOpen() || m_buffers.empty()) return false;
  const int32_t count = int32_t(m_buffers.size());
  if (m_inFlight >= count) {
    // Every buffer is in use, so this blocks until the oldest picture is complete. With 16 buffers
    // the 17th call writes the first picture.
    Output(m_buffers[size_t(m_oldest)]);
    m_oldest = (m_oldest + 1) % count;
    --m_inFlight;
  }
  Buffer& b = m_buffers[size_t(m_nextFree)];
  // The buffers were sized at Open, so a frame of another size or format is refused without taking
  // a buffer.
  if (frame->width != int32_t(b.width) || frame->height != int32_t(b.height) ||
      BufferFormatOf(frame->pixelFormat) != b.format)
    return false;
  // Fallback timestamps, used if StampOutput cannot find the picture's index.
  b.pts = b.dts = frame->frameId;
  void* data = nullptr;
  uint32_t pitch = 0;
  if (m_session->LockInputBuffer(b.input, &data, &pitch) != NV_ENC_SUCCESS || !data) return false;
  b.pitch = pitch;
  CopyToInputBuffer(*frame, b.format, b.height, static_cast<uint8_t*>(data), pitch);
  // The driver must have the input buffer back before the picture is submitted.
  m_session->UnlockInputBuffer(b.input);
  uint64_t index = 0;
  // A picture that was not accepted leaves its buffer free: nothing would
  // ever complete it.
  if (m_session->EncodeFrame(b.input, pitch, b.bitstream, b.event, b.format, uint32_t(frame->width),
                             uint32_t(frame->height), &index) != NV_ENC_SUCCESS)
    return false;
  // Index 0 is the first picture the session accepted, so the id list restarts with it.
  if (index == 0) {
    m_firstId = frame->frameId;
    m_ids.clear();
    m_idsBase = 0;
  }
  // Ids are stored in submission order, so the entry at index - m_idsBase belongs to the picture
  // with that encode index.
  m_ids.push_back(frame->frameId);
  m_nextFree = (m_nextFree + 1) % count;
  ++m_inFlight;
  return true;
}

// Example with depth 1 and ids 100, 101, 102 coded as I, P, B, that is indices 0, 2, 1. The pts
// come out as 100, 102, 101 and the dts as 99, 100, 101: decode times rise steadily and none
// passes its pts.
void CNvencEncoder::StampOutput(uint64_t codedIndex, int64_t* pts, int64_t* dts) {
  auto idAt = [&](uint64_t index, int64_t* id) {
    // An index outside the stored range leaves the caller's fallback value in place.
    if (index < m_idsBase || index - m_idsBase >= m_ids.size()) return false;
    *id = m_ids[size_t(index - m_idsBase)];
    return true;
  };
  // The k-th coded picture is decoded k-th: its decode time is that of the
  // picture submitted reorder-depth places earlier, so it never comes after
  // its presentation time.
  const uint64_t k = m_outputsWritten;
  int64_t decode = *dts;
  if (k >= m_reorderDepth) {
    idAt(k - m_reorderDepth, &decode);
  } else {
    // The first pictures have no earlier one to borrow from, so their decode times count down from
    // the first id in steps of 1.
    decode = m_firstId - int64_t(m_reorderDepth - k);
  }
  int64_t present = *pts;
  idAt(codedIndex, &present);
  *pts = present;
  *dts = std::min(decode, present);
  ++m_outputsWritten;
  // The next call reads index m_outputsWritten - m_reorderDepth, so anything older can go. This
  // keeps the list from growing with the stream.
  const uint64_t keepFrom = m_outputsWritten >= m_reorderDepth ? m_outputsWritten - m_reorderDepth : 0;
  while (m_idsBase < keepFrom && !m_ids.empty()) {
    m_ids.pop_front();
    ++m_idsBase;
  }
}

// Waits for one picture and passes it to the sink. The caller advances the ring whatever the
// status, so a failed picture is dropped rather than retried.
NVENCSTATUS CNvencEncoder::Output(Buffer& b) {
  if (!b.bitstream && !b.endOfStream) return NV_ENC_ERR_INVALID_PARAM;
  if (b.waitOnEvent) {
    if (!b.event) return NV_ENC_ERR_INVALID_PARAM;
    // Without events this step is skipped and LockBitstream does the waiting.
    WaitCompletionEvent(b.event, -1);
  }
  if (b.endOfStream) return NV_ENC_SUCCESS;
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.outputBitstream = b.bitstream;
  NVENCSTATUS status = m_session->LockBitstream(&lock);
  if (status != NV_ENC_SUCCESS) {
    NV_DIAG("lock bitstream function failed \n");
    int64_t pts = b.pts, dts = b.dts;
    StampOutput(UINT64_MAX, &pts, &dts);  // the place in coded order is used up all the same
    return status;
  }
  int64_t pts = b.pts, dts = b.dts;
  // With reordering, the picture in this bitstream need not be the one whose frame was copied into
  // this buffer. The timestamp returned is the encode index, which leads to the right id.
  StampOutput(lock.outputTimeStamp, &pts, &dts);
  if (m_output && lock.bitstreamBufferPtr && lock.bitstreamSizeInBytes > 0)
    m_output->WriteVideo(static_cast<const uint8_t*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes, pts,
                         dts);
  // The sink is called before this, because the data pointer is valid only while the bitstream is
  // locked.
  m_session->UnlockBitstream(b.bitstream);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS CNvencEncoder::Flush() {
  if (!m_session->IsEncoderInitialized()) return NV_ENC_SUCCESS;
  // The end of stream goes in before the ring is drained: it makes the driver finish pictures it
  // still holds for reordering, which the unlimited waits in Output depend on.
  NVENCSTATUS status = m_session->EncodeEndOfStream(m_endOfStream.event);
  const int32_t count = int32_t(m_buffers.size());
  while (m_inFlight > 0 && count > 0) {
    Output(m_buffers[size_t(m_oldest)]);
    m_oldest = (m_oldest + 1) % count;
    --m_inFlight;
  }
  // This wait is limited, and a timeout replaces the earlier status. In synchronous mode there is
  // no event and nothing to wait for.
  if (m_endOfStream.event && !WaitCompletionEvent(m_endOfStream.event, int32_t(kEndOfStreamWaitMs)))
    status = NV_ENC_ERR_GENERIC;
  return status;
}

void CNvencEncoder::Release() {
  // Events and buffers belong to the session and go first, then the session, its context and
  // finally the driver library. The probed device and masks are kept, so the next Open need not
  // probe again.
  const bool session = m_session->IsSessionOpen();
  for (Buffer& b : m_buffers) {
    DetachEvent(b, session);
    if (session) {
      m_session->DestroyInputBuffer(b.input);
      m_session->DestroyBitstreamBuffer(b.bitstream);
    }
  }
  m_buffers.clear();
  m_inFlight = m_nextFree = m_oldest = 0;
  DetachEvent(m_endOfStream, session);
  m_endOfStream = Buffer{};
  m_session->Deinitialize();
  DestroyContext(m_context);
  m_context = nullptr;
  UnloadCuda();
  m_output = nullptr;
  m_ids.clear();
}

void CNvencEncoder::Close() {
  // Must run first: it still needs the buffers, the session and the sink that Release drops. Its
  // status is not passed on.
  Flush();
  Release();
}
