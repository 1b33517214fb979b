// The recorder behind the spx calls: one process-wide state, one capture
// thread per recording. The thread drains the option's streams every few
// milliseconds, converts them into the set format and hands out a buffer
// whenever every live source has one ready. The recording keeps to the
// time since its start: a source counts as silence until its first data
// arrives (a sound server's latency becomes silence at the start, not a
// shorter file) and again after a long silence of its own (the loopback of
// a device that plays nothing); with no live source the wall clock paces
// the buffers, and sources never run the recording ahead of it. When the
// thread itself wakes late (a slow callback, a loaded machine) it hands out
// what the streams captured meanwhile, with silence where a stream lost
// frames, so the recording still lasts from its start to its end.
#include "platform/sopra/sopra.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/coreaudio/device_model.h"
#include "platform/coreaudio/sim_model.h"
#include "platform/os/codepage.h"
#include "platform/sopra/pcm_convert.h"
#include "platform/sopra/sopra_settings.h"

namespace sopra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollPeriod = std::chrono::milliseconds(5);
// A source silent this long is no longer waited for; late data from a busy
// machine or sound server comes well within it.
constexpr auto kStallTime = std::chrono::milliseconds(500);
// A source running ahead of the clock loses its oldest frames beyond this
// many buffers, or kMaxBacklog if longer: a source that hands out two
// seconds at a time (PulseAudio's sine source) is that far ahead as each
// block comes, and trimmed to four buffers it lost half its sound.
constexpr uint32_t kMaxBacklogBuffers = 4;
constexpr auto kMaxBacklog = std::chrono::milliseconds(3000);
// A wake-up this much later than the poll period means the thread was held up.
constexpr auto kLateWake = std::chrono::milliseconds(50);
constexpr int32_t kMinBufferMs = 10;
constexpr int32_t kMaxBufferMs = 10000;

struct Format {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t BlockAlign() const { return channels * (bits / 8u); }
};

struct SourcePlan {
  std::u16string id;
  bool loopback = false;
};

struct Source {
  std::unique_ptr<ca::ModelStream> stream;
  SourceConverter converter;
  std::vector<float> fifo;  // interleaved frames of the set format
  bool failed = false;
  Clock::time_point lastData{};
};

bool ValidFormat(const Format& f) {
  return (f.channels == 1 || f.channels == 2) && (f.bits == 8 || f.bits == 16) && f.rate >= 8000 &&
         f.rate <= 192000;
}

// The endpoints an option records from; false when one of them is missing
// or its mix format cannot be converted.
bool PlanSources(ca::DeviceModel& model, int32_t option, std::vector<SourcePlan>& out) {
  out.clear();
  if (option < 1 || option > 3) return false;
  const bool wantLoopback = option == 1 || option == 3;
  const bool wantCapture = option == 2 || option == 3;
  for (int which = 0; which < 2; ++which) {
    const bool loopback = which == 0;
    if ((loopback && !wantLoopback) || (!loopback && !wantCapture)) continue;
    SourcePlan plan;
    plan.loopback = loopback;
    WAVEFORMATEXTENSIBLE mix{};
    if (ca::FAILED(model.DefaultEndpoint(loopback ? ca::eRender : ca::eCapture, ca::eConsole, plan.id)) ||
        ca::FAILED(model.GetMixFormat(plan.id, mix)) ||
        ca::FAILED(model.CanActivate(plan.id, ca::IID_IAudioClient)) || !ReadableFormat(mix.Format))
      return false;
    out.push_back(plan);
  }
  return true;
}

class Recorder {
 public:
  int32_t InitSetting(const char16_t* path) {
    if (!path) return 0;
    const std::string file = os::Utf16ToUtf8(path);
    SopraSettings settings;
    const bool read = ReadSopraSettings(file, settings);
    std::lock_guard lock(m_settingsMutex);
    m_option = read ? settings.option : -1;
    m_settingsPath = file;
    return read ? 1 : 0;
  }

  int32_t UnInit() {
    std::lock_guard lock(m_settingsMutex);
    m_option = -1;
    m_settingsPath.clear();
    m_format = Format();
    return 1;
  }

  int32_t SetOption(int32_t option) {
    if (option < 1 || option > 3) return 0;
    std::lock_guard lock(m_settingsMutex);
    m_option = option;
    return 1;
  }

