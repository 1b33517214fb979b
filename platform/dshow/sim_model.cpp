// Simulated cameras: defined by tests or hosts, paced on absolute
// deadlines, unplugged at will.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dshow/camera_model.h"
#include "platform/dshow/device.h"

namespace ds {
namespace {

// Simulates cameras in process: a shared registry holds the devices and a frame counter per
// identity, and each open stream paints a test picture, encodes it and paces it by the clock.
// Adding, unplugging and clearing change the registry under its mutex. A device and its streams
// share one presence flag, so unplugging also ends reads on streams already open. EnumerateDevices
// joins these devices with the V4L2 ones as an environment variable directs.
struct SimState {
  std::mutex mutex;
  std::vector<std::shared_ptr<CameraDevice>> devices;
  // Kept apart from the devices, so a count survives unplugging and continues if the same identity
  // is added again. The shared pointer keeps the counter valid for a stream whose entry has been
  // cleared.
  std::map<std::u16string, std::shared_ptr<std::atomic<uint64_t>>> delivered;
  // A program that defines simulated cameras (or clears them) has no
  // built-in one.
  bool defined = false;
};
SimState& State() {
  static SimState* state = new SimState;  // outlives every graph thread
  return *state;
}

// The upright test picture of frame n in BGRX; with a bar, a white bar an
// eighth of the width wide crosses it, 4 pixels further each frame.
void PaintPattern(int32_t w, int32_t h, uint64_t n, bool bar, std::vector<uint8_t>& bgrx) {
  bgrx.resize(size_t(w) * h * 4);
  // Blue steps by 8 and repeats after 32 frames, so neighbouring frames differ even without the
  // bar.
  const uint8_t blue = uint8_t((n * 8) & 255);
  const int32_t barWidth = std::max(w / 8, 1);
  // Runs from -barWidth to at most w - 1, so the bar slides in at the left and out at the right.
  // At w = 640 the bar is 80 wide: frame 0 gives -80 (hidden), frame 20 gives 0, and the cycle
  // restarts after 720 / 4 = 180 frames.
  const int32_t barLeft = w > 0 ? int32_t((n * 4) % uint64_t(w + barWidth)) - barWidth : 0;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bgrx.data() + size_t(y) * w * 4;
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = row + x * 4;
      if (y == 0 || (bar && x >= barLeft && x < barLeft + barWidth)) {
        p[0] = p[1] = p[2] = 0xFF;
      } else {
        p[0] = blue;
        // Scales the row to 0..255: with h = 480, row 240 gets 127 and row 479 gets 255. A height
        // or width of 1 would divide by zero, hence the tests.
        p[1] = uint8_t(h > 1 ? y * 255 / (h - 1) : 0);
        p[2] = uint8_t(w > 1 ? x * 255 / (w - 1) : 0);
      }
      p[3] = 0xFF;
    }
  }
}

class SimDevice;

class SimStream : public CameraStream {
 public:
  // The interval falls back from the requested one to the type's own, then to 333333 units of 100
  // ns, about 30 frames a second. The first frame is due at once.
  SimStream(std::shared_ptr<std::atomic<bool>> present, std::shared_ptr<std::atomic<uint64_t>> delivered,
            CaptureType type, REFERENCE_TIME interval, bool movingBar)
      : m_present(std::move(present)), m_delivered(std::move(delivered)), m_type(type), m_movingBar(movingBar),
        m_interval(interval > 0 ? interval : type.interval > 0 ? type.interval : 333333), m_next(std::chrono::steady_clock::now()) {}

