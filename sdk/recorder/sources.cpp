// The five picture sources, the frame path into the encoder and the previews.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "sdk/recorder/recorder.h"
#include "platform/os/pages.h"
#include "platform/os/tick.h"

namespace {
// How far (in frames) from its slot's frame a grabbed picture may have been
// taken and still be placed on the slot: a grab late by less than a frame
// keeps its slot. One taken later (a server that held the grab up) is placed
// by when it was taken, the slots before it lost.
constexpr double kSlotDriftFrames = 1.0;
// How long, at most, a picture grabbed after the start call waits for the
// encoder's start.
constexpr int64_t kStartHoldUs = 1000000;
// A copy waits this long at most for memory the maker has under way.
constexpr int64_t kMakerWaitUs = 100000;
}  // namespace

int CRecorder::SetFps(float fps) {
  RecSourceSlot& game = m_slots[eSourceGame];
  if (int pid = game.pid.load(); game.enabled.load() && pid && m_plexa) m_plexa->SetFps(pid, fps);
  RecSourceSlot& desktop = m_slots[eSourceDesktop];
  if (IScreenRec* screen = desktop.screen.load(); desktop.enabled.load() && screen) screen->SetFps(fps);
  return m_encoder->SetFps(fps);
}

void CRecorder::SetPreviewCbInfo(int width, int height, RLGrapPreviewCb cb, void* user) {
  for (RecSourceSlot& slot : m_slots) {
    GAutoLock lock(slot.lock);
    slot.previewCb = cb;
    slot.previewUser = user;
    slot.preview.Free();
    if (width > 0 && height > 0) slot.preview.Create(kPixel32bitX8R8G8B8, width, height);
  }
}

int CRecorder::SetSource_Game(int pid) {
  RecSourceSlot& slot = m_slots[eSourceGame];
  if (!m_plexa) return 0;
  if (pid == slot.pid.load() && slot.enabled.load()) return 1;
  PlexaProcInfo info = m_plexa->ProcInfoByPid(pid);
  if (info.pid != pid || !info.capturable) return 0;
  if (!m_plexa->StartCapture(pid, m_encoder->GetFps())) return 0;
  const int old = slot.pid.load();
  if (slot.enabled.load() && old && old != pid) m_plexa->StopCapture(old);
  slot.pid.store(pid);
  slot.enabled.store(1);
  SwitchToSource(eSourceAll);
  return 1;
}

int CRecorder::SetSource_Desktop(HWND window, int windowFlag, const RECT* area, int captureOption) {
  if (!m_capture.CreateScreenRec || !m_capture.DestroyScreenRec) return 0;
  RECT picked{};
  if (window == -1) {
    if (!m_capture.GetRecordingArea) return 0;
    HWND pickedWindow = 0;
    if (m_capture.GetRecordingArea(&pickedWindow, &picked)) return 0;  // cancelled
    if (pickedWindow && picked.right - picked.left == 0) {
      window = pickedWindow;
      area = nullptr;
    } else {
      window = 0;
      area = &picked;
    }
  }
  if (m_capture.ScreenRecInstance) {
    if (IScreenRec* shared = m_capture.ScreenRecInstance())
      if (IScreenRecOptions* options = shared->GetOptions()) options->SetOption(captureOption);
  }
  IScreenRec* screen = m_capture.CreateScreenRec();
  if (!screen) return 0;
  bool ok;
  if (window) ok = screen->SetWindow(window, windowFlag != 0) != 0;
  else if (area) ok = screen->SetArea(area->left, area->top, area->right - area->left,
                                      area->bottom - area->top) != 0;
  else ok = screen->SetArea(0, 0, 0, 0) != 0;
  if (ok) ok = screen->Start(m_encoder->GetFps(), &CRecorder::OnCaptureSize, &CRecorder::OnCaptureFrame,
                             this) != 0;
  if (!ok) {
    m_capture.DestroyScreenRec(screen);
    return 0;
  }
  CloseSource(eSourceDesktop);
  RecSourceSlot& slot = m_slots[eSourceDesktop];
  SIZE size = screen->GetSize();
  slot.width.store(size.cx);
  slot.height.store(size.cy);
  slot.screen.store(screen);
  slot.enabled.store(1);
  SwitchToSource(eSourceAll);
  return 1;
}

