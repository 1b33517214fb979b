// Shared helpers of the audio tests: simulated devices and a recorder of
// raw or mixed callback events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ivarnel.h"
#include "platform/coreaudio/sim_model.h"

namespace audiotest {

inline ca::SimDeviceSpec Device(ca::EDataFlow flow, const std::u16string& id,
                                const std::u16string& name, uint32_t formFactor,
                                double toneHz = 440.0) {
  ca::SimDeviceSpec spec;
  spec.id = id;
  spec.flow = flow;
  spec.friendlyName = name;
  spec.description = name;
  spec.interfaceName = u"Sim Audio";
  spec.formFactor = formFactor;
  spec.source.kind = ca::SimSource::Tone;
  spec.source.frequencyHz = toneHz;
  return spec;
}

// Polls a condition until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Event {
  int type;
  int event;
  unsigned long a, b, c;
  std::vector<uint8_t> data;
};

// Records every callback; safe to read under its lock.
struct Recorder {
  std::mutex mutex;
  std::vector<Event> events;

  static void Raw(IVarnel::ECapDevType type, IVarnel::ERecCallBackType event,
                  unsigned long bytes, const void* data, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Event e{type, event, bytes, 0, 0, {}};
    if (data && bytes && event != IVarnel::RecDeviceChanged) {
      const auto* p = static_cast<const uint8_t*>(data);
      e.data.assign(p, p + (event == IVarnel::RecData ? std::min<unsigned long>(bytes, 64) : bytes));
    }
    std::lock_guard lock(self->mutex);
    self->events.push_back(std::move(e));
  }

  static void Mixed(IVarnel::ECapDevType type, IVarnel::ERecCallBackType event, unsigned long a,
                    unsigned long b, unsigned long c, const void* data, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Event e{type, event, a, b, c, {}};
    if (event == IVarnel::RecBegin && data) {
      const auto* p = static_cast<const uint8_t*>(data);
      e.data.assign(p, p + c);
    }
    std::lock_guard lock(self->mutex);
    self->events.push_back(std::move(e));
  }

  int Count(int type, int event) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const Event& e : events) n += e.type == type && e.event == event;
    return n;
  }
  unsigned long Bytes(int type) {
    std::lock_guard lock(mutex);
    unsigned long n = 0;
    for (const Event& e : events) n += (e.type == type && e.event == IVarnel::RecData) ? e.a : 0;
    return n;
  }
  std::vector<Event> Of(int type, int event) {
    std::lock_guard lock(mutex);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.type == type && e.event == event) out.push_back(e);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

}  // namespace audiotest
