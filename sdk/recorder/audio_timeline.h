// The run's sound against its pictures, alike for the SDK and the older
// editions. The front hands its mix with the capture time of each chunk;
// the first sample pushed to the encoder is the one taken as the first
// picture was (less the codec's priming), and every later one keeps its
// place: sound that never came is silence, sound placed twice goes. Sound
// before the first picture is held until it is known. At a stop the sound
// ends where the picture does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/os/wintypes.h"

class IFerrox;

class AudioTimeline {
 public:
  explicit AudioTimeline(IFerrox* encoder) : m_encoder(encoder) {}

  // A new run in the front's output format (null: no sound).
  void Reset(const WAVEFORMATEX* format);
  // The capture time of the first picture, and that of the file's time 0
  // (where the pictures' own times count from). Only the first call counts.
  void StartAt(int64_t firstPictureUs, int64_t zeroUs);
  bool Started() const { return m_firstPictureUs.load() != 0; }
  int64_t FirstPictureUs() const { return m_firstPictureUs.load(); }

  // From the front's mixing thread: the capture time of the next chunk, and
  // the chunk.
  void OnCaptureTime(int64_t us);
  void OnData(uint32_t frames, const void* pcm);
  // A mixed event of the front (`b` and `data` as it gives them); true when
  // it was one of those two.
  bool OnMixed(int event, unsigned long b, const void* data);

  // Stopping, once no picture comes: nothing placed after this capture time.
  void EndAt(int64_t endUs);
  // After the front has handed on the rest: silence fills what never came.
  void FillToEnd();

 private:
  void PlaceChunk(int64_t captureUs, uint32_t frames, const uint8_t* pcm);
  void Push(uint32_t frames, const uint8_t* pcm);
  void PushSilence(int64_t us);

  IFerrox* m_encoder;
  std::mutex m_lock;
  std::atomic<int64_t> m_firstPictureUs{0};
  int64_t m_zeroUs = 0;
  bool m_started = false;  // sound is pushed
  // Once started: the capture time of the first sample pushed, and the
  // samples pushed since.
  int64_t m_startUs = 0;
  int64_t m_pushed = 0;
  int64_t m_stampUs = 0;  // the capture time announced for the next chunk
  int64_t m_nextUs = 0;   // the capture time that follows the last chunk
  std::atomic<int64_t> m_endUs{0};
  uint32_t m_rate = 0;
  uint32_t m_blockAlign = 0;
  struct Held {
    int64_t captureUs;
    std::vector<uint8_t> bytes;
  };
  std::vector<Held> m_held;
  std::vector<uint8_t> m_silence;
};
