/*
 * Shares one capture graph per camera among its subscribers. The first Subscribe builds the graph
 * from its own wishes and fixes the camera's size, format and stride; later ones join it as it
 * stands. OnFrame wraps a sample as an image and converts it to each subscriber's size and format
 * before the callback. Start and Stop run and pause the graph as subscribers become active or
 * idle, and the Unsubscribe that leaves none tears it down. m_hasIdentity tells whether a graph is
 * up.
 */
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "sdk/camera/camera.h"
#include "sdk/camera/camera_graph.h"

using namespace ds;

namespace {

// The grabber's subtype for a requested pixel format, and whether it is
// specific (forces a capture-format choice).
GUID GrabberSubtype(int format, bool& specific) {
  specific = true;
  // Formats 11 and 12 share a subtype, as do 25 and 29, so the format read back through
  // PixelFormatOfSubtype can differ from the request: 25 asks for RGB32 and comes back as 29.
  switch (format) {
    case 3: return MEDIASUBTYPE_RGB4;
    case 4: return MEDIASUBTYPE_RGB8;
    case 11:
    case 12: return MEDIASUBTYPE_RGB555;
    case 13: return MEDIASUBTYPE_RGB565;
    case 23: return MEDIASUBTYPE_RGB24;
    case 25:
    case 29: return MEDIASUBTYPE_RGB32;
    default: specific = false; return MEDIASUBTYPE_RGB24;
  }
}

// The connected subtypes the camera accepts and their pixel formats.
int PixelFormatOfSubtype(const GUID& subtype) {
  static const struct {
    const GUID* subtype;
    int format;
  } kMap[] = {{&MEDIASUBTYPE_RGB1, 1},   {&MEDIASUBTYPE_RGB4, 3},  {&MEDIASUBTYPE_RGB8, 4},
              {&MEDIASUBTYPE_RGB565, 13}, {&MEDIASUBTYPE_RGB555, 12}, {&MEDIASUBTYPE_RGB24, 23},
              {&MEDIASUBTYPE_RGB32, 29}, {&MEDIASUBTYPE_ARGB32, 25}};
  for (const auto& m : kMap) {
    if (IsEqualGUID(*m.subtype, subtype)) return m.format;
  }
  // Zero makes Subscribe release the new graph and fail.
  return 0;
}

// Which camera each live subscriber belongs to. A leaf lock: the list asks
// it without taking a camera's lock, so a camera callback that calls the
// list cannot deadlock with a host thread inside the list.
std::mutex g_ownersMutex;
// HasSubscriber only compares the key and does not read through it, so it can answer for a pointer
// whose subscriber is already deleted. Unsubscribe erases the key before the delete.
std::unordered_map<CameraSubscriber*, CCameraData*> g_owners;

}  // namespace

CCameraData::CCameraData(CCameraList* list) : m_list(list) {}

CCameraData::~CCameraData() {
  // Has to come first: it stops the streaming thread, whose OnFrame reads the palette from
  // m_mediaType.
  Unsubscribe(nullptr);
  FreeMediaType(m_mediaType);
}

ICameraList* CCameraData::GetList() { return m_list; }

bool CCameraData::HasSubscriber(CameraSubscriber* subscriber) {
  std::lock_guard lock(g_ownersMutex);
  auto it = g_owners.find(subscriber);
  return it != g_owners.end() && it->second == this;
}

// The size and rate members hold the request on entry and what was really connected on success.
// Subscribe calls this with m_lock held. After a failure m_hasIdentity is still false, so the next
// Subscribe overwrites them with its own request.
bool CCameraData::BuildGraph(const char16_t* identity) {
  CaptureGraphRequest request;
  request.grabberSubtype = GrabberSubtype(m_requestedFormat, request.exact);
  request.width = m_width;
  request.height = m_height;
  request.fps = m_fps;
  // Of the device's formats, MJPG first.
  request.preferredSubtype = MEDIASUBTYPE_MJPG;
  request.bits = GetPixelFormatInfo(m_requestedFormat).bits;
  CaptureGraph graph;
  if (!BuildCaptureGraph(*static_cast<CCameraList*>(m_list), identity, request, &m_sampleCB, graph)) return false;
  m_graph = graph;
  FreeMediaType(m_mediaType);
  m_mediaType = graph.connected;
  m_width = graph.width;
  m_height = graph.height;
  m_subtype = m_mediaType.subtype;
  m_fps = graph.fps;
  return true;
}

