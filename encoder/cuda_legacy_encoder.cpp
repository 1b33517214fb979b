/*
 * Finds a GPU, sets up an H.264 encoder in the run-time loaded library and feeds it frames. Open
 * closes what was open, runs Probe, creates the encoder, sets its parameters and registers the
 * callbacks before it creates the hardware encoder. Encode queues a frame's id and then submits
 * the picture; ReleaseBitstream takes the oldest id and passes the coded bytes to the sink given
 * to Open. The id queue is what the submitting thread and the callback share, under m_pendingLock.
 * m_encoder is non-null exactly while an encoder exists.
 */
#include "encoder/cuda_legacy_encoder.h"

#include <dlfcn.h>

#include <cstdio>
#include <numeric>
#include <string>

#include "encoder/ferrox.h"
#include "encoder/nvenc_api.h"
#include "encoder/picture.h"
#include "encoder/x264_encoder.h"

// Ordinal -1 means that no GPU is chosen yet. Probe tests for 0 or more, so the zero of the
// initialised record would already read as GPU 0.
CCudaLegacyEncoder::CCudaLegacyEncoder() { m_gpu.ordinal = -1; }

// Close calls a function of the library, so it has to run before dlclose.
CCudaLegacyEncoder::~CCudaLegacyEncoder() {
  Close();
  if (m_library) dlclose(m_library);
  m_library = nullptr;
  if (m_cuda) FreeCudaDriver(&m_cuda);
}

// Looks the functions up into a local table and stores it with the handle after the last one is
// found. A non-null m_library therefore means that each pointer in m_fn is set, and a failed
// attempt changes nothing, so a later call tries again.
int32_t CCudaLegacyEncoder::Load() {
  if (m_library) return 0;
  const std::string path = NvidiaDriverPath(kNvcLibraryName);
  void* library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::printf("LoadLibrary \"%s\" failed!\n", path.empty() ? kNvcLibraryName : path.c_str());
    return kLoadFailed;
  }
  struct Entry {
    const char* name;
    // Points at a member of the local table; the lookup loop writes the address through it.
    void** slot;
  };
  Functions fn{};
  const Entry entries[] = {
      {"NVCreateEncoder", reinterpret_cast<void**>(&fn.NVCreateEncoder)},
      {"NVDestroyEncoder", reinterpret_cast<void**>(&fn.NVDestroyEncoder)},
      {"NVIsSupportedCodec", reinterpret_cast<void**>(&fn.NVIsSupportedCodec)},
      {"NVIsSupportedCodecProfile", reinterpret_cast<void**>(&fn.NVIsSupportedCodecProfile)},
      {"NVSetCodec", reinterpret_cast<void**>(&fn.NVSetCodec)},
      {"NVGetCodec", reinterpret_cast<void**>(&fn.NVGetCodec)},
      {"NVIsSupportedParam", reinterpret_cast<void**>(&fn.NVIsSupportedParam)},
      {"NVSetParamValue", reinterpret_cast<void**>(&fn.NVSetParamValue)},
      {"NVGetParamValue", reinterpret_cast<void**>(&fn.NVGetParamValue)},
      {"NVSetDefaultParam", reinterpret_cast<void**>(&fn.NVSetDefaultParam)},
      {"NVCreateHWEncoder", reinterpret_cast<void**>(&fn.NVCreateHWEncoder)},
      {"NVGetSPSPPS", reinterpret_cast<void**>(&fn.NVGetSPSPPS)},
      {"NVEncodeFrame", reinterpret_cast<void**>(&fn.NVEncodeFrame)},
      {"NVGetHWEncodeCaps", reinterpret_cast<void**>(&fn.NVGetHWEncodeCaps)},
      {"NVRegisterCB", reinterpret_cast<void**>(&fn.NVRegisterCB)},
  };
  for (const Entry& e : entries) {
    *e.slot = dlsym(library, e.name);
    if (!*e.slot) {
      std::printf("Failed to find required function \"%s\" in %s\n", e.name, path.c_str());
      dlclose(library);
      return kLoadFailed;
    }
  }
  m_library = library;
  m_fn = fn;
  return 0;
}

int32_t CCudaLegacyEncoder::CoresPerMultiprocessor(int32_t major, int32_t minor) {
  // Major and minor become one number: version 2.1 gives 2 * 16 + 1 = 0x21 and so 48 cores. An
  // unlisted version counts as 192.
  switch (major * 16 + minor) {
    case 0x10: case 0x11: case 0x12: case 0x13: return 8;
    case 0x20: return 32;
    case 0x21: return 48;
    case 0x30: case 0x35: return 192;
    default: return 192;
  }
}

