// The nine output slots of the encoder object.
#pragma once

#include <cstdint>

#include "base/gstring.h"

class CBaseContainer;
struct OutputSlot;

// Where an output's own events go: the encoder object, which turns them
// into its events.
class OutputEvents {
 public:
  virtual ~OutputEvents() = default;
  // A step of an RTMP output's reconnection (0 lost, 1 statistics, 2 notice,
  // 3 reconnecting, 4 reconnected, 5 reconnect failed) with its data.
  virtual void OnRtmpEvent(int kind, void* data, OutputSlot* slot) = 0;
};

struct OutputSlot {
  int32_t index = 0;
  CBaseContainer* object = nullptr;  // made by Start, deleted by Stop
  OutputEvents* owner = nullptr;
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