bool CRecorder::CameraSlotShows(RecSourceSlot& slot, ICamera* camera, int width, int height) {
  GAutoLock lock(m_cameraLock);
  CameraSubscriber* current = slot.subscriber.load();
  return slot.enabled.load() && current && m_cameras->FindCameraBySubscriber(current) == camera &&
         camera->GetWidth(current) == width && camera->GetHeight(current) == height;
}

CameraSubscriber* CRecorder::StartCameraSlot(RecSourceSlot& slot, ICamera* camera, int width, int height) {
  GAutoLock lock(m_cameraLock);
  slot.width.store(width);
  slot.height.store(height);
  CameraSubscriber* sub =
      camera->Subscribe(&CRecorder::OnCameraFrame, this, width, height, kPixel32bitX8R8G8B8, 30.0f);
  if (!sub) return nullptr;
  slot.subscriber.store(sub);
  if (!camera->Start(sub)) {
    slot.subscriber.store(nullptr);
    camera->Unsubscribe(sub);
    return nullptr;
  }
  return sub;
}

template <class Started>
int CRecorder::OpenCameraSource(int sourceType, RecSourceSlot& slot, const char16_t* identity, int width,
                                int height, Started started) {
  ICamera* camera = m_cameras->GetCamera(identity);
  if (!camera) return 0;
  if (CameraSlotShows(slot, camera, width, height)) return 1;
  CloseSource(sourceType);
  {
    GAutoLock lock(m_cameraLock);
    if (!StartCameraSlot(slot, camera, width, height)) return 0;
    started();
  }
  SwitchToSource(eSourceAll);
  return 1;
}

int CRecorder::SetSource_Camera(const char16_t* identity, int width, int height) {
  if (!identity || width == 0 || height == 0 || !m_cameras) return 0;
  Log(u"[SDK]SetSource_Camera, szIdentity=%s, iWidth=%d, iHeight=%d", identity, width, height);
  RecSourceSlot& slot = m_slots[eSourceCamera];
  return OpenCameraSource(eSourceCamera, slot, identity, width, height, [&] { slot.enabled.store(1); });
}

int CRecorder::SetSource_OverlayCamera(const char16_t* identity, int width, int height,
                                       const RECT* target) {
  if (!identity || width == 0 || height == 0 || !target || !m_cameras) return 0;
  RecSourceSlot& slot = m_slots[kOverlaySlotIndex];
  return OpenCameraSource(eSourceOverlayCamera, slot, identity, width, height, [&] {
    m_encoder->SetOverlay(nullptr);
    {
      std::lock_guard<std::mutex> overlay(m_overlayLock);
      m_overlay = OverlayPicture{};
      m_overlay.width = width;
      m_overlay.height = height;
      m_overlay.stride = 0;
      m_overlay.area = *target;
      m_overlay.pixels = nullptr;
    }
    slot.enabled.store(1);
    slot.active.store(1);
  });
}

