// Inside the DirectShow stand-in: a camera as the models see it. Each model
// (simulated, V4L2) lists its devices; a device gives its capture types and
// opens a stream of frames in one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"

namespace ds {

struct CaptureType {
  GUID subtype{};
  int32_t width = 0;
  int32_t height = 0;
  int32_t bits = 0;                           // 0 = the subtype's own
  REFERENCE_TIME interval = 333333;           // the default (fastest) frame interval
  REFERENCE_TIME maxInterval = 333333;        // the slowest
  std::vector<REFERENCE_TIME> intervals;      // every offered interval; empty = any
};

enum class ReadResult { Frame, Timeout, Unplugged };

class CameraStream {
 public:
  virtual ~CameraStream() = default;
  // One frame in the type's own layout (RGB bottom-up, YUY2, MJPG).
  virtual ReadResult Read(std::vector<uint8_t>& frame, int timeoutMs) = 0;
};

class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  std::u16string identity;
  std::u16string name;
  bool hasName = true;
  bool propertyBag = true;
  bool streamConfig = true;
  int capsSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);
  bool previewPinOnly = false;
  bool propertyPages = false;
  std::u16string devicePath;

  virtual std::vector<CaptureType> Types() = 0;
  // Opens the device in the type at the interval (0 = the type's default).
  virtual std::unique_ptr<CameraStream> Open(const CaptureType& type, REFERENCE_TIME interval) = 0;
  virtual bool Present() = 0;
};

// Every device of the chosen model(s), in order.
std::vector<std::shared_ptr<CameraDevice>> EnumerateDevices();
// withBuiltIn: the built-in camera while the program defined none.
std::vector<std::shared_ptr<CameraDevice>> SimulatedDevices(bool withBuiltIn);
std::vector<std::shared_ptr<CameraDevice>> V4l2Devices();
void NotifyDeviceChange();

// Bits a pixel of a subtype (MJPG and YUY2 16).
int32_t SubtypeBits(const GUID& subtype);
bool IsRgbSubtype(const GUID& subtype);
// The fixed palette of an indexed RGB subtype (RGBQUAD order, 2^bits entries).
std::vector<uint32_t> FixedPalette(int32_t bits);
// Index of the fixed palette nearest to a colour.
uint8_t FixedPaletteIndex(int32_t bits, uint8_t r, uint8_t g, uint8_t b);

// Turns a frame of one capture type into the bottom-up DIB of an RGB
// subtype of the same size. False when the frame cannot be read.
bool DecodeFrame(const CaptureType& from, const std::vector<uint8_t>& in, const GUID& toSubtype,
                 std::vector<uint8_t>& out);
// Encodes an upright BGRX picture in a capture type's layout.
bool EncodeFrame(const CaptureType& to, const uint8_t* bgrx, int32_t width, int32_t height,
                 std::vector<uint8_t>& out);
// Stride of a DIB row.
inline int32_t DibStride(int32_t width, int32_t bits) { return (bits * width + 31) / 32 * 4; }

}  // namespace ds
