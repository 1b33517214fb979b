// CAudioResample: the mixer. Takes any number of live capture streams, each
// in its own format, and every 200 ms of wall time hands one chunk in the
// output format to a callback: per-stream gains, sum, limiter, conversion.
// Its thread is the mixing thread. Exported member by member.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/ivarnel.h"
#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gthread.h"
#include "platform/os/event.h"

class ResampleStream;

class CAudioResample : public GThread {
 public:
  VARNEL_EXPORT CAudioResample();
  // A copy shares the streams, gets its own list of them, and is idle: the
  // running output stage and thread stay with the original.
  VARNEL_EXPORT CAudioResample(const CAudioResample& other);
  VARNEL_EXPORT ~CAudioResample() override;
  VARNEL_EXPORT CAudioResample& operator=(const CAudioResample& other);

  // 0 when output already runs or the format cannot be mixed into.
  VARNEL_EXPORT int BeginOutput(const WAVEFORMATEX& format, IVarnel::MixedDataCallback callback,
                                void* user);
  // Ends the mixing thread (after its end event); on the mixing thread itself
  // it only asks the thread to end.
  VARNEL_EXPORT int EndOutput();
  VARNEL_EXPORT void* CreateAudio(const WAVEFORMATEX& format);
  VARNEL_EXPORT int CloseAudio(void* handle);
  VARNEL_EXPORT int AddAudio(void* handle, const void* bytes, int byteCount);
  VARNEL_EXPORT int SetAudioVolume(void* handle, int gain);
  VARNEL_EXPORT void EnableRealtimeVolume(int on);
  VARNEL_EXPORT int RealtimeVolumeIsEnabled();
  VARNEL_EXPORT unsigned int GetRealtimeVolume(void* handle);
  VARNEL_EXPORT const WAVEFORMATEXTENSIBLE& GetOutputFormat();
  VARNEL_EXPORT void Pause(int pause);

 private:
  VARNEL_EXPORT void MixAudio(int* out, unsigned long frames);
  VARNEL_EXPORT unsigned int run() override;

  // Mixes and hands out every chunk due at `now` (ms since t0); under the lock.
  void MixDue(uint32_t now, uint64_t& emitted, uint32_t& timestamp, uint32_t chunk, int* buffer);
  // Mixes and hands out what the streams still hold, after the last tick.
  void Flush(uint32_t& timestamp, uint32_t chunk, int* buffer);
  int32_t IndexOf(void* handle) const;
  // Under the lock: hands out what MixAudio made last, each part with its
  // capture time.
  void HandOut(int* buffer, uint32_t frames, uint32_t timestamp);

  ResampleStream* m_output = nullptr;
  GRingArray<ResampleStream*> m_streams;
  WAVEFORMATEXTENSIBLE m_outputFormat{};
  WAVEFORMATEXTENSIBLE m_internalFormat{};
  IVarnel::MixedDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  std::atomic<int> m_stop{0};
  GLock m_lock;
  int m_pause = 0;
  bool m_flushing = false;  // under the lock: MixAudio takes the streams' rest
  std::atomic<int> m_meter{0};
  os::Event m_wake{true, false};
  uint32_t m_t0 = 0;  // tick count when output began  // set with the stop flag, so the tick wait ends early
};