  ReadResult Read(std::vector<uint8_t>& frame, int timeoutMs) override {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (!m_present->load()) return ReadResult::Unplugged;
      const auto now = std::chrono::steady_clock::now();
      // Tested before the limit, so a zero time-out still returns a frame that is already due.
      if (now >= m_next) break;
      if (now >= limit) return ReadResult::Timeout;
      // Sleeps last at most 20 ms each, so an unplug is noticed soon even with a long interval.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::min(m_next, limit) - now, std::chrono::milliseconds(20)));
    }
    // Counts on from the last deadline rather than from now, so late wake-ups do not add up.
    // Dividing by 10 turns 100 ns units into microseconds, 333333 into 33333, with a floor of 1
    // ms.
    m_next += std::chrono::microseconds(std::max<REFERENCE_TIME>(m_interval, 10000) / 10);
    // A machine that falls behind does not deliver a burst of late frames.
    if (m_next < std::chrono::steady_clock::now()) m_next = std::chrono::steady_clock::now();
    PaintPattern(m_type.width, m_type.height, m_count++, m_movingBar, m_bgrx);
    if (!EncodeFrame(m_type, m_bgrx.data(), m_type.width, m_type.height, frame)) return ReadResult::Unplugged;
    // Counted only once the frame is encoded, so time-outs and failed encodings leave the number
    // alone.
    m_delivered->fetch_add(1);
    return ReadResult::Frame;
  }

 private:
  std::shared_ptr<std::atomic<bool>> m_present;
  std::shared_ptr<std::atomic<uint64_t>> m_delivered;
  CaptureType m_type;
  bool m_movingBar;
  REFERENCE_TIME m_interval;
  std::chrono::steady_clock::time_point m_next;
  uint64_t m_count = 0;
  std::vector<uint8_t> m_bgrx;
};

class SimDevice : public CameraDevice {
 public:
  SimDevice(const SimCameraDesc& desc, std::shared_ptr<std::atomic<uint64_t>> delivered)
      : m_delivered(std::move(delivered)) {
    identity = desc.identity;
    name = desc.name;
    hasName = !desc.noName;
    propertyBag = !desc.noPropertyBag;
    streamConfig = !desc.noStreamConfig;
    capsSize = desc.wrongCapsSize ? 64 : int(sizeof(VIDEO_STREAM_CONFIG_CAPS));
    previewPinOnly = desc.previewPinOnly;
    propertyPages = desc.propertyPages;
    m_movingBar = desc.movingBar;
    for (const SimCaptureType& t : desc.types) {
      CaptureType c;
      c.subtype = t.subtype;
      c.width = t.width;
      c.height = t.height;
      // Zero bits in the description means the depth is looked up from the subtype.
      c.bits = t.bits ? t.bits : SubtypeBits(t.subtype);
      c.interval = std::max<REFERENCE_TIME>(t.avgTimePerFrame, 0);
      // An interval of 333333 may stretch to 10000000, one of 20000000 only to itself, and a
      // missing interval leaves 0.
      c.maxInterval = c.interval > 0 ? std::max<REFERENCE_TIME>(c.interval, 10000000) : 0;  // down to 1 a second
      m_types.push_back(c);
    }
  }
  std::vector<CaptureType> Types() override { return m_types; }
  std::unique_ptr<CameraStream> Open(const CaptureType& type, REFERENCE_TIME interval) override {
    if (!m_present->load()) return nullptr;
    return std::make_unique<SimStream>(m_present, m_delivered, type, interval, m_movingBar);
  }
  bool Present() override { return m_present->load(); }
  // One-way: nothing sets the flag again, so a camera plugged back in is a new SimDevice.
  void Unplug() { m_present->store(false); }

 private:
  std::vector<CaptureType> m_types;
  bool m_movingBar = false;
  std::shared_ptr<std::atomic<bool>> m_present = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<uint64_t>> m_delivered;
};

// The camera a host gets from the simulated model without defining one: a
// moving test picture, so the camera paths can be tried without a camera.
SimCameraDesc BuiltInCamera() {
  SimCameraDesc desc;
  desc.name = u"Castdesk Test Camera";
  desc.identity = u"castdesk-test-camera";
  desc.movingBar = true;
  for (auto [width, height] : {std::pair{640, 480}, std::pair{320, 240}}) {
    SimCaptureType type;
    type.subtype = MEDIASUBTYPE_YUY2;
    type.width = width;
    type.height = height;
    desc.types.push_back(type);
  }
  return desc;
}

