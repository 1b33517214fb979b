// An encoder object that hands every call to a real one: tests and
// benchmarks derive from it to watch the calls they care about.
#pragma once

#include "encoder/ferrox.h"

// Passes each call with its arguments unchanged to the wrapped object and hands back that object's
// result. A derived class overrides just the calls it wants to observe or alter, and reaches the
// real object through the protected pointer. No state is kept here besides that pointer, so
// settings and running state stay in the real object.
class ForwardingEncoder : public IFerrox {
 public:
  // The pointer is borrowed: nothing here deletes it or checks it for null, so the real object
  // must outlive the calls made through this one.
  explicit ForwardingEncoder(IFerrox* real) : m(real) {}
  int EncoderIsUsable(int k, int* a, int* b, int* c) override { return m->EncoderIsUsable(k, a, b, c); }
  int SelectEncoder(int k) override { return m->SelectEncoder(k); }
  int GetSelectedEncoder() override { return m->GetSelectedEncoder(); }
  int SetProfile(int k, int p) override { return m->SetProfile(k, p); }
  int GetProfile(int k) override { return m->GetProfile(k); }
  int SetPreset(int k, int p) override { return m->SetPreset(k, p); }
  int GetPreset(int k) override { return m->GetPreset(k); }
  int SetBitrate(int r, int a, int b, int c) override { return m->SetBitrate(r, a, b, c); }
  void GetBitrate(int* r, int* a, int* b, int* c) override { m->GetBitrate(r, a, b, c); }
  int SetFrameParams(int a, int b, int c, int d) override { return m->SetFrameParams(a, b, c, d); }
  void GetFrameParams(int* a, int* b, int* c, int* d) override { m->GetFrameParams(a, b, c, d); }
  int SetAudioParam(int a, int b, int c, int d, int e) override { return m->SetAudioParam(a, b, c, d, e); }
  int SetSaveFile(const char16_t* t, const char16_t* a, const char16_t* b, int i, const int64_t* o) override {
    return m->SetSaveFile(t, a, b, i, o);
  }
  // The returned text and the pointers stored through a and b come straight from the real object,
  // which decides how long they stay valid.
  const char16_t* GetSaveFile(int i, int64_t* o, const char16_t** a, const char16_t** b) override {
    return m->GetSaveFile(i, o, a, b);
  }
  int GetWidth() override { return m->GetWidth(); }
  int GetHeight() override { return m->GetHeight(); }
  int SetSize(int w, int h, int f) override { return m->SetSize(w, h, f); }
  int GetPixelFormat() override { return m->GetPixelFormat(); }
  float GetFps() override { return m->GetFps(); }
  int SetFps(float f) override { return m->SetFps(f); }
  // The callback is registered with the real object itself, so events bypass this class; to see
  // them, a derived class has to override this and register a callback of its own.
  void SetCallback(EncoderEventCb cb, void* user) override { m->SetCallback(cb, user); }
  int Start(uint32_t mask) override { return m->Start(mask); }
  void Stop() override { m->Stop(); }
  int IsRunning() override { return m->IsRunning(); }
  int PushVideoFrame(int64_t id, double s, int f, int stride, const void* p, int w, int h) override {
    return m->PushVideoFrame(id, s, f, stride, p, w, h);
  }
  int SetOverlay(const OverlayPicture* p) override { return m->SetOverlay(p); }
  int PushAudio(int t, int n, const void* pcm) override { return m->PushAudio(t, n, pcm); }
  GLogger* GetLogger() override { return m->GetLogger(); }

 protected:
  IFerrox* m;
};
