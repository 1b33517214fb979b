/*
 * Manages an image's pixel buffer and converts pictures between formats. Create allocates a buffer
 * and Attach borrows one; both refuse an image that already has a size, so Free must come first.
 * ConvertTo picks the target's buffer and hands the pixels to ConvertPixels, or to
 * ConvertToIndexed when a palette must be made from direct colours. Conversions between narrow and
 * very wide pixels pass through a temporary 32-bit image. The external flag decides everywhere
 * whether a buffer may be freed.
 */
#include "base/image/gimage.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/image/gcolourquantizer.h"
#include "base/image/gscale.h"
#include "base/image/pixelconvert.h"

namespace {

constexpr uint32_t kAttributeDefaults[GImage::kAttributeCount] = {0, 0, 0, 0x004B0000, 0,
                                                                   0, 0, 0, 0,          0};
// Excess up to which ConvertTo keeps an oversized own buffer, so that a small picture does not
// hold on to a much larger block.
constexpr int64_t kReuseSlackBytes = 65536;

// Asks for at least one byte, so a null result means failure and not an empty request. The block
// must be released with std::free.
uint8_t* AllocatePixels(int64_t bytes) {
  return static_cast<uint8_t*>(std::calloc(size_t(bytes > 0 ? bytes : 1), 1));
}

// INT32_MIN is refused because its absolute value does not fit in 32 bits.
bool AbsSize(int32_t value, int32_t& out) {
  if (value == INT32_MIN) return false;
  out = value < 0 ? -value : value;
  return true;
}

// Bytes one row of pixels occupies, without padding.
int64_t MinRowBytes(int64_t bits, int32_t width) { return (int64_t(width) * bits + 7) / 8; }

}  // namespace

// Rounds each row up to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, which gives 16
// bytes.
int64_t GImage::StrideFor(GPixelFormat format, int32_t width) {
  const int64_t bits = GetPixelFormatInfo(format).bits;
  const int64_t stride = ((bits * width + 31) / 32) * 4;
  return (width < 0 || stride > INT32_MAX) ? -1 : stride;
}

// Counts one more column and row than asked for: 5 x 2 pixels of 24 bits take 20 x 3 = 60 bytes,
// though the stride stays 16.
int64_t GImage::AllocationFor(GPixelFormat format, int32_t width, int32_t height) {
  const int64_t bits = GetPixelFormatInfo(format).bits;
  if (width < 0 || height < 0) return -1;
  const int64_t bytes = ((bits * (int64_t(width) + 1) + 31) / 32) * 4 * (int64_t(height) + 1);
  return bytes > INT32_MAX ? -1 : bytes;
}

GImage::GImage() { ResetAttributeBlock(); }

GImage::GImage(const GImage& other) : GImage(other, other.m_format) {}

// The settings are copied even when the other image has no pixels. Neither the owner list nor the
// scaler's tables are taken over. Create makes the buffer, which ConvertTo then finds large enough
// and fills.
GImage::GImage(const GImage& other, GPixelFormat format) : GImage() {
  m_keyColour = other.m_keyColour;
  m_keyIndex = other.m_keyIndex;
  m_attributes[0] = other.m_attributes[0];
  m_attributes[1] = other.m_attributes[1];
  m_dither = other.m_dither;
  std::memcpy(m_attributeBlock, other.m_attributeBlock, sizeof(m_attributeBlock));
  m_palette = other.m_palette;
  if (other.m_pixels && other.m_width && other.m_height && Create(format, other.m_width, other.m_height))
    other.ConvertTo(format, *this);
}

GImage& GImage::operator=(const GImage& other) {
  if (this == &other) return *this;
  // The copy is complete before Adopt frees the old pixels, and it gives its buffer away instead
  // of duplicating it again.
  GImage copy(other);
  Adopt(copy);
  return *this;
}

