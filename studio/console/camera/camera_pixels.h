// The console camera's pixel converters: 24- and 32-bit byte orders to BGRA
// or RGBA, and palette-indexed rows to any 24- or 32-bit byte order.
#pragma once

#include <cstdint>

namespace console {

// Lowest byte: format number; second: bits per pixel; third: flags (bit 0:
// palette-indexed).
using CameraPixelFormat = uint32_t;

constexpr CameraPixelFormat cpfIndexed1 = 0x00030101;
constexpr CameraPixelFormat cpfIndexed2 = 0x00030202;
constexpr CameraPixelFormat cpfIndexed4 = 0x00030403;
constexpr CameraPixelFormat cpfIndexed8 = 0x00030805;
constexpr CameraPixelFormat cpfRGB555 = 0x0002100C;
constexpr CameraPixelFormat cpfRGB565 = 0x0082100D;
constexpr CameraPixelFormat cpfARGB1555 = 0x0006100B;
constexpr CameraPixelFormat cpfARGB4444 = 0x0084100F;
constexpr CameraPixelFormat cpfA2R10G10B10 = 0x00842021;
constexpr CameraPixelFormat cpfA2B10G10R10 = 0x00842022;
constexpr CameraPixelFormat cpfBGR24 = 0x00021817;
constexpr CameraPixelFormat cpfRGB24 = 0x00021818;
constexpr CameraPixelFormat cpfBGRX32 = 0x0002201D;
constexpr CameraPixelFormat cpfRGBX32 = 0x0002201E;
constexpr CameraPixelFormat cpfXBGR32 = 0x0002201F;
constexpr CameraPixelFormat cpfXRGB32 = 0x00022020;
constexpr CameraPixelFormat cpfBGRA32 = 0x00A62019;
constexpr CameraPixelFormat cpfRGBA32 = 0x008E201A;
constexpr CameraPixelFormat cpfABGR32 = 0x008E201B;
constexpr CameraPixelFormat cpfARGB32 = 0x008E201C;

constexpr int CameraPixelBits(CameraPixelFormat format) { return int((format >> 8) & 0xFF); }
constexpr bool CameraPixelIndexed(CameraPixelFormat format) { return (format >> 16) & 1; }

// A negative width mirrors each row, a negative height flips the picture;
// a stride of 0 takes the default (source rows padded to 4 bytes, 32-bit
// targets unpadded). False, and nothing written, for a pair of codes the
// operation does not convert, a null buffer, a negative stride or one
// shorter than a row, or a zero width or height.
bool convertPixels(CameraPixelFormat sourceFormat, const void* source, int sourceStride,
                   CameraPixelFormat targetFormat, void* target, int targetStride, int width, int height);

// palette: 2^bits entries of blue, green, red, reserved.
bool convertIndexedPixels(CameraPixelFormat sourceFormat, const void* source, int sourceStride,
                          CameraPixelFormat targetFormat, void* target, int targetStride, int width, int height,
                          const void* palette);

// Off: only the portable rows (tests compare the two).
void SetCameraPixelSimd(bool enabled);

// Default stride of a row of that many pixels: padded to 4 bytes, except
// for the 32-bit targets. 0 for an unknown code.
int64_t DefaultSourceStride(CameraPixelFormat format, int64_t width);
int64_t DefaultTargetStride(CameraPixelFormat format, int64_t width);

}  // namespace console
