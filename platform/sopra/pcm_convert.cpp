/*
 * Decodes raw PCM or float packets into interleaved float frames at the output rate, and turns
 * float samples into 8- or 16-bit PCM. Init checks the format first, because Push steps through
 * the data by its block size. Push carries the last input frame and a fractional position into the
 * next call, so a stream's packets must come in order through one converter.
 */
#include "platform/sopra/pcm_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sopra {

namespace {

// Sub-format GUIDs of the plain tags: {tag-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kSubtypeData4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The plain tag of a format, the extensible one's sub-format included; 0 when unknown.
WORD EffectiveTag(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return f.wFormatTag;
  // The extensible part adds 22 bytes; with fewer, the cast below would read past the format.
  if (f.cbSize < 22) return 0;
  const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
  if (x.SubFormat.Data2 != 0 || x.SubFormat.Data3 != 0x0010 ||
      std::memcmp(x.SubFormat.Data4, kSubtypeData4, 8) != 0 || x.SubFormat.Data1 > 0xFFFF)
    return 0;
  return WORD(x.SubFormat.Data1);
}

}  // namespace

// Frames must be packed without padding: 16-bit stereo needs a block size of exactly 4.
bool ReadableFormat(const WAVEFORMATEX& f) {
  const WORD tag = EffectiveTag(f);
  const uint32_t bytes = f.wBitsPerSample / 8u;
  if (f.wBitsPerSample % 8 != 0 || f.nChannels == 0 || f.nChannels > 32 ||
      f.nBlockAlign != f.nChannels * bytes || f.nSamplesPerSec < 1000 || f.nSamplesPerSec > 768000)
    return false;
  if (tag == WAVE_FORMAT_IEEE_FLOAT) return bytes == 4;
  if (tag == WAVE_FORMAT_PCM) return bytes >= 1 && bytes <= 4;
  return false;
}

bool SourceConverter::Init(const WAVEFORMATEX& in, uint32_t outRate, uint16_t outChannels) {
  if (!ReadableFormat(in) || outRate == 0 || outChannels < 1 || outChannels > 2) return false;
  m_float = EffectiveTag(in) == WAVE_FORMAT_IEEE_FLOAT;
  m_bytesPerSample = in.wBitsPerSample / 8u;
  m_inChannels = in.nChannels;
  m_blockAlign = in.nBlockAlign;
  m_inRate = in.nSamplesPerSec;
  m_outRate = outRate;
  m_outChannels = outChannels;
  m_step = double(m_inRate) / double(m_outRate);
  m_pos = 0.0;
  m_havePrev = false;
  return true;
}

float SourceConverter::Read(const uint8_t* p) const {
  if (m_float) {
    float v;
    std::memcpy(&v, p, 4);
    // A NaN or infinity would spread into the interpolated and mixed samples.
    return std::isfinite(v) ? v : 0.0f;
  }
  switch (m_bytesPerSample) {
    case 1: return (float(p[0]) - 128.0f) / 128.0f;
    case 2: return float(int16_t(uint16_t(p[0] | p[1] << 8))) / 32768.0f;
    // The bytes fill the top of 32 bits, so shifting back extends the sign: FF FF FF becomes -1.
    case 3: return float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) /
                   8388608.0f;
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return float(double(v) / 2147483648.0);
    }
  }
}

// Silent or null data still counts as frames of zeros, so time moves on.
void SourceConverter::Push(const uint8_t* data, uint32_t frames, bool silent, std::vector<float>& out) {
  for (uint32_t i = 0; i < frames; ++i) {
    float frame[2] = {0.0f, 0.0f};
    if (!silent && data) {
      const uint8_t* p = data + size_t(i) * m_blockAlign;
      const float left = Read(p);
      const float right = m_inChannels > 1 ? Read(p + m_bytesPerSample) : left;
      if (m_outChannels == 1) {
        frame[0] = m_inChannels > 1 ? 0.5f * (left + right) : left;
      } else {
        frame[0] = left;
        frame[1] = right;
      }
    }
    if (m_inRate == m_outRate) {
      out.insert(out.end(), frame, frame + m_outChannels);
      continue;
    }
    // The first frame yields nothing yet: interpolation needs two.
    if (!m_havePrev) {
      std::copy(frame, frame + 2, m_prev);
      m_havePrev = true;
      continue;
    }
    // Outputs that fall between the previous input frame and this one.
    while (m_pos < 1.0) {
      const float t = float(m_pos);
      for (uint16_t c = 0; c < m_outChannels; ++c) out.push_back(m_prev[c] + (frame[c] - m_prev[c]) * t);
      m_pos += m_step;
    }
    // Rebases the position on the new frame. At 96000 to 48000 the step is 2, so every second
    // input frame gives no output.
    m_pos -= 1.0;
    std::copy(frame, frame + 2, m_prev);
  }
}

void ToPcm(const float* in, size_t samples, uint16_t bits, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i) {
    const float v = std::clamp(in[i], -1.0f, 1.0f);
    if (bits == 8) {
      out[i] = uint8_t(std::clamp(std::lround(v * 128.0f) + 128, 0L, 255L));
    } else {
      // Full scale 1.0 would be 32768, one too many, and is held at 32767.
      const auto s = int16_t(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
      std::memcpy(out + 2 * i, &s, 2);
    }
  }
}

}  // namespace sopra
