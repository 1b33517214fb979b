/*
 * Turns one raw encoder event into calls on the target, with the code table deciding which number
 * the host hears and whether it hears anything. Data kept in the record is copied in before the
 * target is called, so a host that reads the record on being notified finds the new values. Stop
 * events reach the target whatever the table holds.
 */
#include "sdk/recorder/encoder_events.h"

#include <atomic>
#include <cstring>

void MapEncoderEvent(const EncoderEventCodes& codes, RecLiveStatus* record, IEncoderEventTarget& target,
                     int event, int param1, void* param2) {
  constexpr int32_t kNone = EncoderEventCodes::kNotReported;
  auto report = [&](int32_t code, unsigned value) {
    if (code != kNone) target.EncoderReport(code, value);
  };
  // Events 5 to 10 name an RTMP output (3 to 6); the host hears it from 0.
  RtmpOutputState* entry = nullptr;
  // Output 4, for example, gives entry 1. Without a record, or with an output outside 3 to 6,
  // entry stays null and the RTMP cases end unreported.
  if (record && param1 >= eOutCloudRtmp && param1 <= eOutRtmp3) entry = &record->rtmp[param1 - eOutCloudRtmp];
  // Wraps to a huge number for outputs below 3, so it may be used only after the entry check.
  const unsigned rtmpIndex = unsigned(param1 - eOutCloudRtmp);
  switch (event) {
    case eEncStopped:
      target.EncoderStopAsked(event, unsigned(param1));
      break;
    case eEncEncodeError:
      target.EncoderStopAsked(event, 53);
      break;
    case eEncStatistics:
      if (codes.statistics == kNone) break;
      if (record && param2) std::memcpy(&record->stats, param2, sizeof(EncoderStats));
      // The last counts of a stopping run go into the record only.
      if (param1 != kFinalStatistics) target.EncoderStatistics(codes.statistics);
      break;
    case eEncOutputError:
      target.EncoderOutputFailed(param1, param2 ? uint32_t(*static_cast<int*>(param2)) : 0);
      target.EncoderStopAsked(event, unsigned(param1));
      break;
    case eEncRtmpLost:
      if (!entry) break;
      if (param2) entry->lostError = *static_cast<int32_t*>(param2);
      report(codes.rtmpLost, rtmpIndex);
      break;
    case eEncRtmpReconnecting:
      if (!entry) break;
      if (param2) std::atomic_ref<int32_t>(entry->attempt).store(*static_cast<int32_t*>(param2));
      report(codes.rtmpReconnecting, rtmpIndex);
      break;
    case eEncRtmpReconnected:
      if (!entry) break;
      // Reported before the reset, so a target reading the record during the call still sees the
      // attempt that succeeded.
      report(codes.rtmpReconnected, rtmpIndex);
      std::atomic_ref<int32_t>(entry->attempt).store(0);
      break;
    case eEncRtmpReconnectFailed:
      if (!entry) break;
      if (param2) {
        entry->reconnectError = static_cast<int32_t*>(param2)[0];
        entry->nextAttemptMs = static_cast<int32_t*>(param2)[1];
      }
      report(codes.rtmpReconnectFailed, rtmpIndex);
      break;
    case eEncRtmpStats:
      if (!entry || codes.rtmpStats == kNone) break;
      if (param2) std::memcpy(&entry->sendStats, param2, sizeof(RtmpSendStats));
      // Without data the record keeps its earlier figures.
      if (param2 || codes.rtmpStatsWithoutRecord) report(codes.rtmpStats, rtmpIndex);
      break;
    case eEncRtmpNotify:
      if (!entry || !param2 || codes.rtmpNotify == kNone) break;
      // The length comes from the record's field, so param2 must point to at least that many
      // bytes.
      std::memcpy(entry->notify, param2, sizeof(entry->notify));
      report(codes.rtmpNotify, rtmpIndex);
      break;
    case eEncFrameDropped:
      report(codes.frameDropped, unsigned(param1));
      break;
    case eEncQueryCloudUrl:
      if (param2) target.EncoderCloudUrl(param2);
      break;
    default:
      break;
  }
}
