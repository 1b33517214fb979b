// The encoder's events as the recorders turn them into host status codes.
// The SDK and the older editions differ only in the numbers they report and
// in what they do when a stop is asked: the table and the target say that.
#pragma once

#include <cstdint>

#include "sdk/recorder/rec_status.h"

// The host code of each reported event; kNotReported leaves it out.
struct EncoderEventCodes {
  static constexpr int32_t kNotReported = -1;
  int32_t statistics = kNotReported;
  int32_t frameDropped = kNotReported;
  int32_t rtmpLost = kNotReported;
  int32_t rtmpReconnecting = kNotReported;
  int32_t rtmpReconnected = kNotReported;
  int32_t rtmpReconnectFailed = kNotReported;
  int32_t rtmpNotify = kNotReported;
  int32_t rtmpStats = kNotReported;
  // RTMP statistics are reported even when the encoder hands no record.
  bool rtmpStatsWithoutRecord = false;
};

class IEncoderEventTarget {
 public:
  // The encoder stopped (event 1, value p1), failed (event 2, value 53) or
  // lost an output (event 4, value: the output index).
  virtual void EncoderStopAsked(int event, unsigned value) = 0;
  // An output failed to write (event 4, before the stop is asked), with the
  // error it gave: 112 for a full disk.
  virtual void EncoderOutputFailed(int output, uint32_t error) {
    (void)output;
    (void)error;
  }
  // New statistics are in the status record.
  virtual void EncoderStatistics(int32_t code) { EncoderReport(code, 0); }
  virtual void EncoderReport(int32_t code, unsigned value) = 0;
  // The encoder asks for the cloud output's URL (event 14).
  virtual void EncoderCloudUrl(void* answer) { (void)answer; }

 protected:
  ~IEncoderEventTarget() = default;
};

// record: the status record the statistics and RTMP states go into; null
// for an edition that keeps none.
void MapEncoderEvent(const EncoderEventCodes& codes, RecLiveStatus* record, IEncoderEventTarget& target,
                     int event, int param1, void* param2);