int64_t CCudaLegacyEncoder::Score(const NvcGpuAttributes& gpu) {
  // The first factor is widened so that the whole product is taken in 64 bits: 192 cores * 16
  // multiprocessors * 1000000 kHz is 3072000000, more than an int32_t holds.
  return int64_t(CoresPerMultiprocessor(gpu.major, gpu.minor)) * gpu.multiprocessors * gpu.clockRateKHz;
}

int32_t CCudaLegacyEncoder::SurfaceFormatOf(int32_t pixelFormat) {
  switch (pixelFormat) {
    case eFmtI420: return kNvcIyuv;
    case eFmtYV12: return kNvcYv12;
    case eFmtNV12: return kNvcNv12;
    default: return kNvcYv12;
  }
}

// Loads the CUDA driver at the first call and keeps it for the destructor to free. A failure gives
// -1, which makes Probe's loop run zero times.
int32_t CCudaLegacyEncoder::CudaDeviceCount() {
  if (!m_cuda && LoadCudaDriver(&m_cuda) != 0) {
    m_cuda = nullptr;
    return -1;
  }
  if (m_cuda->cuInit(0) != CUDA_SUCCESS) return -1;
  int count = 0;
  if (m_cuda->cuDeviceGetCount(&count) != CUDA_SUCCESS) return -1;
  return count;
}

bool CCudaLegacyEncoder::Probe(int* profileMask, int* presetMask, int* pixelFormatMask) {
  // Each exit of Probe goes through here, so the callers' masks are written on failure too, with
  // the values held so far. Null pointers are skipped.
  auto report = [&] {
    if (profileMask) *profileMask = m_profileMask;
    if (presetMask) *presetMask = m_presetMask;
    if (pixelFormatMask) *pixelFormatMask = m_pixelFormatMask;
    return m_gpu.ordinal >= 0;
  };
  // A chosen GPU is kept for the object's life; later calls just report it.
  if (m_gpu.ordinal >= 0) return report();
  if (Load() != 0) return report();
  // An open encoder is borrowed for the questions, otherwise a temporary one is created. The
  // comparison with m_encoder further down destroys the temporary one alone.
  NvcEncoder encoder = m_encoder;
  if (!encoder && (m_fn.NVCreateEncoder(&encoder) != kNvcOk || !encoder)) return report();

  int32_t count = 0;
  // The CUDA driver is asked only when the library's call fails and has left the count at 0.
  if (m_fn.NVGetParamValue(encoder, kNvcGpuCount, &count) != kNvcOk && count == 0) count = CudaDeviceCount();
  int64_t best = 0;
  for (int32_t ordinal = 0; ordinal < count; ++ordinal) {
    NvcGpuAttributes gpu{};
    gpu.ordinal = ordinal;
    const bool read = m_fn.NVGetParamValue(encoder, kNvcGpuAttributes, &gpu) == kNvcOk;
    // A failed read still counts when it filled in a clock rate; with neither there is nothing to
    // score.
    if (!read && gpu.clockRateKHz <= 0) continue;
    const int64_t score = Score(gpu);
    // The first GPU wins a tie.
    if (score > best) {
      best = score;
      m_gpu = gpu;
      // The library was given the whole record to fill, so the loop's own ordinal is put back.
      m_gpu.ordinal = ordinal;
    }
  }
  // Without H.264 support the masks stay 0, and Open then refuses any pixel format.
  if (best > 0 && m_fn.NVIsSupportedCodec(encoder, kNvcCodecH264) == kNvcOk) {
    m_profileMask = 0;
    // The profile number is the bit number: support for 1 and 2 alone gives binary 110, that is 6.
    for (uint32_t profile = 1; profile <= 3; ++profile)
      if (m_fn.NVIsSupportedCodecProfile(encoder, kNvcCodecH264, profile) == kNvcOk) m_profileMask |= 1 << profile;
    m_presetMask = kPresetMask;
    m_pixelFormatMask = kPixelFormatMask;
  }
  if (encoder != m_encoder) m_fn.NVDestroyEncoder(encoder);
  return report();
}

// Passes the address of its own copy of the value. The result is not looked at, so a parameter the
// library refuses does not stop Open.
void CCudaLegacyEncoder::SetValue(uint32_t param, int32_t value) { m_fn.NVSetParamValue(m_encoder, param, &value); }

