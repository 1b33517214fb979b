/*
 * Turns the stream settings into an x264 parameter block, opens an encoder with it and passes
 * headers and access units to the sink given at Open. BuildParams does the translation without
 * touching the object, and Open keeps the result in m_params. Encode sends the headers once before
 * the first picture, and both it and Close write through WriteNals. After a failed Open or a
 * Close, m_encoder is null and Encode returns false.
 */
#include "encoder/x264_encoder.h"

#include <sched.h>

#include <cstring>
#include <numeric>

#include "encoder/ferrox.h"
#include "encoder/picture.h"

namespace {

// The index is the preset number of the settings and the bit number in kPresetMask.
const char* const kPresetNames[10] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                      "medium",    "slow",      "slower",   "veryslow", "placebo"};

}  // namespace

int CX264Encoder::ColourSpace(int32_t pixelFormat) {
  switch (pixelFormat) {
    case eFmtI420: return X264_CSP_I420;
    case eFmtYV12: return X264_CSP_YV12;
    case eFmtNV12: return X264_CSP_NV12;
    case eFmtNV21: return X264_CSP_NV21;
    case eFmtI422: return X264_CSP_I422;
    case eFmtYV16: return X264_CSP_YV16;
    case eFmtNV16: return X264_CSP_NV16;
    case eFmtV210: return X264_CSP_V210;
    case eFmtI444: return X264_CSP_I444;
    case eFmtYV24: return X264_CSP_YV24;
    case eFmtBGR24: return X264_CSP_BGR;
    case eFmtRGB24: return X264_CSP_RGB;
    case eFmtBGRA: return X264_CSP_BGRA;
    default: return X264_CSP_NONE;
  }
}

// Falls back to 1 when the mask can't be read or none of the low 32 processors is in it.
int CX264Encoder::AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  // The low 32 processors, as a 32-bit affinity mask holds.
  int count = 0;
  for (int i = 0; i < 32; ++i)
    if (CPU_ISSET(i, &set)) ++count;
  return count > 0 ? count : 1;
}

// One thread for every two macroblock rows, capped at one and a half per processor. Height 1080
// gives 68 rows and 34 threads, but 8 processors cap that at 12. A height of 16 or less gives 0,
// which x264 takes as automatic.
int CX264Encoder::ThreadCount(int encHeight, int cpus) {
  int byHeight = ((encHeight + 15) / 16) / 2;
  int byCpus = cpus * 3 / 2;
  return byHeight < byCpus ? byHeight : byCpus;
}

// Works in millionths: 12.5 becomes 12500000 / 1000000, and the divisor 500000 reduces it to 25 /
// 2. The numerator is kept at 1 or more because BuildParams also uses it as the timebase
// denominator.
void CX264Encoder::FpsFraction(float fps, uint32_t* num, uint32_t* den) {
  uint32_t n = uint32_t(double(fps) * 1000000.0);
  uint32_t d = 1000000;
  if (n == 0) n = 1;
  const uint32_t divisor = std::gcd(n, d);
  *num = n / divisor;
  *den = d / divisor;
}

bool CX264Encoder::Probe(int* profileMask, int* presetMask, int* pixelFormatMask) {
  if (profileMask) *profileMask = kProfileMask;
  if (presetMask) *presetMask = kPresetMask;
  if (pixelFormatMask) *pixelFormatMask = kPixelFormatMask;
  return true;
}

