// The packet hand-out of a model stream, alike for the simulated and the
// PulseAudio streams: one packet out at a time, a discontinuity carried by
// the next packet, the frames handed out so far. What a packet holds and
// when one is ready is the stream's own.
#pragma once

#include <mutex>

#include "platform/coreaudio/device_model.h"

namespace ca {

class PacketStream : public ModelStream {
 public:
  HRESULT NextPacketFrames(UINT32* frames) override {
    if (!frames) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *frames = 0;
    if (m_invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = NextFramesLocked();
    return S_OK;
  }

  HRESULT GetPacket(ModelPacket& packet) override {
    std::lock_guard lock(m_mutex);
    packet = ModelPacket{};
    if (m_invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (m_packetOut) return AUDCLNT_E_OUT_OF_ORDER;
    if (!PacketReadyLocked()) return AUDCLNT_S_BUFFER_EMPTY;
    if (m_discontinuity) packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    m_discontinuity = false;
    packet.position = m_delivered;
    TakePacketLocked(packet);
    m_packetOut = true;
    return S_OK;
  }

  HRESULT ReleasePacket(UINT32 frames) override {
    std::lock_guard lock(m_mutex);
    if (!m_packetOut) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    m_packetOut = false;
    ReleasedLocked(frames);
    return S_OK;
  }

 protected:
  // All under m_mutex, on a stream still valid.
  // Frames of the next packet, 0 when none is ready.
  virtual UINT32 NextFramesLocked() = 0;
  virtual bool PacketReadyLocked() = 0;
  // Fills in the ready packet's data, frames, capture time and further flags.
  virtual void TakePacketLocked(ModelPacket& packet) = 0;
  // The packet out was released with `frames` of it read.
  virtual void ReleasedLocked(UINT32 frames) = 0;

  std::mutex m_mutex;
  bool m_invalid = false;
  bool m_packetOut = false;
  bool m_discontinuity = false;
  uint64_t m_delivered = 0;  // frames handed out
};

}  // namespace ca
