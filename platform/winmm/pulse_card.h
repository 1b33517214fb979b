// The PulseAudio card of the card model: one speaker destination whose mute
// control is the mute of the server's default sink. Each call connects to
// the server (never starting one) and gives up after timeoutMs.
#pragma once

namespace mm::internal {

// Whether the card model gets the PulseAudio card: the same choice as the
// Core Audio stand-in's device model (CASTDESK_AUDIO_MODEL).
bool PulseCardWanted();
// 1 muted, 0 not, -1 when the server cannot be asked.
int PulseDefaultSinkMuted(int timeoutMs);
bool PulseSetDefaultSinkMute(bool mute, int timeoutMs);

}  // namespace mm::internal
