// Simulated sound cards of the waveIn tests: a playback destination and a
// wave-in destination with the recording sources a test lists.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "platform/winmm/sim_cards.h"

namespace wavetest {

inline mm::SimLineSpec Line(const std::u16string& name, DWORD type, double toneHz = 440.0) {
  mm::SimLineSpec line;
  line.name = name;
  line.componentType = type;
  line.signal.frequencyHz = toneHz;
  return line;
}

constexpr DWORD kAnalog = mm::MIXERLINE_COMPONENTTYPE_SRC_ANALOG;
constexpr DWORD kMicrophone = mm::MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
constexpr DWORD kLineIn = mm::MIXERLINE_COMPONENTTYPE_SRC_LINE;
constexpr DWORD kWaveOut = mm::MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
constexpr DWORD kCompactDisc = mm::MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;

// Destination 0 "Speakers" (wave out, microphone, line in, CD played back)
// and destination 1 "Recording Control", the wave-in destination.
inline mm::SimCardSpec Card(const std::u16string& name, mm::SimListKind list,
                            std::vector<mm::SimLineSpec> recording) {
  mm::SimCardSpec card;
  card.name = name;
  mm::SimLineSpec speakers = Line(u"Speakers", mm::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
  speakers.sources = {Line(u"Wave", kWaveOut), Line(u"Mic", kMicrophone), Line(u"Line In", kLineIn),
                      Line(u"CD Audio", kCompactDisc)};
  mm::SimLineSpec capture = Line(u"Recording Control", mm::MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
  capture.list = list;
  capture.sources = std::move(recording);
  card.destinations = {speakers, capture};
  return card;
}

// The usual recording sources: a stereo mix (1000 Hz), a microphone (440 Hz)
// and a line input (700 Hz).
inline std::vector<mm::SimLineSpec> UsualSources() {
  return {Line(u"Stereo Mix", kAnalog, 1000.0), Line(u"Mic Volume", kMicrophone, 440.0),
          Line(u"Line Volume", kLineIn, 700.0)};
}

inline std::u16string Id(const std::u16string& card, const std::u16string& source) {
  return card + u"->Recording Control->" + source;
}

}  // namespace wavetest
