// The decoders that RenderStream puts in front of the grabber, and the
// encoders of the simulated cameras. Everything passes through an upright
// BGRX picture; RGB DIBs are bottom-up.
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "platform/dshow/device.h"

namespace ds {
namespace {

uint8_t Clamp(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Owns a TurboJPEG handle, so that each early return of the functions using it still destroys it.
// Copying one would destroy the handle twice.
struct TurboHandle {
  explicit TurboHandle(tjhandle h) : handle(h) {}
  ~TurboHandle() {
    if (handle) tjDestroy(handle);
  }
  tjhandle handle;
};

// Upright BGRX from a frame of an RGB subtype (bottom-up DIB).
bool RgbToBgrx(const CaptureType& type, const std::vector<uint8_t>& in, std::vector<uint8_t>& bgrx) {
  const int32_t w = type.width, h = type.height;
  const int32_t bits = type.bits ? type.bits : SubtypeBits(type.subtype);
  const int32_t stride = DibStride(w, bits);
  // The product is taken in 64 bits so that large sizes do not overflow. Rows are padded to 4
  // bytes: a 24-bit row of 3 pixels takes 12 bytes, not 9. Extra bytes at the end of the frame are
  // accepted.
  if (int64_t(in.size()) < int64_t(stride) * h) return false;
  std::vector<uint32_t> palette;
  if (bits <= 8) palette = FixedPalette(bits);
  bgrx.resize(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y) {
    // Output row 0 comes from the last stored row, which turns the bottom-up DIB upright.
    const uint8_t* src = in.data() + size_t(h - 1 - y) * stride;
    uint8_t* dst = bgrx.data() + size_t(y) * w * 4;
    for (int32_t x = 0; x < w; ++x, dst += 4) {
      uint32_t c = 0;  // 0x00RRGGBB
      if (bits <= 8) {
        const int32_t perByte = 8 / bits;
        // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 0 gives shift 4
        // and x = 1 gives shift 0.
        const int32_t shift = 8 - bits * (x % perByte + 1);
        const uint32_t index = (src[x / perByte] >> shift) & ((1u << bits) - 1);
        c = palette[index];
      } else if (IsEqualGUID(type.subtype, MEDIASUBTYPE_RGB565)) {
        const uint32_t p = src[x * 2] | (src[x * 2 + 1] << 8);
        // Each field is stretched to the full 0 to 255 range, so 31 becomes 255 and 16 becomes
        // 131; a plain shift would leave white at 248.
        c = (((p >> 11) & 31) * 255 / 31) << 16 | (((p >> 5) & 63) * 255 / 63) << 8 | ((p & 31) * 255 / 31);
      } else if (bits == 16) {
        const uint32_t p = src[x * 2] | (src[x * 2 + 1] << 8);
        c = (((p >> 10) & 31) * 255 / 31) << 16 | (((p >> 5) & 31) * 255 / 31) << 8 | ((p & 31) * 255 / 31);
      } else if (bits == 24) {
        c = src[x * 3] | (src[x * 3 + 1] << 8) | (src[x * 3 + 2] << 16);
      } else {
        // The fourth source byte lands in the top byte of c and is dropped, since the alpha
        // written below is always 0xFF.
        std::memcpy(&c, src + x * 4, 4);
      }
      dst[0] = uint8_t(c);
      dst[1] = uint8_t(c >> 8);
      dst[2] = uint8_t(c >> 16);
      dst[3] = 0xFF;
    }
  }
  return true;
}

bool Yuy2ToBgrx(int32_t w, int32_t h, const std::vector<uint8_t>& in, std::vector<uint8_t>& bgrx) {
  // Two pixels share 4 bytes, and an odd width still stores a whole last pair: width 5 takes 12
  // bytes a row.
  const size_t rowBytes = size_t((w + 1) / 2) * 4;
  if (in.size() < rowBytes * h) return false;
  bgrx.resize(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = in.data() + rowBytes * y;
    uint8_t* dst = bgrx.data() + size_t(y) * w * 4;
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* pair = src + (x / 2) * 4;
      const int Y = (x & 1) ? pair[2] : pair[0];
      const int U = pair[1] - 128, V = pair[3] - 128;
      // Fixed-point conversion scaled by 256, with 128 added for rounding. Luma runs from 16 to
      // 235: with neutral chroma (128), Y = 16 gives 0 and Y = 235 gives 65390 >> 8 = 255. Samples
      // outside that range, or strong chroma, can leave 0 to 255, hence the clamping.
      const int C = 298 * (Y - 16);
      dst[x * 4 + 0] = Clamp((C + 516 * U + 128) >> 8);
      dst[x * 4 + 1] = Clamp((C - 100 * U - 208 * V + 128) >> 8);
      dst[x * 4 + 2] = Clamp((C + 409 * V + 128) >> 8);
      dst[x * 4 + 3] = 0xFF;
    }
  }
  return true;
}

bool MjpgToBgrx(int32_t w, int32_t h, const std::vector<uint8_t>& in, std::vector<uint8_t>& bgrx) {
  TurboHandle tj(tjInitDecompress());
  if (!tj.handle || in.empty()) return false;
  int jw = 0, jh = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj.handle, in.data(), (unsigned long)in.size(), &jw, &jh, &sub, &space) != 0)
    return false;
  // The picture must have exactly the size of the capture type, because the buffer below and the
  // caller's next step both rely on w and h.
  if (jw != w || jh != h) return false;
  bgrx.resize(size_t(w) * h * 4);
  return tjDecompress2(tj.handle, in.data(), (unsigned long)in.size(), bgrx.data(), w, w * 4, h, TJPF_BGRX,
                       0) == 0;
}

}  // namespace