void CCudaLegacyEncoder::SetParameters(const VideoStreamParams& v) {
  SetValue(kNvcGpuSelect, m_gpu.ordinal);
  int32_t offload = m_gpu.maxOffloadLevel;
  // Without multi-threading level 16 is lowered to 8; other levels go through as the GPU reported
  // them.
  if (!v.multiThread && offload == 16) offload = 8;
  SetValue(kNvcOffloadLevel, offload);
  const int32_t size[2] = {v.encWidth, v.encHeight};
  m_fn.NVSetParamValue(m_encoder, kNvcOutputSize, size);
  m_fn.NVSetParamValue(m_encoder, kNvcInputSize, size);
  // 1920 x 1080 has the divisor 120 and gives 16:9. The divisor is 0 only when both sides are 0,
  // hence the test before dividing.
  const int32_t divisor = std::gcd(v.encWidth, v.encHeight);
  const int32_t aspect[3] = {divisor ? v.encWidth / divisor : v.encWidth,
                             divisor ? v.encHeight / divisor : v.encHeight, 0};
  m_fn.NVSetParamValue(m_encoder, kNvcAspectRatio, aspect);
  SetValue(kNvcFieldEncoding, 0);
  SetValue(kNvcPInterval, 3);
  SetValue(kNvcIdrPeriod, v.gopMax);
  SetValue(kNvcDynamicGop, v.gopMax < v.gopMin ? 1 : 0);
  int32_t type = 0;
  int64_t peak = 0;
  switch (v.rateControl) {
    case eRcAbr: type = 1; peak = 0; break;
    case eRcAbrVbv: type = 1; peak = int64_t(v.maxBitrate) * 1000; break;
    case eRcQuality: type = 2; peak = int64_t(v.bitrate) * 1000; break;
    case eRcConstQp:
      // Constant QP turns into type 3 with a peak only when both the maximum and the buffer size
      // are set; if either is 0 it is type 0 with the plain bitrate as peak.
      if (v.maxBitrate != 0 && v.vbvSize != 0) {
        type = 3;
        peak = int64_t(v.maxBitrate) * 1000;
      } else {
        type = 0;
        peak = int64_t(v.bitrate) * 1000;
      }
      break;
    default: break;
  }
  SetValue(kNvcRateControl, type);
  SetValue(kNvcAverageBitrate, int32_t(int64_t(v.bitrate) * 1000));
  SetValue(kNvcPeakBitrate, int32_t(peak));
  SetValue(kNvcQpIntra, 25);
  SetValue(kNvcQpP, 28);
  SetValue(kNvcQpB, 31);
  uint32_t num = 0, den = 0;
  CX264Encoder::FpsFraction(v.fps, &num, &den);
  const int32_t rate[2] = {int32_t(num), int32_t(den)};
  m_fn.NVSetParamValue(m_encoder, kNvcFrameRate, rate);
  SetValue(kNvcDeblocking, 0);
  // The value used unless profile 2 or 3 is asked for and Probe found its bit in m_profileMask.
  int32_t profileLevel = 0xFF42;
  const int32_t profile = v.profile[eEncCudaLegacy];
  if (profile == 2 && (m_profileMask & (1 << 2))) profileLevel = 0xFF4D;
  if (profile == 3 && (m_profileMask & (1 << 3))) profileLevel = 0xFF64;
  SetValue(kNvcProfileLevel, profileLevel);
  SetValue(kNvcForceIntra, 0);
  SetValue(kNvcForceIdr, 0);
  SetValue(kNvcClearStatistics, 0);
  SetValue(kNvcDeinterlace, 1);
  const int32_t preset = v.preset[eEncCudaLegacy];
  // The range is tested before the shift, since shifting by a negative or too large count is
  // undefined. Anything out of range or not in the mask becomes preset 2.
  SetValue(kNvcPreset, (preset >= 0 && preset <= 6 && (m_presetMask & (1 << preset))) ? preset : 2);
  SetValue(kNvcDisableCabac, 0);
  // CFerrox::Start fills annexB from WritesAnnexB, which is false here, so a run started there
  // uses 4, the length prefixes.
  SetValue(kNvcNalFraming, v.annexB ? 0 : 4);
  SetValue(kNvcDisableSpsPps, 0);
  if (v.lowLatency) {
    SetValue(kNvcLowLatency, 1);
    SetValue(kNvcSliceCount, 4);
  }
}

