// A camera's capture graph: the device, a sample grabber that calls back on
// the streaming thread, and a null renderer. The SDK's cameras and the
// console's build it alike; what they ask for differs.
#pragma once

#include "platform/dshow/dshow.h"
#include "sdk/camera/graph_parts.h"
#include "sdk/camera/sample_callback.h"

class CCameraList;

struct CaptureGraphRequest {
  GUID grabberSubtype{};    // the subtype the grabber asks for
  bool exact = false;       // a capture format is chosen even without size or rate
  int width = 0;            // 0 x 0: the device's nearest to 640 x 480
  int height = 0;
  float fps = 0.0f;         // 0: the format's own
  GUID preferredSubtype{};  // the capture formats looked at first
  int bits = 0;             // bits per pixel wanted, for the fallback choice
};

struct CaptureGraph : CaptureGraphParts {
  // What the grabber connected with; the caller owns the media type.
  ds::AM_MEDIA_TYPE connected{};
  int width = 0;
  int height = 0;  // always positive
  float fps = 0.0f;
};

// Builds the graph of the device with this identity; on failure everything
// made so far is released and graph stays empty.
bool BuildCaptureGraph(CCameraList& devices, const char16_t* identity, const CaptureGraphRequest& request,
                       ds::ISampleGrabberCB* callback, CaptureGraph& graph);
