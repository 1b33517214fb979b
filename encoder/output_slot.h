// The nine output slots of the encoder object and what an RTMP output offers
// the encoder beside the container operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/gstring.h"

class CBaseContainer;
class CFerrox;

// Counts of an RTMP output's send queue, written by its threads and read by
// the frame path to drop input while the upload is congested.
struct RtmpQueueCounts {
  std::atomic<int32_t> videoTags{0};
  std::atomic<int32_t> keyFrameTags{0};
};

class IRtmpOutput {
 public:
  virtual ~IRtmpOutput() = default;
  // Opens the connection again after a loss; false with the last error set.
  virtual bool Reconnect() = 0;
  virtual const RtmpQueueCounts* QueueCounts() const = 0;
  // Connected and sending; false while the output is reconnecting, when its
  // queue holds the outage and says nothing about the upload's speed.
  virtual bool IsConnected() const = 0;
};

struct OutputSlot {
  int32_t index = 0;
  CBaseContainer* object = nullptr;  // made by Start, deleted by Stop
  IRtmpOutput* rtmp = nullptr;       // the same object, for RTMP outputs
  CFerrox* owner = nullptr;
  GString path;  // file path, RTMP URL, or for output 3 the URL from the host
  GString text2;
  GString text3;
  GString userId;  // output 3
  int64_t timeOffset = 0;
};

inline bool IsRtmpOutput(int32_t index) { return index >= 3 && index <= 6; }

// Makes the writer of an output index; null with the last error set when the
// output is not available in this build.
CBaseContainer* MakeOutput(OutputSlot* slot);
