// The fake NVIDIA drivers from the tests' side: points the encoder's driver
// folder at them and reaches their model and reports by opening the same
// files.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/base_container.h"
#include "encoder/video_encoder.h"
#include "encoder/nvidia_driver.h"
#include "encoder/picture.h"
#include "fixtures/fake_nvidia/fake_nvidia.h"

inline std::string BinDir() {
  const char* dir = std::getenv("CASTDESK_BIN_DIR");
  return dir ? dir : ".";
}

// Sets the driver folder for its lifetime; the previous value comes back.
class DriverFolder {
 public:
  explicit DriverFolder(const std::string& folder) {
    const char* old = std::getenv(kNvidiaDriverDirVariable);
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(kNvidiaDriverDirVariable, folder.c_str(), 1);
  }
  ~DriverFolder() {
    if (m_had) setenv(kNvidiaDriverDirVariable, m_old.c_str(), 1);
    else unsetenv(kNvidiaDriverDirVariable);
  }

 private:
  bool m_had = false;
  std::string m_old;
};

// One set of fakes ("fake-nvidia" or "fake-nvidia-broken"). The libraries
// stay loaded for the process, so their model outlives the encoder's loads.
class NvidiaFakes {
 public:
  explicit NvidiaFakes(const std::string& set = "fake-nvidia")
      : m_folder(BinDir() + "/" + set), m_driverFolder(m_folder) {
    m_cuda = Open("libcuda.so.1");
    m_nvenc = Open("libnvidia-encode.so.1");
    m_cuvenc = Open("libnvcuvenc.so");
  }
  const std::string& Folder() const { return m_folder; }

  // A GPU that has everything.
  static FakeGpu Gpu(int major, int minor) {
    FakeGpu g{};
    g.major = major;
    g.minor = minor;
    g.encodesH264 = 1;
    g.presetMask = 0x1FF;
    g.profileMask = 0xF;
    g.inputFormatMask = 0x7F;
    g.asyncEncode = 1;
    g.completionDelayMs = 0;
    g.signalsEndOfStream = 1;
    return g;
  }
  void SetGpus(const std::vector<FakeGpu>& gpus) {
    Fn<FakeCudaSetGpusFn>(m_cuda, "FakeCuda_SetGpus")(gpus.data(), int32_t(gpus.size()));
  }
  int32_t LiveContexts() { return Fn<FakeCudaLiveContextsFn>(m_cuda, "FakeCuda_LiveContexts")(); }
  FakeNvencReport Report() {
    FakeNvencReport r{};
    Fn<FakeNvencReportFn>(m_nvenc, "FakeNvenc_Report")(&r);
    return r;
  }
  void ResetReport() { Fn<FakeNvencResetFn>(m_nvenc, "FakeNvenc_Reset")(); }

  static FakeLegacyGpu LegacyGpu(int major, int minor, int multiprocessors, int clockKHz, int offload = 16) {
    FakeLegacyGpu g{};
    std::strcpy(g.name, "Fake legacy GPU");
    g.major = major;
    g.minor = minor;
    g.multiprocessors = multiprocessors;
    g.clockRateKHz = clockKHz;
    g.maxOffloadLevel = offload;
    return g;
  }
  static FakeLegacyOptions LegacyOptions() { return FakeLegacyOptions{0, 1, 0xE, 0, 2, 0}; }
  void ConfigureLegacy(const std::vector<FakeLegacyGpu>& gpus, const FakeLegacyOptions& options) {
    Fn<FakeCuvencConfigureFn>(m_cuvenc, "FakeCuvenc_Configure")(gpus.data(), int32_t(gpus.size()), &options);
  }
  // The values of a parameter; empty when it was not set.
  std::vector<int32_t> LegacyParam(uint32_t id) {
    int32_t values[3] = {0, 0, 0};
    int32_t n = Fn<FakeCuvencParamFn>(m_cuvenc, "FakeCuvenc_Param")(id, values);
    return std::vector<int32_t>(values, values + n);
  }
  FakeLegacyReport LegacyReport() {
    FakeLegacyReport r{};
    Fn<FakeCuvencReportFn>(m_cuvenc, "FakeCuvenc_Report")(&r);
    return r;
  }

