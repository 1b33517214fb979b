// The card model's own structures, shared by the mixer calls and the waveIn
// streams of the stand-in. Everything here is guarded by Model::mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/winmm/sim_cards.h"

namespace mm::internal {

struct Control {
  MIXERCONTROLW info{};
  DWORD channels = 1;  // value channels: 1 for a uniform control
  DWORD items = 1;     // 1, or the items of a list control
  // Item-major: item i, channel c at [i * channels + c].
  std::vector<LONG> values;
};

struct Line {
  DWORD lineId = 0;
  DWORD destination = 0;
  DWORD source = 0;
  bool isSource = false;
  DWORD componentType = 0;
  DWORD channels = 2;
  std::u16string name;
  bool infoFails = false;
  SimSignal signal;
  std::vector<Control> controls;
  std::vector<Line> sources;
  std::vector<int> itemSources;  // list item i is the source itemSources[i]
};

struct Card {
  SimCardSpec spec;
  std::vector<Line> destinations;
  uint32_t faults = 0;
  std::atomic<bool> removed{false};
  int openStreams = 0;
  int streamsOpened = 0;
  int controlWrites = 0;
  // The PulseAudio card: its speaker mute is the server's default sink's.
  bool pulse = false;
};

// A source the wave-in destination records now, at a linear gain.
struct RecordedSignal {
  SimSignal signal;
  double gain = 1.0;
};

struct Model {
  Model();
  std::mutex mutex;
  std::vector<std::shared_ptr<Card>> cards;
  // Open mixer handles and the card each names.
  std::map<uintptr_t, std::shared_ptr<Card>> handles;
  uintptr_t nextHandle = 0x1000;
};

Model& TheModel();

// Under the lock: the card of a waveIn id (WAVE_MAPPER = the first), or null.
std::shared_ptr<Card> WaveInCard(UINT deviceId);
UINT WaveInCount();
// Under the lock: what the card's wave-in destination records now.
std::vector<RecordedSignal> RecordedSignals(const Card& card);

}  // namespace mm::internal