// Entries are 0x00RRGGBB. An 8-bit index holds 3 bits of red, 3 of green and 2 of blue, so 0xE0 is
// pure red; a 4-bit index holds 1, 2 and 1. FixedPaletteIndex packs the same layout, so the two
// must change together.
std::vector<uint32_t> FixedPalette(int32_t bits) {
  std::vector<uint32_t> p;
  if (bits == 8) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t r = ((i >> 5) & 7) * 255 / 7, g = ((i >> 2) & 7) * 255 / 7, b = (i & 3) * 255 / 3;
      p.push_back(r << 16 | g << 8 | b);
    }
  } else if (bits == 4) {
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t r = ((i >> 3) & 1) * 255, g = ((i >> 1) & 3) * 255 / 3, b = (i & 1) * 255;
      p.push_back(r << 16 | g << 8 | b);
    }
  } else if (bits == 1) {
    p = {0x000000u, 0xFFFFFFu};
  }
  return p;
}

uint8_t FixedPaletteIndex(int32_t bits, uint8_t r, uint8_t g, uint8_t b) {
  // Adding 127 before the division rounds to the nearest level: red 200 gives 1527 / 255 = 5,
  // which the palette shows as 182.
  if (bits == 8) return uint8_t(((r * 7 + 127) / 255) << 5 | ((g * 7 + 127) / 255) << 2 | ((b * 3 + 127) / 255));
  if (bits == 4) return uint8_t((r >= 128) << 3 | ((g * 3 + 127) / 255) << 1 | (b >= 128));
  // The weights add up to 1000, so the threshold is a brightness of 128: grey 128 becomes white
  // and grey 127 black.
  return (r * 299 + g * 587 + b * 114) >= 128000 ? 1 : 0;
}

namespace {
// A bottom-up DIB of an RGB subtype from upright BGRX.
bool BgrxToRgb(const uint8_t* bgrx, int32_t w, int32_t h, const GUID& subtype, int32_t bits,
               std::vector<uint8_t>& out) {
  if (!IsRgbSubtype(subtype)) return false;
  if (bits == 0) bits = SubtypeBits(subtype);
  const bool is565 = IsEqualGUID(subtype, MEDIASUBTYPE_RGB565);
  const bool is555 = IsEqualGUID(subtype, MEDIASUBTYPE_RGB555);
  const bool plain32 = IsEqualGUID(subtype, MEDIASUBTYPE_RGB32) || IsEqualGUID(subtype, MEDIASUBTYPE_ARGB32);
  // Turns away RGB subtypes that no branch below can pack; without this they would fall through to
  // the 32-bit layout at the end.
  if (bits > 8 && !is565 && !is555 && bits != 24 && !plain32) return false;
  const int32_t stride = DibStride(w, bits);
  // Zero filling is required: indexed pixels are ORed into their bytes, and the row padding is
  // never written.
  out.assign(size_t(stride) * h, 0);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = bgrx + size_t(y) * w * 4;
    uint8_t* dst = out.data() + size_t(h - 1 - y) * stride;
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t b = src[x * 4], g = src[x * 4 + 1], r = src[x * 4 + 2];
      if (bits <= 8) {
        const int32_t perByte = 8 / bits;
        const int32_t shift = 8 - bits * (x % perByte + 1);
        dst[x / perByte] |= uint8_t(FixedPaletteIndex(bits, r, g, b) << shift);
      } else if (is565) {
        const uint16_t p = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
        dst[x * 2] = uint8_t(p);
        dst[x * 2 + 1] = uint8_t(p >> 8);
      } else if (is555) {
        const uint16_t p = uint16_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
        dst[x * 2] = uint8_t(p);
        dst[x * 2 + 1] = uint8_t(p >> 8);
      } else if (bits == 24) {
        dst[x * 3] = b;
        dst[x * 3 + 1] = g;
        dst[x * 3 + 2] = r;
      } else {
        dst[x * 4] = b;
        dst[x * 4 + 1] = g;
        dst[x * 4 + 2] = r;
        dst[x * 4 + 3] = 0xFF;
      }
    }
  }
  return true;
}
}  // namespace

