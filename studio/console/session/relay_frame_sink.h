// Where a selected relay panel's frames go: the source model, which hands
// them to the SDK's picture source unless the source is paused.
#pragma once

namespace console {

class RelayFrameSink {
 public:
  virtual ~RelayFrameSink() = default;
  // On the panel's player thread; BGRA pixels.
  virtual void TakeRelayFrame(int width, int height, const void* pixels, int stride) = 0;
};

}  // namespace console
