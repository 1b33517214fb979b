// What every camera's DirectShow code shares: releasing an interface
// pointer, and the sample grabber's callback object.
#pragma once

#include "platform/dshow/dshow.h"

template <typename T>
void ReleaseOf(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

// The grabber's callback inside a camera: not reference-counted (it lives
// and dies with its camera); each buffer goes to the camera's frame handler.
class CameraSampleCallback : public ds::ISampleGrabberCB {
 public:
  using Deliver = void (*)(void* camera, double time, BYTE* buffer, LONG length);
  CameraSampleCallback(void* camera, Deliver deliver) : m_camera(camera), m_deliver(deliver) {}
  ds::HRESULT QueryInterface(const GUID& iid, void** object) override;
  ds::ULONG AddRef() override { return 2; }
  ds::ULONG Release() override { return 1; }
  ds::HRESULT SampleCB(double, void*) override { return 0; }
  ds::HRESULT BufferCB(double time, BYTE* buffer, LONG length) override {
    m_deliver(m_camera, time, buffer, length);
    return 0;
  }

 private:
  void* m_camera;
  Deliver m_deliver;
};
