// The encoder object's outputs: the writer of each output index, and the
// fan-out that turns the encoders' headers, access units and AAC frames
// into neutral packets for every open output.
#include <cstdint>

#include <x264.h>

#include "encoder/avi_container.h"
#include "encoder/ferrox_object.h"
#include "encoder/flv_container.h"
#include "encoder/mp4_container.h"
#include "encoder/output_slot.h"
#include "encoder/raw_container.h"
#include "encoder/rtmp_container.h"
#include "platform/os/lasterror.h"

CBaseContainer* MakeOutput(OutputSlot* slot) {
  switch (slot->index) {
    case eOutFlvFile:
      return new (std::nothrow) CFlvContainer();
    case eOutMp4File:
      return new (std::nothrow) CMp4Container();
    case eOutAviFile:
      return new (std::nothrow) CAviContainer();
    case eOutCloudRtmp:
    case eOutRtmp1:
    case eOutRtmp2:
    case eOutRtmp3:
      // These need the slot itself: it becomes the user pointer of the event callback, so it has
      // to outlive the output made here.
      return MakeRtmpOutput(slot);
    case eOutH264:
      return new (std::nothrow) CNakedStreamContainer(CNakedStreamContainer::Stream::kVideo);
    case eOutAac:
      return new (std::nothrow) CNakedStreamContainer(CNakedStreamContainer::Stream::kAudio);
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
  }
}

namespace {
// Runs op on every open output of the mask. A file output that fails is
// reported and the others still get the packet.
template <typename Op>
bool FanOut(OutputSlot* outputs, uint32_t mask, EncoderEventCb callback, void* user, Op op) {
  bool ok = true;
  for (int32_t i = 0; i < eOutCount; ++i) {
    OutputSlot& slot = outputs[i];
    // Bit i stands for output i, so mask 0x88 reaches outputs 3 and 7. A slot whose object is not
    // made yet is passed over without an error.
    if (!(mask & (1u << i)) || !slot.object) continue;
    if (op(slot.object)) continue;
    // Read at once, because the callback below may change the thread's last error; it is set again
    // after the callback.
    uint32_t code = GetLastError();
    ok = false;
    // A lost RTMP connection is told through OnRtmpEvent instead, so it raises no output error
    // here.
    if (!IsRtmpOutput(i) && callback) {
      int error = int(code);
      callback(eEncOutputError, i, &error, user);
    }
    SetLastError(code);
  }
  return ok;
}

MediaBytes NalBytes(const x264_nal_t& nal) {
  if (!nal.p_payload || nal.i_payload <= 0) return {};
  return {nal.p_payload, uint32_t(nal.i_payload)};
}
}  // namespace

bool CFerrox::SetStreams(const VideoStreamParams* video, const AudioStreamParams* audio) {
  return FanOut(m_outputs, m_outputMask, m_callback.load(), m_user.load(),
                [&](CBaseContainer* out) { return out->SetStreams(video, audio); });
}

bool CFerrox::SetVideoHeaders(const x264_nal_t* nals) {
  VideoCodecConfig config;
  // The array must hold at least three entries; a null array hands the outputs an empty
  // configuration.
  if (nals) config = {NalBytes(nals[0]), NalBytes(nals[1]), NalBytes(nals[2])};
  return FanOut(m_outputs, m_outputMask, m_callback.load(), m_user.load(),
                [&](CBaseContainer* out) { return out->SetVideoHeaders(config); });
}

// Moves the caller's pointer and size past the access unit delimiters (type 9) and SEI units (type
// 6) in front, copying nothing. When no other unit follows, the size becomes 0 and WriteVideo
// sends no packet. False comes only from a length prefix that runs past the end.
bool CFerrox::SkipLeadingAudSei(bool annexB, const uint8_t** data, uint32_t* size) {
  const uint8_t* p = *data;
  uint32_t n = *size;
  auto skippable = [](uint8_t header) { return NalType(header) == 9 || NalType(header) == 6; };
  if (annexB) {
    for (uint32_t i = 0; i + 3 < n; ++i) {
      if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
      // Keeps the extra zero of a four-byte start code: in 00 00 00 01 65 the match is at i = 1,
      // and the unit begins at 0.
      uint32_t code = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
      if (skippable(p[i + 3])) {
        // With the loop's own step, the search goes on at the unit's header byte, just behind the
        // start code.
        i += 2;
        continue;
      }
      *data = p + code;
      *size = n - code;
      return true;
    }
    *data = p + n;
    *size = 0;
    return true;
  }
  uint32_t pos = 0;
  // Four length bytes and one header byte must be there. The check below keeps pos at or under n,
  // so the unsigned difference cannot wrap.
  while (n - pos >= 5 && skippable(p[pos + 4])) {
    uint32_t length = uint32_t(p[pos]) << 24 | uint32_t(p[pos + 1]) << 16 | uint32_t(p[pos + 2]) << 8 |
                      p[pos + 3];
    // Added in 64 bits: a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and pass.
    if (uint64_t(length) + 4 > n - pos) return false;
    pos += length + 4;
  }
  *data = p + pos;
  *size = n - pos;
  return true;
}

bool CFerrox::WriteVideo(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts) {
  if (!data) return false;
  if (!SkipLeadingAudSei(m_videoParams.annexB != 0, &data, &size)) return true;
  if (size == 0) return true;
  const bool annexB = m_videoParams.annexB != 0;
  const MediaPacket packet{MediaKind::kVideo, HoldsIdrPicture(data, size, annexB), pts, dts, {data, size}};
  return FanOut(m_outputs, m_outputMask, m_callback.load(), m_user.load(),
                [&](CBaseContainer* out) { return out->WritePacket(packet); });
}

bool CFerrox::FanOutAudio(uint32_t timestampMs, const uint8_t* data, uint32_t size) {
  const int64_t pts = int64_t(timestampMs);
  // AAC frames are not reordered, so one time serves as pts and dts, and each frame counts as a
  // key packet.
  const MediaPacket packet{MediaKind::kAudio, true, pts, pts, {data, size}};
  return FanOut(m_outputs, m_outputMask, m_callback.load(), m_user.load(),
                [&](CBaseContainer* out) { return out->WritePacket(packet); });
}

