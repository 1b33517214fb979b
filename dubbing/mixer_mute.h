// Muting a line of mixer device 0 through the mixer calls.
#pragma once

#include <QString>

namespace tessaro {

enum MixerLineKind { MixerSpeakers = 0, MixerMicrophone = 1, MixerWaveOut = 2, MixerSynthesizer = 3 };

// The steps of SetMixerLineMute; the message to show, empty when none. No
// mixer, a mixer that does not open or a line that does not exist: nothing,
// no message.
QString MixerLineMuteSteps(int line, bool mute);

}  // namespace tessaro