void CCameraData::ReleaseGraph() {
  ReleaseCaptureGraph(m_graph);
}

CameraSubscriber* CCameraData::Subscribe(CameraFrameCallback cb, void* user, int width, int height, int format,
                                         float fps) {
  if (width < 0 || height < 0 || fps < 0.0f) return nullptr;
  GString identity;
  if (!static_cast<CCameraList*>(m_list)->IdentityOfCamera(this, identity)) return nullptr;
  GAutoLock lock(m_lock);
  if (!m_hasIdentity) {
    m_width = width;
    m_height = height;
    m_requestedFormat = format;
    m_fps = fps;
    if (!BuildGraph(identity.Text())) return nullptr;
    m_format = PixelFormatOfSubtype(m_subtype);
    if (m_format == 0) {
      ReleaseGraph();
      return nullptr;
    }
    m_bits = GetPixelFormatInfo(m_format).bits;
    // Rows are padded to whole 32-bit words: 641 pixels of 24 bits are 15384 bits, which round up
    // to 481 words or 1924 bytes.
    m_stride = (m_bits * m_width + 31) / 32 * 4;
    m_identity = identity;
    m_hasIdentity = true;
  }
  auto* s = new CameraSubscriber;
  s->owner = this;
  s->callback = cb;
  s->user = user;
  s->width = width;
  s->height = height;
  s->fps = fps;
  s->format = format;
  if (m_subscribers.PushBack(s) < 0) {
    delete s;
    return nullptr;
  }
  std::lock_guard owners(g_ownersMutex);
  g_owners[s] = this;
  return s;
}

// Returns 1 only when this call set the graph running. It returns 0 on failure, but also when some
// subscriber was already active, even this one.
int CCameraData::Start(CameraSubscriber* subscriber) {
  GAutoLock lock(m_lock);
  if (!m_hasIdentity || !m_graph.control) return 0;
  bool anyActive = false;
  for (int32_t i = 0; i < m_subscribers.Count(); ++i) anyActive |= m_subscribers[i]->active != 0;
  if (!HasSubscriber(subscriber)) return 0;
  subscriber->active = 1;
  if (anyActive) return 0;
  return SUCCEEDED(m_graph.control->Run()) ? 1 : 0;
}

int CCameraData::Stop(CameraSubscriber* subscriber) {
  GAutoLock lock(m_lock);
  if (!m_hasIdentity || !m_graph.control) return 1;
  if (HasSubscriber(subscriber)) subscriber->active = 0;
  for (int32_t i = 0; i < m_subscribers.Count(); ++i) {
    if (m_subscribers[i]->active) return 0;
  }
  return SUCCEEDED(m_graph.control->Pause()) ? 1 : 0;
}

// Null removes every subscriber. The removal holds m_lock, as OnFrame does, so a frame in progress
// on the streaming thread finishes first and a removed subscriber gets none after its null frame.
void CCameraData::Unsubscribe(CameraSubscriber* subscriber) {
  CaptureGraphParts graph;
  {
    GAutoLock lock(m_lock);
    if (!m_hasIdentity) return;
    for (int32_t i = m_subscribers.Count() - 1; i >= 0; --i) {
      CameraSubscriber* s = m_subscribers[i];
      if (subscriber && s != subscriber) continue;
      if (s->callback) s->callback(s, 0.0, nullptr, 0, 0, s->user);
      m_subscribers.RemoveAt(i);
      {
        std::lock_guard owners(g_ownersMutex);
        g_owners.erase(s);
      }
      delete s;
    }
    if (!m_subscribers.IsEmpty()) return;
    // The graph is stopped outside the lock: its streaming thread may be
    // waiting for the lock in OnFrame, and Stop waits for that thread.
    graph = m_graph;
    m_graph = CaptureGraphParts{};
    m_hasIdentity = false;
    m_identity = GString();
  }
  CloseCaptureGraph(graph);
}

const char16_t* CCameraData::GetIdentity() {
  GAutoLock lock(m_lock);
  return m_hasIdentity ? m_identity.Text() : nullptr;
}