int CRecorder::SetSource_Image(int width, int height, const void* pixels, int stride) {
  if (!pixels || width <= 0 || height <= 0 || stride < 0) return 0;
  const int64_t pictureStride = GImage::StrideFor(kPixel32bitX8R8G8B8, width);
  if (pictureStride < 0 || GImage::AllocationFor(kPixel32bitX8R8G8B8, width, height) < 0) return 0;
  {
    GAutoLock lock(m_imageLock);
    RecSourceSlot& slot = m_slots[eSourceImage];
    GImage& picture = slot.picture;
    if (!picture.Pixels() || picture.Width() != width || picture.Height() != height) {
      picture.Free();
      if (!picture.Create(kPixel32bitX8R8G8B8, width, height)) return 0;
      GAutoLock slotLock(slot.lock);
      if (slot.preview.Pixels())
        std::memset(slot.preview.Pixels(), 0, size_t(slot.preview.ByteSize()));
    }
    const auto* source = static_cast<const uint8_t*>(pixels);
    if (stride == picture.Stride()) {
      std::memcpy(picture.Pixels(), source, size_t(picture.Stride()) * size_t(height));
    } else {
      const size_t rowBytes = size_t(std::min(stride, picture.Stride()));
      for (int y = 0; y < height; ++y)
        std::memcpy(picture.Row(y), source + size_t(y) * size_t(stride), rowBytes);
    }
    slot.width.store(width);
    slot.height.store(height);
    slot.enabled.store(1);
    m_newFrame.Set();
    if (Status() != eLiveLiveing) DeliverPreview(slot, picture);
  }
  SwitchToSource(eSourceAll);
  return 1;
}

int CRecorder::SwitchToSource(int source) {
  if (source == eSourceAll) {
    for (RecSourceSlot& slot : m_slots)
      if (slot.enabled.load() && slot.active.load()) return 1;
    for (RecSourceSlot& slot : m_slots) {
      if (slot.enabled.load()) {
        slot.active.store(1);
        return 1;
      }
    }
    return 0;
  }
  if (source < 0 || source > 4 || source == eSourceOverlayCamera) return 0;
  if (!m_slots[source].enabled.load()) return 0;
  for (int i = 0; i < 5; ++i)
    m_slots[i].active.store(i != kOverlaySlotIndex && i == source && m_slots[i].enabled.load());
  return 1;
}

int CRecorder::CloseSource(int source) {
  switch (source) {
    case eSourceDesktop: {
      RecSourceSlot& slot = m_slots[eSourceDesktop];
      if (IScreenRec* screen = slot.screen.load()) {
        slot.enabled.store(0);
        slot.active.store(0);
        screen->Stop();
        if (m_capture.DestroyScreenRec) m_capture.DestroyScreenRec(screen);
        slot.screen.store(nullptr);
      }
      break;
    }
    case eSourceGame: {
      RecSourceSlot& slot = m_slots[eSourceGame];
      if (int pid = slot.pid.load()) {
        slot.enabled.store(0);
        slot.active.store(0);
        if (m_plexa) m_plexa->StopCapture(pid);
        slot.pid.store(0);
      }
      break;
    }
    case eSourceCamera:
    case eSourceOverlayCamera: {
      GAutoLock lock(m_cameraLock);
      RecSourceSlot& slot = m_slots[source];
      if (CameraSubscriber* sub = slot.subscriber.load()) {
        slot.active.store(0);
        slot.enabled.store(0);
        if (source == eSourceOverlayCamera) {
          m_encoder->SetOverlay(nullptr);
          std::lock_guard<std::mutex> overlay(m_overlayLock);
          m_overlay = OverlayPicture{};
        }
        // Cleared first: the camera's goodbye call for this subscriber then
        // finds no slot to close.
        slot.subscriber.store(nullptr);
        if (m_cameras)
          if (ICamera* camera = m_cameras->FindCameraBySubscriber(sub)) camera->Unsubscribe(sub);
      }
      break;
    }
    case eSourceImage: {
      GAutoLock lock(m_imageLock);
      RecSourceSlot& slot = m_slots[eSourceImage];
      if (slot.picture.Pixels()) {
        slot.active.store(0);
        slot.enabled.store(0);
        slot.picture.Free();
      }
      break;
    }
    case eSourceAll:
      for (int i = 0; i < 5; ++i) CloseSource(i);
      break;
    default:
      break;
  }
  return SwitchToSource(eSourceAll);
}

int CRecorder::SetEffect(int kind, int value) {
  GAutoLock lock(m_cameraLock);
  CameraSubscriber* sub = m_slots[eSourceCamera].subscriber.load();
  if (!sub || !m_cameras) return 0;
  if (kind == 0) {
    if (ICamera* camera = m_cameras->FindCameraBySubscriber(sub)) {
      const double ratio = 1.0 - double(value) * double(0.2f) / 100.0;
      camera->SetCropRatio(sub, float(ratio));
    }
  }
  return 1;
}

