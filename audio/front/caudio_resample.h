// CAudioResample: the mixer. Takes any number of live capture streams, each
// in its own format, and hands one chunk in the output format to a callback
// for each 200 ms of its own timeline: per-stream gains, sum, limiter,
// conversion. The timeline is the monotonic clock from when output began;
// each stream's sound stands on it at its capture time (MixStream). A
// chunk goes out once every stream has delivered to its end, or once that
// stream's wait has passed since its end (kMaxWaitMs, longer for a stream
// whose sound comes in blocks, at most MixStream::kLongestWaitUs): a stream
// that is late, held up or gone is silence there, and what it brings later
// is dropped, so the output is never more than that behind the capture.
// Its thread is the mixing thread. Exported member by member.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/front/mix_stream.h"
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

  // The wait for a late stream before its chunk goes out without it, for a
  // stream that delivers as it captures.
  static constexpr uint32_t kMaxWaitMs = uint32_t(MixStream::kLeastWaitUs / 1000);
  // The capture time of the timeline's first frame (microseconds of the
  // monotonic clock); valid from BeginOutput on.
  int64_t OriginUs() const { return m_originUs; }
  // The mixer's present: the capture clock (os::MonotonicUs), on which the
  // captures stamp their sound too.
  int64_t NowUs() const;
  // Streams still to come (made by the caller after BeginOutput): until
  // they are there, or the wait has passed, chunks wait for them.
  void ExpectStreams(int count) { m_expected.store(count); }
  // As EndOutput, with the output ending at this capture time: what the
  // streams bring up to it goes out (waiting for it as for any chunk), and
  // nothing after it. Called while the captures still run.
  int EndOutputAt(int64_t stopUs);
  // As AddAudio, for a packet that carries its capture time.
  int AddPacket(void* handle, const IVarnel::SCapPacket& packet);
  // The stream behind a handle made by CreateAudio.
  static MixStream* StreamOf(void* handle) { return static_cast<MixStream*>(handle); }

 private:
  VARNEL_EXPORT void MixAudio(int* out, unsigned long frames);
  VARNEL_EXPORT unsigned int run() override;

  // Under the lock: whether every stream has delivered to timeline frame
  // `end` or has been waited for long enough, the streams still expected
  // among them.
  bool AllDelivered(int64_t end) const;
  // Mixes and hands out every chunk that is due; under the lock. Returns
  // how long (ms) the thread may sleep before it looks again.
  uint32_t MixDue(uint32_t chunk, int* buffer);
  // Whether every stream that brought sound has brought it up to the stop,
  // or has been waited for long enough since `askedMs` (real ms).
  bool DeliveredToStop(uint64_t askedMs);
  // Mixes and hands out what lies before the stop, after the last tick.
  void Flush(uint32_t chunk, int* buffer);
  int32_t IndexOf(void* handle) const;
  // Under the lock: hands out what MixAudio made last, with its capture time.
  void HandOut(int* buffer, uint32_t frames, int64_t at);
  // Under the lock: the sound the streams dropped as late or too early.
  void ReportDropped();

  ResampleStream* m_output = nullptr;
  GRingArray<MixStream*> m_streams;
  WAVEFORMATEXTENSIBLE m_outputFormat{};
  WAVEFORMATEXTENSIBLE m_internalFormat{};
  IVarnel::MixedDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  std::atomic<int> m_stop{0};
  GLock m_lock;
  int m_pause = 0;
  std::atomic<int> m_meter{0};
  os::Event m_wake{true, false};  // set with the stop flag, so the tick wait ends early
  int64_t m_originUs = 0;
  int64_t m_read = 0;  // under the lock: the next timeline frame to go out
  std::atomic<int64_t> m_stopUs{0};
  std::atomic<int> m_expected{0};
  std::unique_ptr<float[]> m_take;  // one chunk of one stream, in the internal format
};
