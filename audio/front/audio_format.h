// Sample kinds, speaker layouts and the format checks shared by the
// converter and the mixer.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

// The mixer's internal format: 32-bit float samples.
constexpr WORD kInternalFloatTag = 0xFFFD;

// Sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE, as they stand in WAV files.
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

enum ESampleKind : int32_t {
  KindU8 = 0,
  KindS16 = 1,
  KindS32 = 2,
  KindF32 = 3,
  KindInternal = 4,
  KindS24 = 5,  // packed 3-byte samples
};

// Speaker positions 0..18 and their channel-mask bits.
enum ESpeaker : int32_t {
  SpFL, SpFR, SpFC, SpLFE, SpBL, SpBR, SpFLC, SpFRC, SpBC, SpSL, SpSR,
  SpTC, SpTFL, SpTFC, SpTFR, SpTBL, SpTBC, SpTBR, SpMONO,
  kSpeakerPositions
};
uint32_t SpeakerMask(int32_t position);

constexpr uint32_t kMaxChannels = 18;   // 19 positions, one of them MONO
constexpr uint32_t kMinRate = 5;        // a 200 ms chunk needs at least one frame
constexpr uint32_t kMaxRate = 768000;
constexpr uint32_t kMaxRouteTerms = 32;
constexpr uint32_t kMaxRoutes = 32;

struct ChannelEntry {
  uint32_t mask;
  int32_t position;
  uint32_t channel;
  float weight;
};

struct ChannelRoute {
  uint32_t mask;
  uint32_t count;
  ChannelEntry terms[kMaxRouteTerms];  // channel and weight of each source
};

// True for a format the converter can read and write: 1..18 channels, 5 Hz
// to 768 kHz, 8/16/24/32-bit samples and a block of exactly one frame.
bool IsUsableFormat(const WAVEFORMATEX& format);

// True when the format carries the channel mask of an extension.
bool HasChannelMask(const WAVEFORMATEX& format);
ESampleKind SampleKindOf(const WAVEFORMATEX& format);
// Fills up to kSpeakerPositions entries, never more than nChannels.
uint32_t BuildLayout(const WAVEFORMATEX& format, ChannelEntry* entries);
// Routes for each output entry; returns the number of routes.
uint32_t BuildRoutes(const ChannelEntry* inputs, uint32_t inputCount, const ChannelEntry* outputs,
                     uint32_t outputCount, ChannelRoute* routes);
// Copies min(cbSize + 18, 40) bytes of a format into a zeroed extensible
// record; a longer extension is cut, and cbSize says so.
WAVEFORMATEXTENSIBLE CopyFormat(const WAVEFORMATEX& format);