// Other must be a different image, since Free runs before its fields are read.
void GImage::Adopt(GImage& other) {
  Free();
  m_keyColour = other.m_keyColour;
  m_keyIndex = other.m_keyIndex;
  m_dither = other.m_dither;
  m_palette = other.m_palette;
  std::memcpy(m_attributeBlock, other.m_attributeBlock, sizeof(m_attributeBlock));
  m_attributes[0] = other.m_attributes[0];
  m_attributes[1] = other.m_attributes[1];
  m_width = other.m_width;
  m_height = other.m_height;
  m_format = other.m_format;
  m_stride = other.m_stride;
  m_byteSize = other.m_byteSize;
  m_allocatedSize = other.m_allocatedSize;
  m_pixels = other.m_pixels;
  m_external = other.m_external;
  // Without this, other's destructor would free the buffer that now belongs to this image.
  other.m_pixels = nullptr;
  other.m_width = other.m_height = 0;
}

GImage::~GImage() {
  if (m_owner) {
    const int32_t index = m_owner->images.IndexOf(this);
    if (index >= 0) {
      m_owner->images.RemoveAt(index);
      // Keeps current on the same image when an earlier one leaves: with current 2, removing index
      // 0 gives 1. Removing the current image selects the one before it, or the new first one; an
      // emptied list ends at -1.
      if (m_owner->current >= index) {
        --m_owner->current;
        if (m_owner->current < 0 && m_owner->images.Count() > 0) m_owner->current = 0;
      }
    }
  }
  Free();
}

void GImage::ResetAttributeBlock() {
  std::memcpy(m_attributeBlock, kAttributeDefaults, sizeof(m_attributeBlock));
}

void GImage::Free() {
  m_palette.Clear();
  // An attached buffer is only forgotten. The flag has to be tested before it is cleared below.
  if (!m_external) std::free(m_pixels);
  m_pixels = nullptr;
  m_width = m_height = 0;
  m_attributes[0] = m_attributes[1] = 0;
  m_format = kPixelInvalid;
  m_byteSize = m_stride = 0;
  m_allocatedSize = 0;
  m_external = 0;
  ResetAttributeBlock();
}

bool GImage::Create(GPixelFormat format, int32_t width, int32_t height) {
  if (m_width || m_height) return false;
  int32_t w, h;
  if (!AbsSize(width, w) || !AbsSize(height, h)) return false;
  const GPixelFormatInfo& info = GetPixelFormatInfo(format);
  const int64_t stride = StrideFor(format, w);
  if (stride < 0 || stride * h > INT32_MAX) return false;
  // A format without bits per pixel is accepted as a size and format with no new buffer.
  if (info.bits == 0) {
    m_format = info.id;
    m_width = w;
    m_height = h;
    m_stride = 0;
    m_byteSize = 0;
    return true;
  }
  const int64_t allocation = AllocationFor(format, w, h);
  if (allocation < 0) return false;
  uint8_t* pixels = AllocatePixels(allocation);
  if (!pixels) {
    Free();
    return false;
  }
  // An image created as 0 x 0 counts as empty but still holds a small buffer, which is released
  // here.
  if (!m_external) std::free(m_pixels);
  m_pixels = pixels;
  m_external = 0;
  m_allocatedSize = int32_t(allocation);
  m_format = format;
  m_width = w;
  m_height = h;
  m_stride = int32_t(stride);
  m_byteSize = int32_t(stride * h);
  return true;
}

