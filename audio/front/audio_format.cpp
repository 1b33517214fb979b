/*
 * Checks wave formats, works out which speaker each channel of a frame belongs to, and decides
 * with what weights the channels of one layout feed those of another. BuildLayout turns a format
 * into a list of positions and channel numbers. Two such lists, source and target, go to
 * BuildRoutes, which looks each position up in the fallback table and fills one list of weighted
 * sources per output. No state is kept between calls, and the entry and route arrays belong to the
 * caller.
 */
#include "audio/front/audio_format.h"

#include <cstring>

#include "audio/ivarnel.h"  // FormatCopyBytes
#include "base/gringarray.h"  // GuidEquals

namespace {

struct Candidate {
  int8_t position;  // -1 ends the row
  // Real entries start at level 1, because BuildRoutes uses 0 for "no level chosen yet". Entries
  // stand in rising order of level, so a change of level ends the search.
  int8_t level;
};

// For each position, the positions to take from, each with a level: lower
// levels are preferred, and every entry of the first level that yields
// anything is taken together.
constexpr Candidate kFallback[kSpeakerPositions][18] = {
    /* FL   */ {{SpFL, 1}, {SpFLC, 2}, {SpTFL, 2}, {SpSL, 3}, {SpBL, 4}, {SpTBL, 4}, {-1, 0}},
    /* FR   */ {{SpFR, 1}, {SpFRC, 2}, {SpTFR, 2}, {SpSR, 3}, {SpBR, 4}, {SpTBR, 4}, {-1, 0}},
    /* FC   */ {{SpFC, 1}, {SpTFC, 2}, {SpTFL, 3}, {SpTFR, 3}, {SpFLC, 4}, {SpFRC, 4}, {SpFL, 5},
                {SpFR, 5}, {-1, 0}},
    /* LFE  */ {{SpLFE, 1}, {SpFL, 2}, {SpFR, 2}, {SpSL, 2}, {SpSR, 2}, {-1, 0}},
    /* BL   */ {{SpBL, 1}, {SpTBL, 2}, {SpSL, 3}, {SpFL, 4}, {SpFLC, 5}, {-1, 0}},
    /* BR   */ {{SpBR, 1}, {SpTBR, 2}, {SpSR, 3}, {SpFR, 4}, {SpFRC, 5}, {-1, 0}},
    /* FLC  */ {{SpFLC, 1}, {SpFL, 2}, {SpTFL, 2}, {SpSL, 3}, {SpBL, 4}, {SpTBL, 4}, {-1, 0}},
    /* FRC  */ {{SpFRC, 1}, {SpFR, 2}, {SpTFR, 2}, {SpSR, 3}, {SpBR, 4}, {SpTBR, 4}, {-1, 0}},
    /* BC   */ {{SpBC, 1}, {SpTBC, 2}, {SpTC, 2}, {-1, 0}},
    /* SL   */ {{SpSL, 1}, {SpFL, 2}, {SpBL, 2}, {SpFLC, 3}, {SpTFL, 3}, {SpTBL, 3}, {-1, 0}},
    /* SR   */ {{SpSR, 1}, {SpFR, 2}, {SpBR, 2}, {SpFRC, 3}, {SpTFR, 3}, {SpTBR, 3}, {-1, 0}},
    /* TC   */ {{SpTC, 1}, {SpTFC, 2}, {SpTBC, 2}, {SpTFL, 3}, {SpTFR, 3}, {SpTBL, 3}, {SpTBR, 3},
                {-1, 0}},
    /* TFL  */ {{SpTFL, 1}, {SpFL, 2}, {SpFLC, 2}, {-1, 0}},
    /* TFC  */ {{SpTFC, 1}, {SpFC, 2}, {SpTFL, 3}, {SpTFR, 3}, {-1, 0}},
    /* TFR  */ {{SpTFR, 1}, {SpFR, 2}, {SpFRC, 2}, {-1, 0}},
    /* TBL  */ {{SpTBL, 1}, {SpBL, 2}, {SpSL, 3}, {-1, 0}},
    /* TBC  */ {{SpTBC, 1}, {SpBC, 2}, {SpTBL, 3}, {SpTBR, 3}, {-1, 0}},
    /* TBR  */ {{SpTBR, 1}, {SpBR, 2}, {SpSR, 3}, {-1, 0}},
    /* MONO */ {{SpMONO, 1}, {SpFL, 2}, {SpFR, 2}, {SpFC, 2}, {SpBL, 2}, {SpBR, 2}, {SpSL, 2},
                {SpSR, 2}, {SpFLC, 2}, {SpFRC, 2}, {SpTFL, 2}, {SpTFC, 2}, {SpTFR, 2}, {SpTC, 2},
                {SpTBL, 2}, {SpTBC, 2}, {SpTBR, 2}, {SpBC, 2}},
};

// The bound of 18 matters for the MONO row, which fills every slot and so has no -1 to stop at.
// The position is used as an index unchecked and must be 0..18.
int32_t RowLength(int32_t position) {
  int32_t n = 0;
  while (n < 18 && kFallback[position][n].position >= 0) ++n;
  return n;
}

// Returns a pointer into the caller's array, from which BuildRoutes gets the entry's index by
// subtraction.
const ChannelEntry* FindByPosition(const ChannelEntry* entries, uint32_t count, int32_t position) {
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].position == position) return &entries[i];
  return nullptr;
}