  // To the file spxInitSetting read; when that cannot be written the option
  // still holds for this session.
  int32_t SaveSetting() {
    std::string path;
    SopraSettings settings;
    {
      std::lock_guard lock(m_settingsMutex);
      path = m_settingsPath;
      settings.option = m_option;
    }
    if (path.empty()) return 0;
    return WriteSopraSettings(path, settings) ? 1 : 0;
  }

  int32_t GetOption() {
    std::lock_guard lock(m_settingsMutex);
    return m_option;
  }

  int32_t SetFormat(uint16_t channels, int32_t rate, int32_t bits) {
    Format format{channels, uint32_t(std::max(rate, 0)), uint16_t(std::clamp(bits, 0, 64))};
    if (!ValidFormat(format) || bits != format.bits) return 0;
    std::vector<SourcePlan> plan;
    if (!PlanSources(*ca::CurrentDeviceModel(), GetOption(), plan)) return 0;
    std::lock_guard lock(m_settingsMutex);
    m_format = format;
    return 1;
  }

  int32_t BeginRecord(int32_t bufferMs, SpxRecordCallback callback, intptr_t user) {
    if (OnCaptureThread()) return 0;  // a recording runs, and joining here would wait on itself
    if (!callback || bufferMs < kMinBufferMs || bufferMs > kMaxBufferMs) return 0;
    std::lock_guard recordLock(m_recordMutex);
    if (m_thread.joinable()) {
      if (!m_stop) return 0;
      m_thread.join();  // it was ended from its own callback
    }
    Format format;
    int32_t option;
    {
      std::lock_guard lock(m_settingsMutex);
      format = m_format;
      option = m_option;
    }
    if (!ValidFormat(format)) return 0;
    std::shared_ptr<ca::DeviceModel> model = ca::CurrentDeviceModel();
    std::vector<SourcePlan> plan;
    if (!PlanSources(*model, option, plan)) return 0;

    auto sources = std::make_unique<std::vector<Source>>(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      if (!OpenSource(*model, plan[i], format, (*sources)[i])) return 0;
    }
    for (Source& source : *sources) {
      if (ca::FAILED(source.stream->Start())) return 0;
    }
    m_stop = false;
    const uint32_t bufferFrames = std::max<uint32_t>(uint32_t(uint64_t(format.rate) * uint32_t(bufferMs) / 1000u), 1);
    m_thread = std::thread([this, sources = std::move(sources), format, bufferFrames, bufferMs, callback,
                            user]() mutable {
      // Known before the first callback, which may end the recording.
      m_captureThread = std::this_thread::get_id();
      pthread_setname_np(pthread_self(), "sopra-capture");
      Run(*sources, format, bufferFrames, std::chrono::milliseconds(bufferMs), callback, user);
      for (Source& source : *sources) source.stream->Stop();
      sources.reset();  // streams close on the thread that used them
      m_captureThread = std::thread::id();
    });
    return 1;
  }

  int32_t EndRecord() {
    if (OnCaptureThread()) {
      // From a callback: no callback follows the one running; the thread is
      // joined by the next call from elsewhere.
      const bool wasRunning = !m_stop.exchange(true);
      return wasRunning ? 1 : 0;
    }
    std::lock_guard recordLock(m_recordMutex);
    if (!m_thread.joinable()) return 0;
    const bool wasRunning = !m_stop.exchange(true);
    m_wake.notify_all();
    m_thread.join();
    return wasRunning ? 1 : 0;
  }

 private:
  bool OnCaptureThread() const { return m_captureThread.load() == std::this_thread::get_id(); }

  static bool OpenSource(ca::DeviceModel& model, const SourcePlan& plan, const Format& format, Source& out) {
    // Asked first in the set rate and channels (the sound server converts);
    // models that take only their mix format get that, and we convert.
    const WAVEFORMATEXTENSIBLE direct = ca::MakeFloatFormat(format.rate, format.channels);
    std::unique_ptr<ca::ModelStream> stream;
    if (ca::SUCCEEDED(model.OpenStream(plan.id, plan.loopback, direct.Format, stream))) {
      if (!out.converter.Init(direct.Format, format.rate, format.channels)) return false;
    } else {
      WAVEFORMATEXTENSIBLE mix{};
      if (ca::FAILED(model.GetMixFormat(plan.id, mix)) || !out.converter.Init(mix.Format, format.rate, format.channels) ||
          ca::FAILED(model.OpenStream(plan.id, plan.loopback, mix.Format, stream)))
        return false;
    }
    out.stream = std::move(stream);
    return true;
  }