bool GImage::Attach(int32_t stride, int32_t byteSize, int32_t width, int32_t height,
                    GPixelFormat format, uint8_t* pixels) {
  if (m_width || m_height || !pixels) return false;
  int32_t w, h;
  if (!AbsSize(width, w) || !AbsSize(height, h) || w == 0 || h == 0) return false;
  const GPixelFormatInfo& info = GetPixelFormatInfo(format);
  if (info.bits == 0) return false;
  // A row holds (width x bits + 7) / 8 bytes: shorter strides overlap rows and
  // the last one runs past the buffer.
  if (stride < 0 || (stride != 0 && stride < MinRowBytes(info.bits, w))) return false;
  int64_t rowBytes = stride;
  // A stride of 0 means rows padded to 4 bytes. Five 24-bit pixels then take 16 bytes a row, while
  // an explicit stride of 15 is accepted too.
  if (rowBytes == 0) rowBytes = StrideFor(format, w);
  if (rowBytes < 0) return false;
  const int64_t needed = rowBytes * h;
  if (byteSize != 0 && int64_t(byteSize) < needed) return false;
  if (byteSize == 0 && needed > INT32_MAX) return false;
  if (!m_external) std::free(m_pixels);
  m_pixels = pixels;
  m_external = 1;
  m_format = format;
  m_width = w;
  m_height = h;
  m_stride = int32_t(rowBytes);
  m_byteSize = byteSize ? byteSize : int32_t(needed);
  // Lets ConvertTo judge whether a later result fits in the caller's buffer.
  m_allocatedSize = m_byteSize;
  return true;
}

uint32_t GImage::Background() const { return m_owner ? m_owner->background : 0xFF000000u; }

bool GImage::ConvertPixels(GPixelFormat format, uint8_t* buffer, int32_t stride) const {
  if (!m_pixels || !buffer) return false;
  const GPixelFormatInfo& si = GetPixelFormatInfo(m_format);
  const GPixelFormatInfo& ti = GetPixelFormatInfo(format);
  if (si.bits == 0 || ti.bits == 0) return false;
  if (stride < MinRowBytes(ti.bits, m_width)) return false;
  const uint32_t background = Background();
  if (!si.indexed) {
    // Direct colours have no palette to index into; ConvertTo sends this case to ConvertToIndexed.
    if (ti.indexed) return false;
    return ConvertDirectPixels(m_pixels, m_format, m_stride, buffer, format, stride, m_width,
                               m_height, background);
  }
  if (ti.indexed)
    return ConvertIndexedToIndexed(m_pixels, m_format, m_stride, buffer, format, stride, m_width,
                                   m_height, background, *this);
  if (ti.bits <= 32)
    return ConvertFromIndexed(m_pixels, m_format, m_stride, buffer, format, stride, m_width,
                              m_height, background, *this);
  // Indexed pixels reach targets above 32 bits in two steps. The temporary is not indexed, so the
  // second call takes the direct branch and the recursion ends.
  GImage argb;
  if (!ConvertTo(kPixel32bitA8R8G8B8, argb)) return false;
  return argb.ConvertPixels(format, buffer, stride);
}

bool GImage::ConvertThroughArgb(GPixelFormat format, GImage& target) const {
  GImage argb;
  argb.m_owner = m_owner;  // the same background colour
  const bool ok = ConvertTo(kPixel32bitA8R8G8B8, argb) && argb.ConvertTo(format, target);
  // Unlinks the temporary, which was never in the list, before its destructor looks itself up
  // there.
  argb.m_owner = nullptr;
  return ok;
}

bool GImage::ConvertToIndexed(GPixelFormat format, uint8_t* buffer, int32_t stride,
                              GImage& target) const {
  // Relies on the numeric order of the format constants: that format and those after it are not
  // quantized.
  if (m_format >= kPixel24bitY8Cb8Cr8 || GetPixelFormatInfo(m_format).bits == 0) return false;
  const int32_t bits = GetPixelFormatInfo(format).bits;
  // "16bitA8Index8" keeps 8-bit indices and the source's alpha.
  const int32_t maxColours = 1 << (bits > 8 ? 8 : bits);
  // The steps depend on each other: colours are collected, reduced to a palette, and indexed for
  // lookup before pixels can be mapped. The target's palette is replaced only once all three are
  // done.
  GColourQuantizer quantizer;
  if (!quantizer.AddImage(m_height, m_pixels, m_format, m_stride, m_width)) return false;
  quantizer.BuildPalette(maxColours);
  if (!quantizer.BuildInverseMap()) return false;
  target.m_palette = quantizer.Palette();
  if (m_dither)
    quantizer.MapImageDithered(buffer, m_height, m_format, m_pixels, m_stride, bits, stride, m_width);
  else
    quantizer.MapImage(buffer, m_height, m_format, m_pixels, m_stride, bits, stride, m_width);
  return true;
}