// Channels whose sound spreads over several outputs lose a fifth of it.
bool IsSpreadDamped(int32_t position) {
  return position == SpFC || position == SpLFE || position == SpBC || position == SpTC ||
         position == SpTFC || position == SpTBC;
}

}  // namespace

uint32_t SpeakerMask(int32_t position) {
  // MONO is tested first, since the range check below would turn it away. It has the top bit to
  // itself; the others use bits 0..17, so SpLFE (3) gives 8.
  if (position == SpMONO) return 0x80000000u;
  if (position < 0 || position >= SpMONO) return 0;
  return 1u << position;
}

bool HasChannelMask(const WAVEFORMATEX& format) {
  // The extension adds 22 bytes to the 18 of WAVEFORMATEX; with a smaller cbSize the mask may not
  // be there to read. The internal tag counts too, because BeginOutput changes the tag of a copied
  // format and leaves its mask in place.
  return (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE || format.wFormatTag == kInternalFloatTag) &&
         format.cbSize >= 22;
}

bool IsUsableFormat(const WAVEFORMATEX& format) {
  if (format.nChannels == 0 || format.nChannels > kMaxChannels) return false;
  if (format.nSamplesPerSec < kMinRate || format.nSamplesPerSec > kMaxRate) return false;
  const uint32_t bits = format.wBitsPerSample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // Padded frames are refused: six channels of 24 bits must give exactly 18 bytes.
  return format.nBlockAlign == format.nChannels * (bits / 8);
}

ESampleKind SampleKindOf(const WAVEFORMATEX& format) {
  const uint32_t bits = format.wBitsPerSample;
  if (bits == 8) return KindU8;
  if (bits == 24) return KindS24;
  // Any other width counts as 16 bits, so the format should have passed IsUsableFormat first.
  if (bits != 32) return KindS16;
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    // The cast reads beyond WAVEFORMATEX, which the cbSize test above allows. Every sub-format
    // except PCM is taken as float.
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    return GuidEquals(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ? KindS32 : KindF32;
  }
  if (format.wFormatTag == WAVE_FORMAT_PCM) return KindS32;
  if (format.wFormatTag == kInternalFloatTag) return KindInternal;
  return KindF32;
}

uint32_t BuildLayout(const WAVEFORMATEX& format, ChannelEntry* entries) {
  const uint32_t channels = format.nChannels;
  uint32_t count = 0;
  auto add = [&](int32_t position) {
    // The running count doubles as the channel number, so entry i describes sample i of the
    // interleaved frame.
    entries[count] = ChannelEntry{SpeakerMask(position), position, count, 1.0f};
    ++count;
  };
  if (HasChannelMask(format)) {
    const DWORD mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).dwChannelMask;
    // A mask with more bits than channels names speakers the frame does not hold.
    for (int32_t p = 0; p < kSpeakerPositions && count < channels; ++p)
      if (mask & SpeakerMask(p)) add(p);
    // A single channel without a known mask bit becomes MONO; the filling loop below would make it
    // front left.
    if (count == 0 && channels == 1) {
      add(SpMONO);
      return count;
    }
    // Channels the mask does not name take the lowest free positions. Four channels with mask 0x3
    // become FL, FR, FC and LFE.
    for (int32_t p = 0; p < kSpeakerPositions && count < channels; ++p)
      if (!FindByPosition(entries, count, p)) add(p);
    return count;
  }
  if (channels == 1) {
    add(SpMONO);
    return count;
  }
  // Without a mask, channel c takes position c, so six channels are FL, FR, FC, LFE, BL, BR.
  for (uint32_t c = 0; c < channels && c < uint32_t(kSpeakerPositions); ++c) add(int32_t(c));
  return count;
}