  // Reads every packet ready; a stream that fails stays silent from then on.
  // dueSamples: what the clock has made due and the recording has not handed
  // out yet. A stream that lost frames (its buffer overran while this thread
  // was held up) gets silence where they were, so what follows lands where
  // the clock is; the fifo keeps at most what is due and maxAheadSamples more.
  static void Drain(Source& source, size_t dueSamples, size_t maxAheadSamples) {
    if (source.failed) return;
    size_t gapAt = SIZE_MAX;
    for (;;) {
      ca::UINT32 frames = 0;
      if (ca::FAILED(source.stream->NextPacketFrames(&frames))) {
        source.failed = true;
        return;
      }
      if (frames == 0) break;
      ca::ModelPacket packet;
      const ca::HRESULT hr = source.stream->GetPacket(packet);
      if (hr == ca::AUDCLNT_S_BUFFER_EMPTY) break;
      if (ca::FAILED(hr)) {
        source.failed = true;
        return;
      }
      if (packet.flags & ca::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) gapAt = source.fifo.size();
      source.converter.Push(packet.data, packet.frames, (packet.flags & ca::AUDCLNT_BUFFERFLAGS_SILENT) != 0,
                            source.fifo);
      source.stream->ReleasePacket(packet.frames);
      if (packet.frames > 0) source.lastData = Clock::now();
    }
    if (gapAt != SIZE_MAX && source.fifo.size() < dueSamples)
      source.fifo.insert(source.fifo.begin() + ptrdiff_t(gapAt), dueSamples - source.fifo.size(), 0.0f);
    const size_t limit = dueSamples + maxAheadSamples;
    if (source.fifo.size() > limit) source.fifo.erase(source.fifo.begin(), source.fifo.end() - limit);
  }

  void Run(std::vector<Source>& sources, const Format& format, uint32_t bufferFrames,
           std::chrono::milliseconds bufferLength, SpxRecordCallback callback, intptr_t user) {
    const size_t bufferSamples = size_t(bufferFrames) * format.channels;
    std::vector<float> mix(bufferSamples);
    std::vector<uint8_t> pcm(size_t(bufferFrames) * format.BlockAlign());
    const Clock::time_point start = Clock::now();
    for (Source& source : sources) source.lastData = Clock::time_point::min();
    uint64_t delivered = 0;
    auto live = [](const Source& source, Clock::time_point now) {
      return !source.failed && source.lastData != Clock::time_point::min() && now - source.lastData <= kStallTime;
    };
    // Samples the clock has made due by `at` that have not been handed out.
    auto dueSamples = [&](Clock::time_point at) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
      const int64_t frames = us * int64_t(format.rate) / 1000000 - int64_t(delivered) * bufferFrames;
      return size_t(std::max<int64_t>(frames, 0)) * format.channels;
    };
    const size_t aheadSamples =
        std::max<size_t>(size_t(bufferFrames) * kMaxBacklogBuffers, size_t(format.rate) * kMaxBacklog.count() / 1000) *
        format.channels;
    Clock::time_point lastPoll = start;
    bool heldUp = false;
    while (!m_stop) {
      if (!heldUp) {
        std::unique_lock lock(m_wakeMutex);
        m_wake.wait_for(lock, kPollPeriod, [this] { return m_stop.load(); });
        if (m_stop) return;
      }
      // This thread was held up (a slow callback, a loaded machine): that
      // time is not the sources' silence, and what they captured meanwhile
      // is waiting in their streams, to be read before more is handed out.
      const Clock::time_point woke = Clock::now();
      const auto late = woke - lastPoll - (heldUp ? Clock::duration::zero() : Clock::duration(kPollPeriod));
      lastPoll = woke;
      heldUp = false;
      if (late > kLateWake) {
        for (Source& source : sources)
          if (source.lastData != Clock::time_point::min()) source.lastData += late;
      }
      for (Source& source : sources) {
        const Clock::time_point before = Clock::now();
        const bool wasLive = live(source, before);
        Drain(source, dueSamples(before), aheadSamples);
        if (wasLive || !live(source, Clock::now())) continue;
        // Back (or here at last): silence up to now in the buffer under way,
        // so the source's sound lands where the clock is, not earlier.
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            before - (start + bufferLength * int64_t(delivered)));
        const size_t elapsedSamples =
            size_t(std::clamp<int64_t>(elapsed.count() * format.rate / 1000000, 0, bufferFrames)) * format.channels;
        if (source.fifo.size() < elapsedSamples)
          source.fifo.insert(source.fifo.begin(), elapsedSamples - source.fifo.size(), 0.0f);
      }
      for (;;) {
        const Clock::time_point now = Clock::now();
        bool anyLive = false, liveReady = true;
        for (const Source& source : sources) {
          if (!live(source, now)) continue;
          anyLive = true;
          if (source.fifo.size() < bufferSamples) liveReady = false;
        }
        const Clock::time_point bufferStart = start + bufferLength * int64_t(delivered);
        const bool ready = anyLive ? liveReady && now >= bufferStart + bufferLength / 2
                                   : now >= bufferStart + bufferLength;
        if (!ready) break;
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (Source& source : sources) {
          const size_t take = std::min(source.fifo.size(), bufferSamples);
          for (size_t i = 0; i < take; ++i) mix[i] += source.fifo[i];
          source.fifo.erase(source.fifo.begin(), source.fifo.begin() + ptrdiff_t(take));
        }
        ToPcm(mix.data(), bufferSamples, format.bits, pcm.data());
        ++delivered;
        const Clock::time_point called = Clock::now();
        callback(0, 0, 0, pcm.data(), uint32_t(pcm.size()), user);
        if (m_stop) return;
        if (Clock::now() - called > kLateWake) {
          heldUp = true;
          break;
        }
      }
    }
  }

  std::mutex m_settingsMutex;
  int32_t m_option = -1;
  std::string m_settingsPath;
  Format m_format;

  std::mutex m_recordMutex;  // Begin and End, held while joining
  std::thread m_thread;
  std::atomic<std::thread::id> m_captureThread{};
  std::atomic<bool> m_stop{true};
  std::mutex m_wakeMutex;
  std::condition_variable m_wake;
};