void CRecorder::GetThumbnailData(int width, int height, int flag, RecLiveThumbnailCb cb, void* user) {
  GAutoLock lock(m_recordLock);
  m_thumbnail.Ask(width, height, flag, cb, user);
}

// ------------------------------------------------------------ frames

void CRecorder::OnCaptureSize(int pid, int width, int height, void* user) {
  auto* self = static_cast<CRecorder*>(user);
  RecSourceSlot& slot = self->m_slots[pid == -1 ? eSourceDesktop : eSourceGame];
  slot.width.store(width);
  slot.height.store(height);
}

void CRecorder::OnCaptureFrame(int pid, const PlexaFrameInfo* info, const void* pixels, void* user) {
  // The frame may come a while after its grab: its time is the grab's.
  const int64_t captureUs = info && info->grabUs > 0 ? info->grabUs : int64_t(os::MonotonicUs());
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  int slotIndex = eSourceDesktop;
  if (pid != -1) {
    if (pid != self->m_slots[eSourceGame].pid.load()) return;
    slotIndex = eSourceGame;
  }
  GImage frame;
  if (info && pixels) {
    const int width = info->width < 0 ? -info->width : info->width;
    const int height = info->height < 0 ? -info->height : info->height;
    const int stride = info->stride == 0 ? width * 4 : info->stride;
    if (width > 0 && height > 0 && stride >= width * 4)
      frame.Attach(stride, 0, width, height, kPixel32bitX8R8G8B8,
                   static_cast<uint8_t*>(const_cast<void*>(pixels)));
  }
  self->PushSourceFrame(slotIndex, frame, captureUs, info ? info->frameId : 0);
}

void CRecorder::OnCameraFrame(CameraSubscriber* subscriber, double, void* pixels, int stride,
                              int byteSize, void* user) {
  const int64_t captureUs = int64_t(os::MonotonicUs());
  auto* self = static_cast<CRecorder*>(user);
  EngineCallbackScope scope;
  int slotIndex;
  if (subscriber && subscriber == self->m_slots[eSourceCamera].subscriber.load()) slotIndex = eSourceCamera;
  else if (subscriber && subscriber == self->m_slots[kOverlaySlotIndex].subscriber.load())
    slotIndex = kOverlaySlotIndex;
  else return;
  RecSourceSlot& slot = self->m_slots[slotIndex];
  if (!pixels || !stride || !byteSize) {
    // The subscriber is going away (unplugged, re-enumerated): nothing may
    // read its image after this call, the encoder's overlay included.
    if (slot.subscriber.compare_exchange_strong(subscriber, nullptr)) {
      slot.active.store(0);
      slot.enabled.store(0);
      if (slotIndex == kOverlaySlotIndex) {
        std::lock_guard<std::mutex> overlay(self->m_overlayLock);
        self->m_encoder->SetOverlay(nullptr);
        self->m_overlay = OverlayPicture{};
      }
    }
    return;
  }
  if (slotIndex == kOverlaySlotIndex && slot.enabled.load() && self->Status() == eLiveLiveing) {
    std::lock_guard<std::mutex> overlay(self->m_overlayLock);
    if (!self->m_overlay.pixels && slot.subscriber.load() == subscriber) {
      self->m_overlay.pixels = pixels;
      if (slot.active.load()) self->m_encoder->SetOverlay(&self->m_overlay);
    }
  }
  GImage frame;
  frame.Attach(stride, byteSize, slot.width.load(), slot.height.load(), kPixel32bitX8R8G8B8,
               static_cast<uint8_t*>(pixels));
  self->PushSourceFrame(slotIndex, frame, captureUs);
}

