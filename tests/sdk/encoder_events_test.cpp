// The encoder's events through one mapping, with the SDK's and Brimcast's
// differences as table entries, and without a record (Brimlite).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/recorder/encoder_events.h"

namespace {

// Writes down, as text, the calls that MapEncoderEvent makes on its target, so that a table can
// compare them in order. Map runs one event against a fresh Target, while the status record is
// handed in and keeps its contents from one event to the next. The first test runs two code tables
// over one record; the second passes no record and a default table.
struct Target : IEncoderEventTarget {
  RecLiveStatus* record = nullptr;
  std::vector<std::string> calls;
  void EncoderStopAsked(int event, unsigned value) override {
    calls.push_back("stop " + std::to_string(event) + " " + std::to_string(value));
  }
  void EncoderOutputFailed(int output, uint32_t error) override {
    calls.push_back("failed " + std::to_string(output) + " " + std::to_string(error));
  }
  void EncoderReport(int32_t code, unsigned value) override {
    // The attempt as the host would read it during the report.
    const int attempt = record ? record->rtmp[0].attempt : -1;
    calls.push_back("report " + std::to_string(code) + " " + std::to_string(value) + " a" + std::to_string(attempt));
  }
  void EncoderCloudUrl(void*) override { calls.push_back("url"); }
};

// Both tables share the codes 24 to 29 and 31; only the notification code and the reporting of
// RTMP statistics without data differ.
EncoderEventCodes Codes(bool statsWithoutRecord, int32_t notify) {
  EncoderEventCodes codes;
  codes.statistics = 24;
  codes.frameDropped = 25;
  codes.rtmpLost = 26;
  codes.rtmpReconnecting = 27;
  codes.rtmpReconnected = 28;
  codes.rtmpReconnectFailed = 29;
  codes.rtmpNotify = notify;
  codes.rtmpStats = 31;
  codes.rtmpStatsWithoutRecord = statsWithoutRecord;
  return codes;
}

// The record is also given to the target, so a report shows the attempt as it stood during the
// call, before any later clearing.
std::vector<std::string> Map(const EncoderEventCodes& codes, RecLiveStatus* record, int event, int param1,
                             void* param2) {
  Target target;
  target.record = record;
  MapEncoderEvent(codes, record, target, event, param1, param2);
  return target.calls;
}

using Calls = std::vector<std::string>;

TEST(EncoderEvents, StopsAndReportsByTable) {
  RecLiveStatus record{};
  // These bytes serve as statistics and as a notification; the leading 7 is what the checks after
  // the loop look for.
  uint8_t data[64] = {7};
  int32_t attempt = 3;
  int diskFull = 112;
  const EncoderEventCodes sdk = Codes(false, 30);
  const EncoderEventCodes cast = Codes(true, EncoderEventCodes::kNotReported);
  struct Case {
    const EncoderEventCodes* codes;
    int event, param1;
    void* param2;
    Calls expected;
  } cases[] = {
      {&sdk, eEncStopped, 6, nullptr, {"stop 1 6"}},
      {&sdk, eEncEncodeError, 0, nullptr, {"stop 2 53"}},
      {&sdk, eEncOutputError, 4, &diskFull, {"failed 4 112", "stop 4 4"}},
      {&sdk, eEncStatistics, 0, data, {"report 24 0 a0"}},
      {&sdk, eEncStatistics, kFinalStatistics, data, {}},  // into the record only
      {&sdk, eEncFrameDropped, 99, nullptr, {"report 25 99 a0"}},
      {&sdk, eEncRtmpLost, 2, data, {}},  // not an RTMP output
      {&sdk, eEncRtmpReconnecting, 3, &attempt, {"report 27 0 a3"}},
      {&sdk, eEncRtmpReconnected, 3, nullptr, {"report 28 0 a3"}},  // cleared after the report
      {&sdk, eEncRtmpStats, 4, nullptr, {}},
      {&sdk, eEncRtmpStats, 4, data, {"report 31 1 a0"}},
      {&sdk, eEncRtmpNotify, 6, data, {"report 30 3 a0"}},
      {&sdk, eEncQueryCloudUrl, 0, data, {"url"}},
      {&sdk, 12, 0, data, {}},
      {&cast, eEncRtmpStats, 5, nullptr, {"report 31 2 a0"}},
      {&cast, eEncRtmpNotify, 5, data, {}},
  };
  // The order of the rows matters, as they share the record: reconnecting stores attempt 3, and
  // the next row still reports it before it is cleared. RTMP outputs start at 3, so output 6 is
  // reported as 3 and kept in rtmp[3].
  for (const Case& c : cases) {
    EXPECT_EQ(Map(*c.codes, &record, c.event, c.param1, c.param2), c.expected) << c.event << " " << c.param1;
  }
  EXPECT_EQ(record.stats.elapsedMs, 7);  // the statistics came from data
  EXPECT_EQ(record.rtmp[0].attempt, 0);
  EXPECT_EQ(record.rtmp[3].notify[0], 7);
  EXPECT_EQ(record.rtmp[2].notify[0], 0);  // Brimcast keeps no notification
}

TEST(EncoderEvents, WithoutRecordOnlyStopsAndTheUrlQuery) {
  EncoderEventCodes none;
  uint8_t data[64] = {};
  // Output 3 is a valid RTMP output, so the RTMP events are silent here for want of a record, not
  // because of their output number.
  for (int event = 1; event <= 14; ++event) {
    const Calls calls = Map(none, nullptr, event, 3, data);
    const bool stop = event == eEncStopped || event == eEncEncodeError || event == eEncOutputError;
    // An output error makes two calls, the failure and then the stop; the other stops and the URL
    // query make one.
    EXPECT_EQ(calls.size(), event == eEncOutputError ? 2u : stop || event == eEncQueryCloudUrl ? 1u : 0u) << event;
  }
}

}  // namespace