 private:
  void* Open(const char* file) {
    void* handle = dlopen((m_folder + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << file << ": " << dlerror();
    return handle;
  }
  template <typename F>
  static F Fn(void* library, const char* name) {
    void* symbol = library ? dlsym(library, name) : nullptr;
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
  }

  std::string m_folder;
  DriverFolder m_driverFolder;
  void* m_cuda = nullptr;
  void* m_nvenc = nullptr;
  void* m_cuvenc = nullptr;
};

// An output that keeps every access unit it is given.
class RecordingOutput : public IEncodedVideoSink {
 public:
  struct Unit {
    std::vector<uint8_t> bytes;
    int64_t pts;
    int64_t dts;
  };
  // Keeps the record as a writer's SetStreams would: all zero when unusable.
  explicit RecordingOutput(const VideoStreamParams& video) {
    if (video.enabled && video.encWidth > 0 && video.encHeight > 0 && video.fps > 0) m_video = video;
  }
  VideoStreamParams* GetVideoParams() override { return &m_video; }
  bool SetVideoHeaders(const x264_nal_t*) override { return true; }
  bool WriteVideo(const uint8_t* data, uint32_t size, int64_t pts, int64_t dts) override {
    {
      std::lock_guard hold(m_unitsLock);
      m_units.push_back({std::vector<uint8_t>(data, data + size), pts, dts});
    }
    m_changed.notify_all();
    return true;
  }
  std::vector<Unit> Units() {
    std::lock_guard hold(m_unitsLock);
    return m_units;
  }
  bool WaitForUnits(size_t count, int timeoutMs = 5000) {
    std::unique_lock hold(m_unitsLock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_units.size() >= count; });
  }

 private:
  VideoStreamParams m_video{};
  std::mutex m_unitsLock;
  std::condition_variable m_changed;
  std::vector<Unit> m_units;
};

// Settings as a new encoder object has them, at a size and format.
inline VideoStreamParams TestVideoParams(int width, int height, int32_t format, int32_t kind) {
  VideoStreamParams v{};
  v.enabled = 1;
  v.encoderKind = kind;
  const int32_t profiles[4] = {2, 1, 2, 2};
  const int32_t presets[4] = {1, 1, 0, 0};
  std::memcpy(v.profile, profiles, sizeof(profiles));
  std::memcpy(v.preset, presets, sizeof(presets));
  v.multiThread = 1;
  v.encWidth = v.reqWidth = width;
  v.encHeight = v.reqHeight = height;
  v.fps = 25.0f;
  v.pixelFormat = format;
  v.bitrate = 1000;
  v.gopMax = 100;
  v.annexB = kind == 1 ? 0 : 1;
  return v;
}

// A frame of the encoder's pool with a moving picture in it.
inline EncoderFrame* PatternFrame(int32_t format, int width, int height, int index) {
  EncoderFrame* frame = AllocEncoderFrame(format, width, height);
  if (!frame) return nullptr;
  FillBlack(frame);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width && frame->planeCount > 1; ++x)
      frame->plane[0][size_t(y) * frame->stride[0] + x] = uint8_t(16 + ((x + 2 * y + index * 6) % 200));
  return frame;
}

// Pattern picture index (320 x 240, YV12) stamped frameId through the
// encoder; whether it took the picture.
template <class Encoder>
bool EncodePattern(Encoder& encoder, int index, int64_t frameId) {
  EncoderFrame* frame = PatternFrame(eFmtYV12, 320, 240, index);
  frame->frameId = frameId;
  const bool taken = encoder.Encode(frame);
  FreeEncoderFrame(frame);
  return taken;
}

// NAL unit types of an Annex-B or length-prefixed access unit; empty when
// the units do not add up to the size.
inline std::vector<int> NalTypes(const std::vector<uint8_t>& au, bool annexB) {
  std::vector<int> types;
  if (!annexB) {
    size_t pos = 0;
    while (pos + 4 < au.size()) {
      uint32_t length = uint32_t(au[pos]) << 24 | uint32_t(au[pos + 1]) << 16 | uint32_t(au[pos + 2]) << 8 | au[pos + 3];
      if (length == 0 || pos + 4 + length > au.size()) return {};
      types.push_back(au[pos + 4] & 0x1F);
      pos += 4 + length;
    }
    return pos == au.size() ? types : std::vector<int>{};
  }
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  return types;
}
