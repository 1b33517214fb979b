// waveIn devices of the card model: each open handle has a driver thread
// that fills the queued buffers in real time (a buffer of 100 ms comes back
// every 100 ms) with what the card's wave-in destination records.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "platform/winmm/cards_internal.h"

using Clock = std::chrono::steady_clock;

// Simulates recording in real time for each open waveIn handle. waveInOpen creates the handle and
// starts a thread in DriverLoop; waveInAddBuffer queues prepared headers, and once waveInStart has
// run, the loop takes the front one at its due time, has Render fill it and hands it back through
// Notify. The handle's mutex guards the queue and run state, its delivery lock keeps waveInReset
// apart from a running WIM_DATA, and the model's mutex covers card lookups and stream counts. A
// caller with buffers still queued must reset before waveInClose.
struct mm::HWAVEIN__ {
  std::shared_ptr<internal::Card> card;
  WAVEFORMATEX format{};
  WAVEINPROC proc = nullptr;
  DWORD_PTR instance = 0;

  std::mutex mutex;  // the queue and the run state
  std::condition_variable wake;
  std::deque<WAVEHDR*> queue;
  bool started = false;
  bool closing = false;
  uint64_t position = 0;        // frames recorded since the handle was opened
  uint64_t startPosition = 0;   // position at the last start
  Clock::time_point startTime;  // when the last start happened

  // Held while a WIM_DATA is delivered, so that a reset waits for it.
  std::recursive_mutex delivery;
  std::thread driver;
};