bool CX264Encoder::BuildParams(const VideoStreamParams& video, int cpus, x264_param_t* params) {
  int preset = video.preset[eEncX264];
  if (preset < 0 || preset > 9) return false;
  // Has to come first, since x264 resets the whole block to defaults here; each later assignment
  // overrides the preset or the tune.
  if (x264_param_default_preset(params, kPresetNames[preset], "zerolatency") != 0) return false;
  static const char* const kProfiles[4] = {nullptr, "baseline", "main", "high"};
  int profile = video.profile[eEncX264];
  if (profile >= 1 && profile <= 3) {
    if (x264_param_apply_profile(params, kProfiles[profile]) != 0) return false;
  }
  if (video.multiThread) params->i_threads = ThreadCount(video.encHeight, cpus);
  // The zerolatency tune turns sliced threads on. Without low latency they are switched off, so
  // x264 threads over whole frames, which delays the output by some frames.
  if (!video.lowLatency) {
    params->b_sliced_threads = 0;
  } else if (params->i_threads != 0) {
    params->b_sliced_threads = 1;
  }
  params->i_width = video.encWidth;
  params->i_height = video.encHeight;
  // The range test precedes the shift, which is undefined for a negative count or one beyond the
  // int's width.
  if (video.pixelFormat < 0 || video.pixelFormat > 31 ||
      !(kPixelFormatMask & (1 << video.pixelFormat)))
    return false;
  params->i_csp = ColourSpace(video.pixelFormat);
  if (video.refFrames != 0) params->i_frame_reference = video.refFrames;
  params->i_keyint_max = video.gopMax;
  // 0 lets x264 choose the minimum itself; it is used when gopMin isn't below gopMax, as with 250
  // and 250.
  params->i_keyint_min = video.gopMin < video.gopMax ? video.gopMin : 0;
  if (video.bFrames != 0 && video.bFrames < params->i_keyint_max) params->i_bframe = video.bFrames;
  if (video.bPyramid != 0) params->i_bframe_pyramid = video.bPyramid;
  params->i_log_level = -1;
  params->analyse.b_psy = 0;
  params->rc.i_bitrate = video.bitrate;
  switch (video.rateControl) {
    case eRcAbr:
      params->rc.i_rc_method = X264_RC_ABR;
      // Zero rate and buffer switch the VBV limit off.
      params->rc.i_vbv_max_bitrate = 0;
      params->rc.i_vbv_buffer_size = 0;
      break;
    case eRcAbrVbv:
      params->rc.i_rc_method = X264_RC_ABR;
      params->rc.i_vbv_max_bitrate = video.maxBitrate;
      params->rc.i_vbv_buffer_size = video.vbvSize;
      break;
    case eRcQuality:
      params->rc.i_rc_method = X264_RC_CRF;
      params->rc.i_vbv_max_bitrate = video.maxBitrate;
      params->rc.i_vbv_buffer_size = video.vbvSize;
      break;
    case eRcConstQp:
      params->rc.i_rc_method = X264_RC_CQP;
      params->rc.i_vbv_max_bitrate = 0;
      params->rc.i_vbv_buffer_size = 0;
      break;
    default:
      break;
  }
  // Headers stay out of the access units; Encode hands them to the sink separately.
  params->b_repeat_headers = 0;
  params->b_annexb = video.annexB;
  params->b_vfr_input = video.vfrInput;
  uint32_t num, den;
  FpsFraction(video.fps, &num, &den);
  params->i_fps_num = num;
  params->i_fps_den = den;
  // The timebase is the inverse of the frame rate, so one pts step is one frame period: 1/30
  // second at 30 fps. Encode relies on this when it uses the frame number as pts.
  params->i_timebase_num = den;
  params->i_timebase_den = num;
  return true;
}

bool CX264Encoder::Open(IEncodedVideoSink* output) {
  // Drains an encoder that is still open into its old sink, so it must run before m_output is
  // replaced.
  Close();
  if (!output) return false;
  m_output = output;
  const VideoStreamParams* video = output->GetVideoParams();
  if (!video || !BuildParams(*video, AffinityCpuCount(), &m_params)) return false;
  m_encoder = x264_encoder_open(&m_params);
  if (!m_encoder) return false;
  // Reads back the values x264 settled on while opening.
  x264_encoder_parameters(m_encoder, &m_params);
  m_frameCount = 0;
  m_lastDts = 0;
  x264_picture_init(&m_in);
  x264_picture_init(&m_out);
  return true;
}

bool CX264Encoder::WriteNals(int size, const x264_nal_t* nals, const x264_picture_t& out) {
  // A size of 0 means x264 is holding the frame back, which counts as success.
  if (size <= 0 || !nals) return true;
  // The payloads of one frame follow each other in x264's buffer.
  m_output->WriteVideo(nals[0].p_payload, uint32_t(size), out.i_pts, out.i_dts);
  m_lastDts = out.i_dts;
  return true;
}

bool CX264Encoder::Encode(const EncoderFrame* frame) {
  if (!frame || !m_encoder) return false;
  if (m_frameCount == 0 && m_params.b_repeat_headers == 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(m_encoder, &nals, &count) > 0 && count >= 3) m_output->SetVideoHeaders(nals);
  }
  // Counted before encoding, so the headers aren't offered again even if this frame fails.
  ++m_frameCount;
  m_in.img.i_csp = ColourSpace(frame->pixelFormat);
  m_in.img.i_plane = frame->planeCount;
  for (int p = 0; p < 3; ++p) {
    m_in.img.i_stride[p] = frame->stride[p];
    m_in.img.plane[p] = frame->plane[p];
  }
  m_in.i_pts = frame->frameId;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(m_encoder, &nals, &count, &m_in, &m_out);
  if (size < 0) return false;
  return WriteNals(size, nals, m_out);
}

// Delayed frames still go to m_output, also when the destructor calls this, so the sink must
// outlive an open encoder.
void CX264Encoder::Close() {
  if (!m_encoder) return;
  while (x264_encoder_delayed_frames(m_encoder) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    // A null picture asks x264 for a delayed frame. An error ends the loop, which might otherwise
    // spin on a count that no longer falls.
    int size = x264_encoder_encode(m_encoder, &nals, &count, nullptr, &m_out);
    if (size < 0) break;
    WriteNals(size, nals, m_out);
  }
  x264_encoder_close(m_encoder);
  m_encoder = nullptr;
}