// Works in two steps, first to upright BGRX and then to the target's bottom-up layout at the same
// size. Passing 0 as the depth selects the target subtype's own.
bool DecodeFrame(const CaptureType& from, const std::vector<uint8_t>& in, const GUID& toSubtype,
                 std::vector<uint8_t>& out) {
  std::vector<uint8_t> bgrx;
  bool ok;
  if (IsEqualGUID(from.subtype, MEDIASUBTYPE_MJPG)) {
    ok = MjpgToBgrx(from.width, from.height, in, bgrx);
  } else if (IsEqualGUID(from.subtype, MEDIASUBTYPE_YUY2)) {
    ok = Yuy2ToBgrx(from.width, from.height, in, bgrx);
  } else {
    ok = IsRgbSubtype(from.subtype) && RgbToBgrx(from, in, bgrx);
  }
  // The short circuit keeps an empty or partly filled picture from being packed when decoding
  // failed.
  return ok && BgrxToRgb(bgrx.data(), from.width, from.height, toSubtype, 0, out);
}

bool EncodeFrame(const CaptureType& to, const uint8_t* bgrx, int32_t w, int32_t h, std::vector<uint8_t>& out) {
  if (IsEqualGUID(to.subtype, MEDIASUBTYPE_MJPG)) {
    TurboHandle tj(tjInitCompress());
    if (!tj.handle) return false;
    // Starting from null lets TurboJPEG allocate the buffer itself. It must go back through tjFree
    // on both paths, so the bytes are copied to the output first.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj.handle, bgrx, w, w * 4, h, TJPF_BGRX, &jpeg, &size, TJSAMP_422, 90, 0) != 0) {
      if (jpeg) tjFree(jpeg);
      return false;
    }
    out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    return true;
  }
  if (IsEqualGUID(to.subtype, MEDIASUBTYPE_YUY2)) {
    const size_t rowBytes = size_t((w + 1) / 2) * 4;
    out.assign(rowBytes * h, 0);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; x += 2) {
        int Ys[2], Us = 0, Vs = 0;
        for (int k = 0; k < 2; ++k) {
          // With an odd width the last column is used twice, filling the final pair without
          // reading past the row.
          const int32_t xx = std::min(x + k, w - 1);
          const uint8_t* p = bgrx + (size_t(y) * w + xx) * 4;
          const int b = p[0], g = p[1], r = p[2];
          Ys[k] = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
          // Chroma is summed over both pixels, each with its 128 offset, and halved when stored.
          // Two grey pixels give 256 / 2 = 128, which is neutral.
          Us += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
          Vs += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
        }
        uint8_t* d = out.data() + rowBytes * y + (x / 2) * 4;
        d[0] = Clamp(Ys[0]);
        d[1] = Clamp(Us / 2);
        d[2] = Clamp(Ys[1]);
        d[3] = Clamp(Vs / 2);
      }
    }
    return true;
  }
  // The remaining subtypes go through the RGB packer, which returns false for those it cannot
  // write; a depth of 0 again means the subtype's own.
  return BgrxToRgb(bgrx, w, h, to.subtype, to.bits, out);
}

}  // namespace ds
