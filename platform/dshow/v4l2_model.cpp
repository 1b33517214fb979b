// V4L2 capture nodes behind the camera model, every system call through the
// seam.
#include "platform/dshow/camera_model.h"
#include "platform/dshow/device.h"

namespace ds {

std::vector<std::shared_ptr<CameraDevice>> V4l2Devices() { return {}; }

void SetV4l2Seam(const V4l2Seam*) {}

}  // namespace ds