// Under the state's lock: the first camera a program defines replaces the
// built-in one.
void ClearBuiltIn(SimState& s) {
  // Takes effect once; cameras the program adds later are left alone by further calls.
  if (s.defined) return;
  s.defined = true;
  // The cast holds because only SimDevice objects enter this list. Unplugging matters because
  // callers may still hold the device after the list lets go of it.
  for (auto& d : s.devices) static_cast<SimDevice*>(d.get())->Unplug();
  s.devices.clear();
  s.delivered.clear();
}

}  // namespace

std::vector<std::shared_ptr<CameraDevice>> SimulatedDevices(bool withBuiltIn) {
  SimState& s = State();
  std::lock_guard lock(s.mutex);
  // Once made, the built-in camera stays in the list, so later calls return the same object, even
  // those that do not ask for it.
  if (withBuiltIn && !s.defined && s.devices.empty()) {
    const SimCameraDesc desc = BuiltInCamera();
    auto& counter = s.delivered[desc.identity];
    counter = std::make_shared<std::atomic<uint64_t>>(0);
    s.devices.push_back(std::make_shared<SimDevice>(desc, counter));
  }
  return s.devices;
}

void SimAddCamera(const SimCameraDesc& camera) {
  {
    SimState& s = State();
    std::lock_guard lock(s.mutex);
    ClearBuiltIn(s);
    auto& counter = s.delivered[camera.identity];
    if (!counter) counter = std::make_shared<std::atomic<uint64_t>>(0);
    s.devices.push_back(std::make_shared<SimDevice>(camera, counter));
  }
  // Sent after the lock is released, so a listener may enumerate cameras again without deadlocking
  // on the mutex.
  NotifyDeviceChange();
}

// Removes the first camera with this identity; a duplicate needs another call.
bool SimUnplugCamera(const std::u16string& identity) {
  bool found = false;
  {
    SimState& s = State();
    std::lock_guard lock(s.mutex);
    // Without this, unplugging the built-in camera would empty the list and the next enumeration
    // could create it anew.
    s.defined = true;
    for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
      if ((*it)->identity == identity) {
        static_cast<SimDevice*>(it->get())->Unplug();
        s.devices.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) NotifyDeviceChange();
  return found;
}

// Sends no device-change notice, unlike adding and unplugging. Setting the flag keeps the built-in
// camera from returning to the empty list.
void SimClearCameras() {
  SimState& s = State();
  std::lock_guard lock(s.mutex);
  s.defined = true;
  for (auto& d : s.devices) static_cast<SimDevice*>(d.get())->Unplug();
  s.devices.clear();
  s.delivered.clear();
}

// Zero covers both an unknown identity and a camera that has delivered nothing yet.
uint64_t SimFramesDelivered(const std::u16string& identity) {
  SimState& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.delivered.find(identity);
  return it == s.delivered.end() ? 0 : it->second->load();
}

std::vector<std::shared_ptr<CameraDevice>> EnumerateDevices() {
  const char* env = std::getenv("CASTDESK_CAMERA_MODEL");
  const std::string model = env && *env ? env : "auto";
  std::vector<std::shared_ptr<CameraDevice>> all;
  // "simulated" gives simulated cameras alone, the built-in one included, and "v4l2" real ones
  // alone. Any other value, like an unset or empty variable, lists the simulated cameras without
  // asking for the built-in one, then the real ones.
  if (model != "v4l2") all = SimulatedDevices(model == "simulated");
  if (model != "simulated") {
    for (auto& d : V4l2Devices()) all.push_back(std::move(d));
  }
  return all;
}

}  // namespace ds
