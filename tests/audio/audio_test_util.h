// Shared helpers of the audio tests: simulated devices and a recorder of
// raw or mixed callback events.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ivarnel.h"
#include "platform/coreaudio/sim_model.h"
#include "tests/fixtures/base/poll.h"

namespace audiotest {

// Loads a back end from the build's bin folder and takes its one instance;
// a second call must hand back the same object.
inline void LoadBackEnd(const char* library, void** module, IVarnel** backEnd) {
  const std::string path = std::string(std::getenv("CASTDESK_BIN_DIR")) + "/" + library;
  *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(*module, nullptr) << dlerror();
  auto instance = reinterpret_cast<IVarnel* (*)()>(dlsym(*module, "VarnelInstance"));
  ASSERT_NE(instance, nullptr);
  *backEnd = instance();
  ASSERT_EQ(instance(), *backEnd);
}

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

// Amplitude of one frequency in [from, from + count) of mono samples.
inline double Goertzel(const std::vector<float>& x, size_t from, size_t count, double hz,
                       double rate = 44100.0) {
  const double w = 2.0 * M_PI * hz / rate;
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + count && i < x.size(); ++i) {
    const double s = x[i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// The median level of a tone over 100 ms windows of [from, from + count), so
// that a short gap of the mix does not move it.
inline double ToneLevel(const std::vector<float>& x, size_t from, size_t count, double hz,
                        double rate = 44100.0) {
  const size_t window = size_t(rate / 10);
  std::vector<double> levels;
  for (size_t at = from; at + window <= from + count && at + window <= x.size(); at += window)
    levels.push_back(Goertzel(x, at, window, hz, rate));
  if (levels.empty()) return 0.0;
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() / 2];
}

// Polls a condition until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
  return castdesk::test::PollUntil(done, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(5));
}

struct Event {
  int type;
  int event;
  unsigned long a, b, c;
  std::vector<uint8_t> data;
  int64_t captureUs = 0;  // a raw packet's
};

// A raw or mixed event that carries sound.
inline bool IsData(const Event& e) { return e.event == IVarnel::RecData || e.event == IVarnel::RecPacket; }

// Records every callback; safe to read under its lock.
struct Recorder {
  std::mutex mutex;
  std::vector<Event> events;

  static void Raw(IVarnel::ECapDevType type, IVarnel::ERecCallBackType event,
                  unsigned long bytes, const void* data, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Event e{type, event, bytes, 0, 0, {}};
    if (event == IVarnel::RecPacket && data && bytes == sizeof(IVarnel::SCapPacket)) {
      // Kept as a data event of its bytes, with its time.
      const auto& packet = *static_cast<const IVarnel::SCapPacket*>(data);
      e.a = packet.byteCount;
      e.captureUs = packet.captureUs;
      const auto* p = static_cast<const uint8_t*>(packet.bytes);
      e.data.assign(p, p + std::min<unsigned long>(packet.byteCount, 64));
    } else if (data && bytes && event != IVarnel::RecDeviceChanged) {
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
    if ((event == IVarnel::RecBegin || event == IVarnel::RecCaptureTime) && data) {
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
    for (const Event& e : events) n += e.type == type && IsData(e) ? e.a : 0;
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

// The all-zero answer about a device kind 0 or an index out of range.
inline void ExpectNoDevice(const IVarnel::SCapDevice& info) {
  EXPECT_EQ(info.type, 0);
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.id, nullptr);
  EXPECT_EQ(info.adapterName, nullptr);
  EXPECT_EQ(info.description, nullptr);
  EXPECT_EQ(info.volume, 0);
  EXPECT_EQ(info.format, nullptr);
}

}  // namespace audiotest
