// The interfaces a camera keeps of its capture graph, and their release;
// free of the SDK's camera names, so that the console's cameras hold them too.
#pragma once

#include "platform/dshow/dshow.h"

struct CaptureGraphParts {
  ds::ICaptureGraphBuilder2* builder = nullptr;
  ds::IMediaControl* control = nullptr;
  ds::IMediaEventEx* event = nullptr;
  ds::ISampleGrabber* grabber = nullptr;
};

// The grabber's callback off and every interface released.
void ReleaseCaptureGraph(CaptureGraphParts& graph);
// Stops the graph, which waits for its streaming thread, then releases it:
// never under a lock that thread may wait for.
void CloseCaptureGraph(CaptureGraphParts& graph);