bool CRecorder::CopyForStart(const GImage& frame, int64_t captureUs, uint64_t captureSlot) {
  std::lock_guard<std::mutex> copying(m_startCopyingLock);
  const size_t bytes = size_t(frame.Stride()) * size_t(frame.Height());
  // Once running, only while they are pushed: else those copied may have
  // gone in.
  const auto room = [&] {
    return (Status() == eLivePrepare || m_startPushing) && m_startCopies.size() < kStartCopies &&
           (m_startCopies.size() + 1) * bytes <= kStartCopyBytes;
  };
  // The memory of one pushed or made ahead is used again: made new, 8 MB
  // took tens of ms on a busy machine, a slot and more for each picture.
  StartCopy::Pixels made;
  const auto takeSpare = [&] {
    std::lock_guard<std::mutex> lock(m_startCopyLock);
    if (!room()) return false;
    for (auto spare = m_spareCopies.begin(); spare != m_spareCopies.end(); ++spare) {
      if (spare->bytes != bytes) continue;
      made = std::move(spare->pixels);
      m_spareCopies.erase(spare);
      break;
    }
    return true;
  };
  if (!takeSpare()) return false;
  // Memory the maker has under way comes sooner than new memory made beside
  // it, which took both twice as long.
  for (const int64_t untilUs = int64_t(os::MonotonicUs()) + kMakerWaitUs;
       !made && m_makerMaking.load() && int64_t(os::MonotonicUs()) < untilUs;) {
    os::SleepMs(1);
    if (!takeSpare()) return false;
  }
  // Made and filled outside the copies' lock, which the pusher takes for
  // each copy.
  if (!made) made.reset(static_cast<uint8_t*>(os::AllocMadePages(bytes)));
  if (!made) return false;
  std::memcpy(made.get(), frame.Pixels(), bytes);
  std::lock_guard<std::mutex> lock(m_startCopyLock);
  if (!room()) return false;  // the push ended meanwhile: the picture goes in itself
  auto& copy = m_startCopies.emplace_back();
  copy.pixels = std::move(made);
  copy.bytes = bytes;
  copy.width = frame.Width();
  copy.height = frame.Height();
  copy.stride = frame.Stride();
  copy.captureUs = captureUs;
  copy.captureSlot = captureSlot;
  m_startCopied.store(true);
  return true;
}

void CRecorder::PushStartCopies() {
  std::lock_guard<std::mutex> pushing(m_startPushLock);
  for (;;) {
    StartCopy copy;
    {
      std::lock_guard<std::mutex> lock(m_startCopyLock);
      if (m_startCopies.empty()) {
        m_spareCopies.clear();
        m_startPushing = false;
        m_startCopied.store(false);
        return;
      }
      m_startPushing = true;
      copy = std::move(m_startCopies.front());
      m_startCopies.erase(m_startCopies.begin());
    }
    GImage frame;
    frame.Attach(copy.stride, 0, copy.width, copy.height, kPixel32bitX8R8G8B8, copy.pixels.get());
    PushPicture(eSourceDesktop, frame, copy.captureUs, copy.captureSlot, Status());
    std::lock_guard<std::mutex> lock(m_startCopyLock);
    m_spareCopies.push_back(std::move(copy));
  }
}

bool CRecorder::StartCopiesPushed() {
  std::lock_guard<std::mutex> lock(m_startCopyLock);
  return m_startPushing;
}

void CRecorder::DropStartCopies() {
  std::lock_guard<std::mutex> lock(m_startCopyLock);
  m_startCopies.clear();
  m_spareCopies.clear();
  m_startPushing = false;
  m_startCopied.store(false);
}

