// GImage::CopyTo: crop, aspect fit, scaling and format change in one call.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/image/gcolourquantizer.h"
#include "base/image/gimage.h"
#include "base/image/gscale.h"

namespace {

void SwapRows(uint8_t* area, int32_t stride, int32_t rows, size_t bytes) {
  for (int32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    uint8_t* a = area + ptrdiff_t(top) * stride;
    std::swap_ranges(a, a + bytes, area + ptrdiff_t(bottom) * stride);
  }
}

}  // namespace

bool GImage::CopyTo(const RECT& rect, GImage& target, const SIZE& size, int32_t filter,
                    int32_t fit, GPixelFormat format, bool flip) {
  if (&target == this || !m_pixels) return false;
  const GPixelFormat wanted = format ? format : m_format;
  const int32_t s = GetPixelFormatInfo(m_format).bits;
  const int32_t t = GetPixelFormatInfo(wanted).bits;
  // 1. The rectangle lies inside this image.
  if (rect.left < 0 || rect.top < 0 || rect.right >= m_width || rect.bottom >= m_height ||
      rect.left > rect.right || rect.top > rect.bottom)
    return false;
  const int32_t W = size.cx, H = size.cy;
  if (W <= 0 || H <= 0 || s == 0 || t == 0) return false;

  // 2. The target, in its own buffer when that is large enough.
  const int64_t stride = StrideFor(wanted, W);
  const int64_t needed = stride * H;
  if (stride < 0 || needed > INT32_MAX) return false;
  if (!target.m_pixels || target.m_allocatedSize < needed) {
    if (target.m_external) return false;
    target.Free();
    if (!target.Create(wanted, W, H)) return false;
  } else {
    target.m_palette.Clear();
    target.m_attributes[0] = target.m_attributes[1] = 0;
    target.ResetAttributeBlock();
    target.m_format = wanted;
    target.m_stride = int32_t(stride);
    target.m_byteSize = int32_t(needed);
  }
  target.m_width = W;
  target.m_height = H;
  target.m_attributes[0] = m_attributes[0];
  target.m_attributes[1] = m_attributes[1];

  // 3. The part of the rectangle that is copied and the size it gets.
  const int32_t rw = rect.right - rect.left + 1, rh = rect.bottom - rect.top + 1;
  SIZE part{rw, rh}, out{W, H};
  if (fit == 1) {
    out = SIZE{rw, rh};
    FitAspectRatio(SIZE{W, H}, out, 1);
  } else if (fit == 2) {
    part = SIZE{W, H};
    CropSizeForAspect(rw, rh, part);
  }
  // Extreme aspect ratios round a side to 0: keep one pixel.
  if (part.cx < 1) part.cx = 1;
  if (part.cy < 1) part.cy = 1;
  if (out.cx < 1) out.cx = 1;
  if (out.cy < 1) out.cy = 1;
  const int32_t sw = part.cx, sh = part.cy, dw = out.cx, dh = out.cy;

  // 4. Where the part starts and where it goes.
  const int32_t sx = rect.left + (rw - sw) / 2, sy = rect.top + (rh - sh) / 2;
  const int32_t ox = (W - dw) / 2, oy = (H - dh) / 2;

  // 5. The scaler's tables.
  const bool resize = sw != dw || sh != dh;
  const int32_t scaledBits = (s == t || W * int64_t(H) < int64_t(m_width) * m_height) ? s : t;
  if (resize) {
    m_converter.Setup(scaledBits == 32 ? 2 : 1, sw, sh, dw, dh, filter);
    m_converter.m_portable = 0;
  }

  // Scales or copies the part from an image of `bits` into an area.
  bool scalerWrote = false;
  auto scaleInto = [&](const uint8_t* sourceImage, int32_t sourceStride, int32_t bits,
                       uint8_t* targetImage, int32_t targetStride) {
    const uint8_t* from = sourceImage + ptrdiff_t(sy) * sourceStride + ptrdiff_t(sx) * bits / 8;
    uint8_t* to = targetImage + ptrdiff_t(oy) * targetStride + ptrdiff_t(ox) * bits / 8;
    if (resize && (bits == 24 || bits == 32)) {
      scalerWrote = true;
      return m_converter.Scale(from, sourceStride, to, targetStride);
    }
    return CopyNearest(bits, dw, sw, sh, from, sourceStride, flip ? -dh : dh, to, targetStride);
  };

  // 6. By bits per pixel of this image and of the wanted format.
  if (s == t) {
    if (!scaleInto(m_pixels, m_stride, s, target.m_pixels, target.m_stride)) return false;
    if (wanted != m_format) {
      // The pixels are in this image's format: convert them where they are.
      GImage view;
      if (!view.Attach(target.m_stride, target.m_byteSize, W, H, m_format, target.m_pixels))
        return false;
      view.m_palette = m_palette;
      view.m_dither = m_dither;
      view.m_owner = m_owner;
      bool ok;
      if (!IsIndexedFormat(wanted) || IsIndexedFormat(m_format)) {
        ok = view.ConvertPixels(wanted, target.m_pixels, target.m_stride);
        if (ok && IsIndexedFormat(wanted)) target.m_palette = m_palette;
      } else {
        GImage converted;
        ok = view.ConvertTo(wanted, converted);
        if (ok) {
          for (int32_t y = 0; y < H; ++y)
            std::memcpy(target.Row(y), converted.Row(y), size_t(converted.m_stride));
          target.m_palette = converted.m_palette;
        }
      }
      view.m_owner = nullptr;
      if (!ok) return false;
    }
  } else if (int64_t(W) * H < int64_t(m_width) * m_height) {
    // Reduce first, then convert the smaller picture.
    GImage reduced;
    if (!reduced.Create(m_format, W, H)) return false;
    reduced.m_palette = m_palette;
    reduced.m_keyColour = m_keyColour;
    reduced.m_keyIndex = m_keyIndex;
    reduced.m_attributes[0] = m_attributes[0];
    reduced.m_attributes[1] = m_attributes[1];
    reduced.m_dither = m_dither;
    reduced.m_owner = m_owner;
    const bool ok = scaleInto(m_pixels, m_stride, s, reduced.m_pixels, reduced.m_stride) &&
                    reduced.ConvertTo(wanted, target);
    reduced.m_owner = nullptr;
    if (!ok) return false;
  } else {
    // Convert first, then scale from the converted picture.
    GImage converted;
    if (!ConvertTo(wanted, converted)) return false;
    if (!scaleInto(converted.m_pixels, converted.m_stride, t, target.m_pixels, target.m_stride))
      return false;
  }

  // 7. The scaler writes top-down: turn its output over.
  if (flip && scalerWrote)
    SwapRows(target.m_pixels + ptrdiff_t(oy) * target.m_stride + ptrdiff_t(ox) * t / 8,
             target.m_stride, dh, size_t(dw) * size_t(t) / 8);

  // 8.
  target.m_keyColour = m_keyColour;
  target.m_keyIndex = m_keyIndex;
  return true;
}