// The sink is kept as a plain pointer and must live until Close. Each failure leaves the object
// closed, with m_encoder null.
bool CCudaLegacyEncoder::Open(IEncodedVideoSink* output) {
  Close();
  if (!output || !Probe(nullptr, nullptr, nullptr)) return false;
  const VideoStreamParams* video = output->GetVideoParams();
  if (!video) return false;
  m_output = output;
  if (Load() != 0 || m_fn.NVCreateEncoder(&m_encoder) != kNvcOk || !m_encoder) {
    m_encoder = nullptr;
    m_output = nullptr;
    return false;
  }
  m_fn.NVSetCodec(m_encoder, kNvcCodecH264);
  SetParameters(*video);
  // The range test keeps the shift defined. The encoder already exists at this point, so a refusal
  // has to go through Close.
  if (video->pixelFormat < 0 || video->pixelFormat > 30 || !(m_pixelFormatMask & (1 << video->pixelFormat))) {
    Close();
    return false;
  }
  // The buffer exists before the library can ask for it.
  m_bitstream.assign(size_t(kBitstreamBytes), 0);
  const NvcCallbacks callbacks = {&AcquireBitstream, &ReleaseBitstream, &BeginFrame, &EndFrame};
  // The hardware encoder is created only after the callbacks were accepted; this object travels as
  // their user pointer.
  if (m_fn.NVRegisterCB(m_encoder, &callbacks, this) != kNvcOk || m_fn.NVCreateHWEncoder(m_encoder) != kNvcOk) {
    Close();
    return false;
  }
  m_frame = NvcFrameParams{};
  m_frame.width = video->encWidth;
  m_frame.height = video->encHeight;
  m_frame.pitch = video->encWidth;
  m_frame.surfaceFormat = SurfaceFormatOf(video->pixelFormat);
  m_frame.pictureStructure = 3;
  m_frame.topFieldFirst = m_frame.surfaceFormat == kNvcYuy2 ? 1 : 0;
  m_frame.repeatFirstField = 0;
  m_frame.progressive = m_frame.surfaceFormat == kNvcNv12 ? 1 : 0;
  m_frame.lastFrame = 0;
  return true;
}

bool CCudaLegacyEncoder::Encode(const EncoderFrame* frame) {
  // The size was fixed at Open, and a frame of another size is refused before its id is queued.
  if (!frame || !m_encoder || frame->width != m_frame.width || frame->height != m_frame.height) return false;
  {
    // The id is queued before the submission, because the release callback may run during the call
    // or on another thread. The lock is let go first: the callback takes the same mutex and would
    // otherwise block.
    std::lock_guard hold(m_pendingLock);
    m_pendingIds.PushBack(frame->frameId);
  }
  // The planes of a frame follow each other, as the surface formats expect.
  m_frame.picture = frame->plane[0];
  if (m_fn.NVEncodeFrame(m_encoder, &m_frame, 0, nullptr) == kNvcOk) return true;
  std::lock_guard hold(m_pendingLock);
  // A refused frame takes its id back, but only while it is still the newest entry; otherwise the
  // next picture would be stamped with it.
  if (!m_pendingIds.IsEmpty() && m_pendingIds[m_pendingIds.Count() - 1] == frame->frameId)
    m_pendingIds.RemoveAt(m_pendingIds.Count() - 1);
  return false;
}

void CCudaLegacyEncoder::Close() {
  // Destroyed while the buffer, the ids and the sink still exist, since a callback that arrives
  // during the call uses all three.
  if (m_encoder) m_fn.NVDestroyEncoder(m_encoder);
  m_encoder = nullptr;
  m_bitstream.clear();
  m_bitstream.shrink_to_fit();
  {
    std::lock_guard hold(m_pendingLock);
    m_pendingIds.Clear();
  }
  m_output = nullptr;
}

uint8_t* CCudaLegacyEncoder::AcquireBitstream(int32_t* sizeBytes, void* user) {
  auto* self = static_cast<CCudaLegacyEncoder*>(user);
  // Lends the same buffer each time, 0x100000 = 1048576 bytes. ReleaseBitstream hands the bytes to
  // the sink before it returns.
  if (sizeBytes) *sizeBytes = int32_t(self->m_bitstream.size());
  return self->m_bitstream.empty() ? nullptr : self->m_bitstream.data();
}

void CCudaLegacyEncoder::ReleaseBitstream(int32_t byteCount, uint8_t* buffer, void* user) {
  auto* self = static_cast<CCudaLegacyEncoder*>(user);
  int64_t id = 0;
  {
    std::lock_guard hold(self->m_pendingLock);
    if (!self->m_pendingIds.IsEmpty()) {
      // The id is removed even when the picture turns out empty, so the later pictures keep their
      // own. With no id queued the stamp is 0. The lock ends before the sink is called, so writing
      // does not hold up Encode.
      id = self->m_pendingIds[0];
      self->m_pendingIds.RemoveAt(0);
    }
  }
  if (self->m_output && buffer && byteCount > 0) self->m_output->WriteVideo(buffer, uint32_t(byteCount), id, id);
}

// Nothing to do at a frame's start or end; the callback record filled in Open has a place for
// both.
void CCudaLegacyEncoder::BeginFrame(const void*, void*) {}
void CCudaLegacyEncoder::EndFrame(const void*, void*) {}
