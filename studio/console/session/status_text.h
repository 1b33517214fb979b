// Texts of the status line and the live-time label, and the reconnect
// values, read when the SDK reports so that they travel with the signal.
#pragma once

#include <cstdint>

#include <QString>

struct RecLiveStatus;

namespace console {

// " Fps:%1(%2)  Up:%3 kbit/s"; both frame rates read 0.0 while the source
// is paused.
QString StatisticsText(bool sourceActive, float inputFps, float encodeFps, int sendRateBps);

// The time label: the remaining time of a time-limited live (authority 202
// or 203) or the encoder's elapsed time, as a time of day "HH:mm:ss".
QString LiveTimeText(bool liveTimeLimited, int authorityCode, int remainSeconds, int32_t elapsedMs);

// Attempt number and delay of the RTMP output an event names, taken when the
// SDK reports (it resets the attempt to 0 right after status 29). Zero for a
// missing record or an index outside the four RTMP outputs.
struct ReconnectInfo {
  int attempt = 0;
  int nextAttemptMs = 0;
};
ReconnectInfo ReadReconnectInfo(const RecLiveStatus* status, unsigned outputIndex);

QString LostText();
QString ReconnectingText(int attempt);
QString ReconnectedText(int attempt);
QString ReconnectFailedText(int attempt, int nextAttemptMs);
// The console ends the broadcast from the fourth failed attempt on; ">="
// so that a skipped report cannot leave it reconnecting for ever.
inline bool StopAfterFailedReconnect(int attempt) { return attempt >= 4; }

}  // namespace console