bool GImage::ConvertTo(GPixelFormat format, GImage& target) const {
  if (&target == this) {
    // Converting in place would overwrite pixels still to be read, so a separate image takes the
    // result and this one adopts it. The owner stays.
    GImage converted;
    if (!ConvertTo(format, converted)) return false;
    const_cast<GImage&>(*this).Adopt(converted);
    return true;
  }
  if (!m_pixels || m_width <= 0 || m_height <= 0) return false;
  const GPixelFormatInfo& si = GetPixelFormatInfo(m_format);
  const GPixelFormatInfo& ti = GetPixelFormatInfo(format);
  if (si.bits == 0 || ti.bits == 0) return false;
  // 1. Between 8-24 and 48-64 bits, through "32bitA8R8G8B8".
  if ((si.bits < 32 && ti.bits > 32) || (si.bits > 32 && ti.bits < 32)) {
    // Exactly 32 bits is on neither side of the test, so neither half comes back here. If the
    // detour fails, the direct way below is tried.
    if (ConvertThroughArgb(format, target)) return true;
  }
  // 2. Sizes of the target.
  const int64_t stride = StrideFor(format, m_width);
  const int64_t byteSize = stride * m_height;
  const int64_t allocation = AllocationFor(format, m_width, m_height);
  if (stride < 0 || byteSize > INT32_MAX || allocation < 0) return false;
  // 3. The target's buffer, when large enough and not far too large; a
  // caller's buffer is kept whenever it is large enough.
  uint8_t* buffer = nullptr;
  bool fresh = false;
  // For 100 x 100 pixels of 32 bits, an own buffer of 40000 to 40804 + 65536 = 106340 bytes is
  // reused.
  if (target.m_pixels && target.m_allocatedSize >= byteSize &&
      (target.m_external || target.m_allocatedSize <= allocation + kReuseSlackBytes)) {
    buffer = target.m_pixels;
  } else {
    // Zero-filled: blending into 24 bits may read the target's pixels.
    buffer = AllocatePixels(allocation);
    if (!buffer) return false;
    fresh = true;
  }
  // 4. The pixels.
  bool ok;
  if (si.indexed || !ti.indexed) {
    ok = ConvertPixels(format, buffer, int32_t(stride));
    if (ok) target.m_palette = m_palette;
  } else {
    ok = ConvertToIndexed(format, buffer, int32_t(stride), target);
  }
  if (!ok) {
    // A reused buffer still belongs to the target, so only a fresh one is released.
    if (fresh) std::free(buffer);
    return false;
  }
  // 5. The target takes the result.
  if (fresh) {
    // The old buffer goes only after the conversion has succeeded. A caller's buffer that was too
    // small is left to the caller.
    if (!target.m_external) std::free(target.m_pixels);
    target.m_pixels = buffer;
    target.m_external = 0;
    target.m_allocatedSize = int32_t(allocation);
  }
  target.m_keyColour = m_keyColour;
  target.m_keyIndex = m_keyIndex;
  target.m_width = m_width;
  target.m_height = m_height;
  target.m_attributes[0] = m_attributes[0];
  target.m_attributes[1] = m_attributes[1];
  target.m_dither = m_dither;
  std::memcpy(target.m_attributeBlock, m_attributeBlock, sizeof(m_attributeBlock));
  target.m_stride = int32_t(stride);
  // With a reused buffer this can be below the allocated size, which keeps the full capacity for
  // later conversions.
  target.m_byteSize = int32_t(byteSize);
  target.m_format = format;
  return true;
}