// Made in the capture's callback, 8 MB took tens of ms on a busy machine
// whose fresh memory came slowly: a slot and more for each picture copied
// while the encoder started.
void CRecorder::StartCopyMaker() {
  EndCopyMaker();
  RecSourceSlot& desktop = m_slots[eSourceDesktop];
  const int width = desktop.width.load(), height = desktop.height.load();
  if (m_startAskedUs.load() == 0 || !desktop.active.load() || width <= 0 || height <= 0) return;
  const size_t bytes = size_t(width) * 4 * size_t(height);
  // Two frames after the start the first grab is under way (it waits on the
  // server's first writing of its image, 60-120 ms on a busy machine):
  // memory made beside its set-up held it up.
  const double fps = double(m_encoder->GetFps());
  const int64_t fromUs = m_startAskedUs.load() + int64_t(2e6 / (fps > 0 ? fps : 30.0));
  m_endCopyMaker.store(false);
  try {
    m_copyMaker = std::thread([this, bytes, fromUs] {
      constexpr size_t kAhead = 3;
      while (!m_endCopyMaker.load() && Status() == eLivePrepare) {
        bool room;
        {
          std::lock_guard<std::mutex> lock(m_startCopyLock);
          size_t ready = 0;
          for (const StartCopy& spare : m_spareCopies) ready += spare.bytes == bytes;
          const size_t held = m_startCopies.size() + m_spareCopies.size();
          const bool begun = m_startPictureCame.load() || int64_t(os::MonotonicUs()) >= fromUs;
          room = begun && ready < kAhead && held < kStartCopies && (held + 1) * bytes <= kStartCopyBytes;
        }
        if (!room) {
          os::SleepMs(1);
          continue;
        }
        m_makerMaking.store(true);
        StartCopy::Pixels made(static_cast<uint8_t*>(os::AllocMadePages(bytes)));
        if (!made) {
          m_makerMaking.store(false);
          return;
        }
        std::lock_guard<std::mutex> lock(m_startCopyLock);
        m_makerMaking.store(false);
        // Running, the copies pushed give their memory to those joining.
        if (m_endCopyMaker.load() || Status() != eLivePrepare) return;
        StartCopy& spare = m_spareCopies.emplace_back();
        spare.pixels = std::move(made);
        spare.bytes = bytes;
      }
    });
  } catch (const std::system_error&) {
    // Without it each copy makes its own.
  }
}

void CRecorder::EndCopyMaker() {
  m_endCopyMaker.store(true);
  if (m_copyMaker.joinable()) m_copyMaker.join();
}

int CRecorder::PushSourceFrame(int slotIndex, GImage& frame, int64_t captureUs, uint64_t captureSlot) {
  RecSourceSlot& slot = m_slots[slotIndex];
  int32_t status = Status();
  // A desktop picture grabbed after the start call waits while the encoder
  // starts (tens of ms, more on a busy machine): a recording begins at its
  // start, not its encoder's. The first few are copied out, so that the
  // capture grabs on into buffers it has set up (a new one costs a busy
  // machine several slots); the rest wait in the capture's buffers.
  if (status == eLivePrepare && slotIndex == eSourceDesktop && captureSlot != 0 && frame.Pixels() &&
      slot.active.load()) {
    const int64_t startUs = m_startAskedUs.load();
    if (startUs != 0 && captureUs >= startUs) {
      m_startPictureCame.store(true);
      if (CopyForStart(frame, captureUs, captureSlot)) {
        DeliverPreview(slot, frame);
        return 1;
      }
      const int64_t untilUs = int64_t(os::MonotonicUs()) + kStartHoldUs;
      while ((status = Status()) == eLivePrepare && int64_t(os::MonotonicUs()) < untilUs) os::SleepMs(1);
    }
  }
  // Those copied go in first, in their order: while another thread pushes
  // them, this picture joins them as soon as there is room.
  if (slotIndex == eSourceDesktop && m_startCopied.load()) {
    if (captureSlot != 0 && frame.Pixels() && slot.active.load()) {
      const int64_t untilUs = int64_t(os::MonotonicUs()) + kStartHoldUs;
      for (;;) {
        if (CopyForStart(frame, captureUs, captureSlot)) {
          DeliverPreview(slot, frame);
          return 1;
        }
        if (!StartCopiesPushed() || int64_t(os::MonotonicUs()) >= untilUs) break;
        os::SleepMs(1);
      }
    }
    PushStartCopies();
    status = Status();
  }
  if (!PushPicture(slotIndex, frame, captureUs, captureSlot, status)) return 0;
  DeliverPreview(slot, frame);
  return 1;
}

