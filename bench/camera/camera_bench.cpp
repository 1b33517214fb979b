// OnFrame of a 1280 x 720 RGB32 camera with two subscribers (640 x 360 and
// 320 x 180, format 29) against the two GImage::CopyTo calls alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "platform/dshow/camera_model.h"
#include "sdk/camera/camera.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  return frame;
}

// Does nothing, so a subscriber's own work adds next to nothing to the OnFrame time.
void Ignore(CameraSubscriber*, double, void*, int, int, void*) {}

// The baseline: the same two scaled sizes as the subscribers below, copied straight from an
// attached frame of 1280 * 4 = 5120 bytes a row.
void BM_CopyToReference(benchmark::State& state) {
  std::vector<uint8_t> frame = Frame();
  GImage source, a, b;
  source.Attach(kWidth * 4, int32_t(frame.size()), kWidth, kHeight, 29, frame.data());
  const RECT all{0, 0, kWidth - 1, kHeight - 1};
  for (auto _ : state) {
    source.CopyTo(all, a, SIZE{640, 360}, 1, 2, 29, true);
    source.CopyTo(all, b, SIZE{320, 180}, 1, 2, 29, true);
    // Keeps the compiler from dropping copies whose pixels are not read.
    benchmark::DoNotOptimize(a.Pixels());
    benchmark::DoNotOptimize(b.Pixels());
  }
}
BENCHMARK(BM_CopyToReference)->Unit(benchmark::kMicrosecond);

void BM_CameraOnFrame(benchmark::State& state) {
  // Set before the camera list is first asked for here, so the simulated model is already chosen
  // by then.
  setenv("CASTDESK_CAMERA_MODEL", "simulated", 1);
  ds::SimCaptureType type;
  type.subtype = ds::MEDIASUBTYPE_RGB32;
  type.width = kWidth;
  type.height = kHeight;
  ds::SimCameraDesc desc;
  desc.identity = u"bench";
  desc.name = u"bench";
  desc.types = {type};
  ds::SimAddCamera(desc);
  CCameraList& list = CameraListInstance();
  // Called for its effect on the list, the count itself being dropped; it comes after the camera
  // is added and before it is looked up by identity.
  list.CameraCount();
  auto* camera = static_cast<CCameraData*>(list.GetCamera(u"bench"));
  if (!camera || !camera->Subscribe(Ignore, nullptr, 640, 360, 29, 0.0f) ||
      !camera->Subscribe(Ignore, nullptr, 320, 180, 29, 0.0f)) {
    state.SkipWithError("no camera");
    return;
  }
  std::vector<uint8_t> frame = Frame();
  // Calls OnFrame directly on this thread, so no camera timing enters the measurement.
  for (auto _ : state) camera->OnFrame(frame.data(), int32_t(frame.size()), 0.0);
  camera->Unsubscribe(nullptr);
  ds::SimClearCameras();
  list.CameraCount();
}
BENCHMARK(BM_CameraOnFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
