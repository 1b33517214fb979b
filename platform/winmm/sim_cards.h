// The simulated sound cards under the waveIn and mixer stand-in. A test or
// host defines cards: each is one mixer (destinations with their sources,
// volume and mute controls, a MUX or MIXER recording selector) and, when it
// has one, one waveIn device that records the card's wave-in destination:
// the sources its selector picks and its mutes let through, at their volumes.
// Cards can be added and removed at any time; an open stream of a removed
// card stops returning buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winmm/winmm.h"

namespace mm {

struct SimSignal {
  enum Kind : int32_t { Silence, Tone };
  Kind kind = Tone;
  double frequencyHz = 440.0;
  double amplitude = 0.5;  // of full scale
};

enum SimListKind : int32_t {
  SimNoList,  // every unmuted source is recorded
  SimMux,     // MIXERCONTROL_CONTROLTYPE_MUX: exactly one source
  SimMixer,   // MIXERCONTROL_CONTROLTYPE_MIXER: any number of sources
};

struct SimLineSpec {
  std::u16string name;
  DWORD componentType = MIXERLINE_COMPONENTTYPE_SRC_LINE;
  DWORD channels = 2;
  bool volumeControl = true;  // MIXERCONTROL_CONTROLTYPE_VOLUME, one value per channel
  bool muteControl = true;    // MIXERCONTROL_CONTROLTYPE_MUTE, uniform
  bool muted = false;
  DWORD volume = 65535;
  DWORD volumeMinimum = 0;
  DWORD volumeMaximum = 65535;
  bool lineInfoFails = false;  // sources: mixerGetLineInfoW refuses this line
  SimSignal signal;            // sources: what the line carries

  // Destinations only.
  SimListKind list = SimNoList;
  bool listItemsReversed = false;  // items in reverse source order, as many drivers list them
  std::vector<SimLineSpec> sources;
};

struct SimCardSpec {
  std::u16string name;  // szPname of the mixer and the waveIn device, at most 31 characters
  WORD mid = 1;
  WORD pid = 1;
  MMVERSION driverVersion = 0x0500;
  bool waveIn = true;  // the card has a waveIn device
  DWORD formats = WAVE_FORMAT_4S16 | WAVE_FORMAT_4M16 | WAVE_FORMAT_2S16 | WAVE_FORMAT_2M16;
  WORD channels = 2;
  std::vector<SimLineSpec> destinations;
};

// Faults a card can be given; they hold until cleared (but CapsFailOnce).
enum SimCardFault : uint32_t {
  SimCardFaultNone = 0,
  SimCardCapsFailOnce = 1u << 0,  // the next mixerGetDevCapsW fails
  SimCardCapsFail = 1u << 1,      // mixerGetDevCapsW fails
  SimCardListTextFail = 1u << 2,  // list controls give no item names
  SimCardOpenFails = 1u << 3,     // waveInOpen refuses the device
};

// The process's card model, in its own shared library so that a back end
// and its host or test see the same cards. Lines are named by card, the
// destination's index and the source's index (-1 for the destination).
class MM_API SimulatedCardModel {
 public:
  // Appends a card: its mixer id is its place in the list, its waveIn id its
  // place among the cards that have one.
  void AddCard(const SimCardSpec& spec);
  bool RemoveCard(const std::u16string& name);
  // Removes every card.
  void Clear();
  bool SetFaults(const std::u16string& card, uint32_t faults);
  bool SetSignal(const std::u16string& card, int destination, int source, const SimSignal& signal);

  // Control state as the card holds it. Muted is false for a line without a
  // mute control; Volume is the largest channel value, -1 without a control.
  bool Muted(const std::u16string& card, int destination, int source);
  int64_t Volume(const std::u16string& card, int destination, int source);
  // Names of the selected items of the destination's list control, in item order.
  std::vector<std::u16string> Selected(const std::u16string& card, int destination);
  // waveIn streams of the card open now, and opened since it was added.
  int OpenStreams(const std::u16string& card);
  int StreamsOpened(const std::u16string& card);
  // mixerSetControlDetails calls that succeeded on the card.
  int ControlWrites(const std::u16string& card);
};

MM_API SimulatedCardModel& SimulatedCards();

}  // namespace mm