namespace mm {
namespace {

using internal::TheModel;

std::mutex g_handlesMutex;
std::set<HWAVEIN> g_handles;

// Looks the pointer up by value without dereferencing it, so a null or unknown handle is turned
// away before its members are touched.
bool IsOpen(HWAVEIN handle) {
  std::lock_guard lock(g_handlesMutex);
  return handle && g_handles.count(handle) != 0;
}

// The sizes must agree: 2 channels of 16 bits need a block of 4 bytes, and at 48000 Hz 192000
// bytes per second. This also keeps nBlockAlign above zero, which DriverLoop divides by.
bool IsSupportedFormat(const WAVEFORMATEX& f) {
  // The driver converts between rates and channel counts; it records integer PCM.
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= 8000 &&
         f.nSamplesPerSec <= 96000 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
         f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
}

void Notify(HWAVEIN handle, UINT message, DWORD_PTR param1) {
  if (handle->proc) handle->proc(handle, message, handle->instance, param1, 0);
}

// Fills `frames` frames from frame `position` on with the recorded signals.
void Render(HWAVEIN handle, uint64_t position, uint32_t frames, char* out) {
  // The signals are copied once under the model's lock, so a volume or mute change during
  // rendering is heard from the next buffer on.
  std::vector<internal::RecordedSignal> signals;
  {
    std::lock_guard lock(TheModel().mutex);
    signals = internal::RecordedSignals(*handle->card);
  }
  const WAVEFORMATEX& f = handle->format;
  const double rate = f.nSamplesPerSec;
  for (uint32_t i = 0; i < frames; ++i) {
    double sum = 0.0;
    // Time comes from the handle's running position, not the start of the buffer, so a tone keeps
    // its phase from one buffer to the next.
    const double t = double(position + i) / rate;
    for (const auto& s : signals)
      sum += s.gain * s.signal.amplitude * std::sin(2.0 * M_PI * s.signal.frequencyHz * t);
    // Sources add up and may pass full scale: two peaks of 0.75 and 0.5 give 1.25, which is cut to
    // 1.0 so that the conversion below can't overflow.
    sum = std::clamp(sum, -1.0, 1.0);
    for (WORD c = 0; c < f.nChannels; ++c) {
      // 16-bit samples are signed, from -32767 to 32767. 8-bit samples are unsigned around 128:
      // -1.0 gives 1, silence 128 and 1.0 gives 255.
      if (f.wBitsPerSample == 16) {
        const int16_t v = int16_t(std::lrint(sum * 32767.0));
        std::memcpy(out, &v, 2);
        out += 2;
      } else {
        *out++ = char(uint8_t(std::lrint(128.0 + sum * 127.0)));
      }
    }
  }
}

void DriverLoop(HWAVEIN handle) {
  std::unique_lock lock(handle->mutex);
  while (!handle->closing) {
    // The wait below ends after 20 ms at the latest, so a change of the card's removed flag is
    // seen without a notification.
    if (!handle->started || handle->queue.empty() || handle->card->removed.load()) {
      // A removed card returns nothing more; its buffers wait for a reset.
      handle->wake.wait_for(lock, std::chrono::milliseconds(20));
      continue;
    }
    WAVEHDR* header = handle->queue.front();
    // Bytes beyond the last whole frame stay unused; a buffer shorter than one frame comes back
    // with 0 bytes recorded.
    const uint32_t frames = header->dwBufferLength / handle->format.nBlockAlign;
    // Due times count from the last start, so delays don't add up. At 44100 Hz, buffers of 4410
    // frames are due 100 ms, 200 ms and 300 ms after it.
    const uint64_t recorded = handle->position - handle->startPosition + frames;
    const auto due =
        handle->startTime + std::chrono::microseconds(recorded * 1000000u / handle->format.nSamplesPerSec);
    const auto now = Clock::now();
    if (now < due) {
      handle->wake.wait_until(lock, due);
      continue;
    }
    if (now - due > std::chrono::seconds(1)) {
      // Overrun (no buffer for a long while): what was not recorded is lost.
      handle->startPosition = handle->position;
      handle->startTime = now;
      continue;
    }
    // Deliver under the delivery lock, taken before the queue lock as a reset takes them.
    lock.unlock();
    std::lock_guard deliver(handle->delivery);
    lock.lock();
    // With the queue unlocked for a moment, a stop, reset or close may have come in between, so
    // the state is checked again before the header is used.
    if (handle->closing || !handle->started || handle->queue.empty() || handle->queue.front() != header)
      continue;
    handle->queue.pop_front();
    const uint64_t position = handle->position;
    handle->position += frames;
    lock.unlock();
    // Rendering runs without the queue lock. The header has left the queue but keeps WHDR_INQUEUE,
    // so it can't be added again or unprepared while it is being filled.
    if (frames > 0) Render(handle, position, frames, header->lpData);
    lock.lock();
    header->dwBytesRecorded = frames * handle->format.nBlockAlign;
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    lock.unlock();
    // The flags are final and the queue lock is free by now, so the callback can add this same
    // header again. The loop doesn't touch the header afterwards.
    Notify(handle, WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
    lock.lock();
  }
}

}  // namespace

UINT waveInGetNumDevs() {
  std::lock_guard lock(TheModel().mutex);
  return internal::WaveInCount();
}

MMRESULT waveInGetDevCapsW(UINT_PTR deviceId, WAVEINCAPSW* caps, UINT capsBytes) {
  if (!caps || capsBytes == 0) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(TheModel().mutex);
  if (internal::WaveInCount() == 0) return MMSYSERR_NODRIVER;
  auto card = internal::WaveInCard(UINT(deviceId));
  if (!card) return MMSYSERR_BADDEVICEID;
  WAVEINCAPSW full{};
  full.wMid = card->spec.mid;
  full.wPid = card->spec.pid;
  full.vDriverVersion = card->spec.driverVersion;
  // A longer name is cut; the zeroed structure supplies the terminator.
  const size_t n = std::min<size_t>(card->spec.name.size(), MAXPNAMELEN - 1);
  std::memcpy(full.szPname, card->spec.name.data(), n * sizeof(char16_t));
  full.dwFormats = card->spec.formats;
  full.wChannels = card->spec.channels;
  // A caller with a smaller structure gets just the leading bytes that fit.
  std::memcpy(caps, &full, std::min<size_t>(capsBytes, sizeof(full)));
  return MMSYSERR_NOERROR;
}

MMRESULT waveInOpen(HWAVEIN* out, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
  if (!format) return MMSYSERR_INVALPARAM;
  const DWORD callbackType = flags & CALLBACK_TYPEMASK;
  if (callbackType != CALLBACK_FUNCTION && callbackType != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  std::shared_ptr<internal::Card> card;
  {
    std::lock_guard lock(TheModel().mutex);
    if (internal::WaveInCount() == 0) return MMSYSERR_NODRIVER;
    card = internal::WaveInCard(deviceId);
    if (!card) return MMSYSERR_BADDEVICEID;
    if (card->faults & SimCardOpenFails) return MMSYSERR_ALLOCATED;
    if (!IsSupportedFormat(*format)) return WAVERR_BADFORMAT;
    // A query ends before the check of out, so out may be null, and no stream is counted.
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (!out) return MMSYSERR_INVALPARAM;
    // Counted under the same lock as the lookup; waveInClose takes openStreams back down, while
    // streamsOpened keeps growing.
    ++card->openStreams;
    ++card->streamsOpened;
  }
  auto* handle = new HWAVEIN__();
  handle->card = std::move(card);
  handle->format = *format;
  handle->format.cbSize = 0;
  handle->proc = callbackType == CALLBACK_FUNCTION ? reinterpret_cast<WAVEINPROC>(callback) : nullptr;
  handle->instance = instance;
  {
    std::lock_guard lock(g_handlesMutex);
    // Registered before the thread starts and WIM_OPEN is sent, so a callback can already use the
    // handle.
    g_handles.insert(handle);
  }
  handle->driver = std::thread(DriverLoop, handle);
  *out = handle;
  Notify(handle, WIM_OPEN, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT headerBytes) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  if (!header || headerBytes < sizeof(WAVEHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(handle->mutex);
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT headerBytes) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  if (!header || headerBytes < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(handle->mutex);
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT headerBytes) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  if (!header || headerBytes < sizeof(WAVEHDR) || header->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(handle->mutex);
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  header->dwBytesRecorded = 0;
  handle->queue.push_back(header);
  handle->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN handle) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  std::lock_guard lock(handle->mutex);
  // Starting a running stream changes nothing; restarting the clock would push back the due time
  // of the waiting buffer.
  if (!handle->started) {
    handle->started = true;
    handle->startPosition = handle->position;
    handle->startTime = Clock::now();
    handle->wake.notify_all();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  std::lock_guard lock(handle->mutex);
  // Queued buffers stay queued, and the next start times the front one afresh.
  handle->started = false;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN handle) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  // Waits for a WIM_DATA in progress on the driver thread. The lock is recursive so that the
  // callback itself can reset.
  std::lock_guard deliver(handle->delivery);
  std::deque<WAVEHDR*> returned;
  {
    std::lock_guard lock(handle->mutex);
    handle->started = false;
    returned.swap(handle->queue);
    for (WAVEHDR* header : returned) header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  }
  // Sent after the queue lock is released, since a callback may call waveInAddBuffer. These
  // headers still report the 0 bytes set when they were queued.
  for (WAVEHDR* header : returned) Notify(handle, WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
  return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN handle) {
  if (!IsOpen(handle)) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard lock(handle->mutex);
    if (!handle->queue.empty()) return WAVERR_STILLPLAYING;
    // A callback on the driver thread can't close the handle, as the thread would have to join
    // itself.
    if (handle->driver.get_id() == std::this_thread::get_id()) return MMSYSERR_ERROR;
    handle->closing = true;
    handle->wake.notify_all();
  }
  // Joined without the queue lock, which the loop needs to see closing; a callback still running
  // is waited for, so WIM_CLOSE comes last.
  handle->driver.join();
  {
    std::lock_guard lock(g_handlesMutex);
    g_handles.erase(handle);
  }
  {
    std::lock_guard lock(TheModel().mutex);
    --handle->card->openStreams;
  }
  Notify(handle, WIM_CLOSE, 0);
  delete handle;
  return MMSYSERR_NOERROR;
}

}  // namespace mm