bool CRecorder::PushPicture(int slotIndex, GImage& frame, int64_t captureUs, uint64_t captureSlot, int32_t status) {
  RecSourceSlot& slot = m_slots[slotIndex];
  const int64_t stopUs = m_stopAskedUs.load();
  // Stopping: what was grabbed before the stop was asked for still goes in.
  const bool grabbedBeforeStop = status == eLiveStopping && captureSlot != 0 && stopUs != 0 && captureUs < stopUs;
  // In the capture's order: the pictures before this one have gone in.
  if (captureSlot != 0 && slot.active.load() && captureUs > m_lastGrabUs.load()) m_lastGrabUs.store(captureUs);
  if (slot.active.load() && (status == eLiveLiveing || grabbedBeforeStop) && slotIndex != kOverlaySlotIndex) {
    GAutoLock lock(m_recordLock);
    if (m_picturesClosed) return false;  // the stop has counted the frames it still lacked
    // Pictures are stamped with when they were taken, from the file's 0.
    int64_t zeroUs;
    {
      std::lock_guard<std::mutex> place(m_placeLock);
      if (m_fileZeroUs == 0) m_fileZeroUs = m_timeline.StartAt(captureUs, captureUs);
      zeroUs = m_fileZeroUs;
    }
    const double seconds = double(std::max<int64_t>(captureUs - zeroUs, 0)) / 1e6;
    const double fps = double(m_encoder->GetFps());
    // Each picture on its nearest frame; grabbed pictures on their own slots,
    // a grab late within its slot included, so that only a slot without a
    // grab is reported as a lost frame.
    int64_t frameId = std::llround(seconds * fps);
    if (captureSlot != 0 && frame.Pixels()) {
      const CCaptureSlots::Ids ids = m_captureSlots.Place(slotIndex, captureSlot, seconds * fps, kSlotDriftFrames);
      for (int64_t i = 0; i < ids.lostCount; ++i) Notify(eLiveFrameDropped, unsigned(uint32_t(ids.lostFirst + i)));
      frameId = ids.early ? -1 : ids.id;
    } else {
      m_captureSlots.Interrupt();
    }
    if (frameId >= 0) {
      if (frameId <= m_lastFrameId) {
        // A grabbed picture late on its predecessor's frame takes the next; a
        // camera or image faster than the encoder has no frame of its own.
        if (captureSlot == 0 || !frame.Pixels()) return false;
        frameId = m_lastFrameId + 1;
      }
      PictureInFlight pushing{frameId, false};
      t_pushing = &pushing;
      const int pushed = m_encoder->PushVideoFrame(frameId, seconds, eFmtBGRA, frame.Stride(), frame.Pixels(),
                                                   frame.Width(), frame.Height());
      t_pushing = nullptr;
      if (!pushed) return false;
      m_lastFrameId = frameId;
      if (!pushing.refused) m_lastKeptFrameId = frameId;
      m_thumbnail.Serve(m_capture.AddImgToCompress, frame.Width(), frame.Height(), frame.Stride(), frame.Format(),
                        frame.Pixels());
    }
  }
  return true;
}

void CRecorder::DeliverPreview(RecSourceSlot& slot, GImage& frame) {
  GAutoLock lock(slot.lock);
  if (!slot.previewCb || !slot.preview.Pixels() || !frame.Pixels()) return;
  RECT whole{0, 0, frame.Width() - 1, frame.Height() - 1};
  SIZE size{slot.preview.Width(), slot.preview.Height()};
  frame.CopyTo(whole, slot.preview, size, 2, 1, kPixelInvalid, false);
  for (int y = 0; y < slot.preview.Height(); ++y) {
    uint8_t* row = slot.preview.Row(y);
    for (int x = 0; x < slot.preview.Width(); ++x) row[x * 4 + 3] = 255;
  }
  slot.previewCb(slot.type, slot.preview.Width(), slot.preview.Height(), slot.preview.Pixels(),
                 slot.preview.Stride(), slot.previewUser);
}