// Works in two passes: outputs first pick their sources, then inputs nobody picked are handed out.
// The routes array needs room for outputCount entries, up to kMaxRoutes, and inputCount may not
// exceed kSpeakerPositions, the size of the local arrays.
uint32_t BuildRoutes(const ChannelEntry* inputs, uint32_t inputCount, const ChannelEntry* outputs,
                     uint32_t outputCount, ChannelRoute* routes) {
  float remaining[kSpeakerPositions];
  uint32_t uses[kSpeakerPositions] = {};
  for (uint32_t i = 0; i < inputCount; ++i) remaining[i] = 1.0f;
  if (outputCount > kMaxRoutes) outputCount = kMaxRoutes;

  auto routeFor = [&](int32_t position) -> ChannelRoute* {
    for (uint32_t k = 0; k < outputCount; ++k)
      if (outputs[k].position == position) return &routes[k];
    return nullptr;
  };
  auto append = [](ChannelRoute& route, uint32_t channel, float weight) {
    if (route.count >= kMaxRouteTerms) return;
    route.terms[route.count] = ChannelEntry{0, 0, channel, weight};
    ++route.count;
  };

  // Each output takes the best-placed inputs there are.
  for (uint32_t k = 0; k < outputCount; ++k) {
    ChannelRoute& route = routes[k];
    route.mask = outputs[k].mask;
    route.count = 0;
    const int32_t row = outputs[k].position;
    int32_t chosen = 0;
    for (int32_t i = 0, n = RowLength(row); i < n; ++i) {
      const Candidate cand = kFallback[row][i];
      if (chosen != 0 && cand.level != chosen) break;
      const ChannelEntry* input = FindByPosition(inputs, inputCount, cand.position);
      if (!input) continue;
      const size_t index = size_t(input - inputs);
      // Two things lower a weight by 0.2 a step: each earlier use of the input and each term
      // already in the route. Stereo into MONO gives FL 1.0 and FR 0.8; a route with five terms
      // takes no more.
      const float weight = remaining[index] - 0.2f * float(route.count);
      if (weight > 0.0f) {
        // The level is fixed only once an input has really contributed, so a level whose inputs
        // are absent or used up falls through to the next.
        if (chosen == 0) chosen = cand.level;
        append(route, input->channel, weight);
        ++uses[index];
        remaining[index] -= 0.2f;
      }
    }
  }

  // Inputs no output took are spread over the outputs nearest to them.
  for (uint32_t i = 0; i < inputCount; ++i) {
    if (uses[i] != 0) continue;
    float w = remaining[i];
    const int32_t row = inputs[i].position;
    if (IsSpreadDamped(row)) w *= 0.8f;
    const int32_t n = RowLength(row);
    // Run twice, because the divisor must be known before the first term is written. Both runs
    // find the same outputs, as no position occurs twice in a row. With FL, FR and FC going to
    // stereo, FC has 0.8, loses 0.2 for the term already in each route, and is halved to 0.3 per
    // side.
    auto walk = [&](bool write, uint32_t spread) {
      uint32_t found = 0;
      int32_t chosen = 0;
      for (int32_t j = 0; j < n; ++j) {
        const Candidate cand = kFallback[row][j];
        if (chosen != 0 && cand.level != chosen) break;
        ChannelRoute* route = routeFor(cand.position);
        if (!route) continue;
        const float weight = w - 0.2f * float(route->count);
        if (weight <= 0.0f) continue;
        if (chosen == 0) chosen = cand.level;
        ++found;
        if (write) append(*route, inputs[i].channel, weight / float(spread));
      }
      return found;
    };
    const uint32_t spread = walk(false, 1);
    // With no output in its row the input is left out of the mix, and the division by zero is
    // avoided.
    if (spread > 0) walk(true, spread);
  }
  return outputCount;
}

WAVEFORMATEXTENSIBLE CopyFormat(const WAVEFORMATEX& format) {
  WAVEFORMATEXTENSIBLE copy;
  // Zeroing the whole record makes equal formats equal byte for byte, which the memcmp in
  // CVarnel::OnRecAudioDataSource relies on.
  std::memset(&copy, 0, sizeof(copy));
  std::memcpy(&copy, &format, FormatCopyBytes(format));
  if (copy.Format.cbSize > 22) copy.Format.cbSize = 22;
  return copy;
}