Recorder& TheRecorder() {
  // Never destroyed: a recording still running at exit keeps its state.
  static Recorder* recorder = new Recorder();
  return *recorder;
}

}  // namespace

}  // namespace sopra

namespace {

// No exception leaves the library (a thread or a buffer that cannot be had).
template <typename Call>
int32_t Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

int32_t spxInitSetting(const char16_t* path) {
  return Guarded([&] { return sopra::TheRecorder().InitSetting(path); });
}
int32_t spxGetOption() { return sopra::TheRecorder().GetOption(); }
int32_t spxSetFormat(uint16_t channels, int32_t samplesPerSec, int32_t bitsPerSample) {
  return Guarded([&] { return sopra::TheRecorder().SetFormat(channels, samplesPerSec, bitsPerSample); });
}
int32_t spxBeginRecord(int32_t bufferMs, SpxRecordCallback callback, intptr_t user) {
  return Guarded([&] { return sopra::TheRecorder().BeginRecord(bufferMs, callback, user); });
}
int32_t spxEndRecord() { return Guarded([] { return sopra::TheRecorder().EndRecord(); }); }

int32_t spxUnInit() { return sopra::TheRecorder().UnInit(); }

int32_t spxGetDevCount(int32_t* renderCount, int32_t* captureCount) {
  if (!renderCount || !captureCount) return 0;
  return Guarded([&] {
    *renderCount = 0;
    *captureCount = 0;
    std::shared_ptr<ca::DeviceModel> model = ca::CurrentDeviceModel();
    std::vector<ca::EndpointInfo> render, capture;
    if (!model || ca::FAILED(model->ListEndpoints(ca::eRender, ca::DEVICE_STATE_ACTIVE, render)) ||
        ca::FAILED(model->ListEndpoints(ca::eCapture, ca::DEVICE_STATE_ACTIVE, capture)))
      return 0;
    *renderCount = int32_t(render.size());
    *captureCount = int32_t(capture.size());
    return 1;
  });
}

int32_t spxSetOption(int32_t option) { return sopra::TheRecorder().SetOption(option); }

int32_t spxSaveSetting() { return Guarded([] { return sopra::TheRecorder().SaveSetting(); }); }

}  // extern "C"
