// The run's sound on the file's timeline, alike for the SDK and the older
// editions. The front hands its mix in chunks, each with the capture time
// of its first frame; where each device's sound stands in the mix is the
// mixer's to decide. The timeline only decides where the file's sound
// starts and ends, and stamps each chunk with its place in the file; the
// encoder puts it there.
// - The start: the first picture, when it comes within kLateUs of the
//   recording's start; later or never, the recording's start, and the
//   pictures stand after it. Sound before the start is held until it is
//   known.
// - The end: at a stop the sound waits until the last picture is known, and
//   ends with it (with the stop when no picture came).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/os/wintypes.h"

class IFerrox;

class AudioTimeline {
 public:
  // A first picture taken this long after the recording's start is late.
  static constexpr int64_t kLateUs = 100000;

  explicit AudioTimeline(IFerrox* encoder) : m_encoder(encoder) {}

  // A new run in the front's output format (null: no sound).
  void Reset(const WAVEFORMATEX* format);
  // The recording takes pictures from this capture time on.
  void Open(int64_t startUs);
  // The first picture, taken at pictureUs, and the capture time its own
  // timeline counts from (for a picture stamped by when it was taken, the
  // same): the capture time that is the file's 0, the same for every call
  // of the run. That is the picture's, unless the picture came late (or the
  // sound had to start without it): then the recording's start.
  int64_t StartAt(int64_t pictureUs, int64_t pictureZeroUs);

  // From the front's mixing thread: the capture time of the next chunk, and
  // the chunk.
  void OnCaptureTime(int64_t us);
  void OnData(uint32_t frames, const void* pcm);
  // A mixed event of the front (`b` and `data` as it gives them); true when
  // it was one of those two.
  bool OnMixed(int event, unsigned long b, const void* data);

  // A stop was asked for: the sound from here on waits until its end is
  // known.
  void Stopping();
  // Nothing placed at or after this capture time.
  void EndAt(int64_t endUs);
  // After the front has handed on the rest: what waited goes up to the
  // end, and silence fills what never came.
  void FillToEnd();

 private:
  struct Held {
    int64_t captureUs;
    std::vector<uint8_t> bytes;
  };
  // Under m_lock.
  void Start(int64_t zeroUs, int64_t soundFromUs);
  void Place(int64_t captureUs, uint32_t frames, const uint8_t* pcm);
  void PlaceHeld();
  // `frames` frames of silence, in a buffer kept for it.
  const uint8_t* Silence(int64_t frames);

  IFerrox* m_encoder;
  std::mutex m_lock;
  uint32_t m_rate = 0;
  uint32_t m_blockAlign = 0;
  int64_t m_openUs = 0;
  bool m_started = false;
  int64_t m_zeroUs = 0;       // the file's 0
  int64_t m_soundFromUs = 0;  // the first sound the file holds
  int64_t m_stampUs = 0;      // the capture time announced for the next chunk
  int64_t m_chunkEndUs = 0;   // the capture time that follows the last chunk
  int64_t m_placedEndUs = 0;  // the capture time that follows the sound pushed
  // Sound waits for its end. Set without the lock: a stop may be asked
  // from inside a push (an output that failed).
  std::atomic<bool> m_stopping{false};
  std::atomic<int64_t> m_endUs{0};
  std::vector<Held> m_held;
  std::vector<uint8_t> m_silence;
};