// A subscriber gets back the width it asked for, where 0 stands for the camera's own; null asks
// for the width the graph connected with.
int CCameraData::GetWidth(CameraSubscriber* subscriber) {
  GAutoLock lock(m_lock);
  return subscriber ? subscriber->width : m_width;
}

int CCameraData::GetHeight(CameraSubscriber* subscriber) {
  GAutoLock lock(m_lock);
  return subscriber ? subscriber->height : m_height;
}

float CCameraData::GetFps(CameraSubscriber* subscriber) {
  GAutoLock lock(m_lock);
  return subscriber ? subscriber->fps : m_fps;
}

const GUID* CCameraData::GetSubtype() { return &m_subtype; }

const VIDEOINFOHEADER* CCameraData::GetFormatBlock() {
  GAutoLock lock(m_lock);
  if (!m_hasIdentity || !m_mediaType.pbFormat) return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(m_mediaType.pbFormat);
}

// OnFrame crops for ratios from 0.5 up to but not including 1; another value, such as 1.0,
// delivers the whole frame.
void CCameraData::SetCropRatio(CameraSubscriber* subscriber, float ratio) {
  if (!subscriber || !m_hasIdentity) return;
  subscriber->cropRatio.store(ratio);
}

void CCameraData::OnFrame(uint8_t* buffer, int32_t length, double time) {
  GAutoLock lock(m_lock);
  if (!m_hasIdentity || !buffer || m_width <= 0 || m_height <= 0) return;
  // A short sample would be read past its end.
  if (length < 0 || int64_t(length) < int64_t(m_stride) * m_height) return;
  GImage frame;
  if (!frame.Attach(m_stride, length, m_width, m_height, m_format, buffer)) return;
  if (GetPixelFormatInfo(m_format).indexed) {
    // The palette of an indexed subtype follows the header in the format block.
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(m_mediaType.pbFormat);
    const uint32_t entries = 1u << m_bits;
    // A biClrUsed of zero means a full palette, 256 entries at 8 bits, and a larger count is cut
    // to that.
    const uint32_t used = vih->bmiHeader.biClrUsed ? std::min(vih->bmiHeader.biClrUsed, entries) : entries;
    if (m_mediaType.cbFormat < sizeof(VIDEOINFOHEADER) + used * 4) return;
    for (uint32_t i = 0; i < used; ++i) {
      uint32_t quad;
      std::memcpy(&quad, m_mediaType.pbFormat + sizeof(VIDEOINFOHEADER) + i * 4, 4);
      frame.Palette().PushBack(0xFF000000u | (quad & 0x00FFFFFFu));
    }
  }
  for (int32_t i = 0; i < m_subscribers.Count(); ++i) {
    CameraSubscriber* s = m_subscribers[i];
    if (!s->callback) continue;
    const int32_t w = s->width > 0 ? s->width : m_width;
    const int32_t h = s->height > 0 ? s->height : m_height;
    const float ratio = s->cropRatio.load();
    bool ok;
    if (ratio >= 0.5f && ratio < 1.0f) {
      // Finds the largest centred area with the subscriber's aspect. For a 1280 x 720 camera and a
      // 640 x 480 request, fh comes to 960, which is too tall, so fh becomes 720 and fw 960, with
      // left at 160.
      int32_t fw = m_width, fh = int32_t(int64_t(m_width) * h / w);
      if (fh > m_height) {
        fh = m_height;
        fw = int32_t(int64_t(m_height) * w / h);
      }
      const int32_t ch = std::max(1, int32_t(float(fh) * ratio));
      const int32_t left = (m_width - fw) / 2, top = (m_height - ch) / 2;
      const RECT rect{left, top, left + fw - 1, top + ch - 1};
      ok = frame.CopyTo(rect, s->image, SIZE{w, h}, 1, 0, s->format, true);
    } else {
      const RECT rect{0, 0, m_width - 1, m_height - 1};
      ok = frame.CopyTo(rect, s->image, SIZE{w, h}, 1, 2, s->format, true);
    }
    if (!ok) continue;
    // The pixels belong to s->image, which the next frame overwrites, so a callback that needs
    // them longer must copy them.
    s->callback(s, time, s->image.Pixels(), s->image.Stride(), s->image.ByteSize(), s->user);
  }
}
