/*
 * Runs one capture graph for one device and fans its frames out. The first Subscribe has the list
 * build the graph, replaces the requested values with what was really connected and prepares the
 * conversion buffer and palette; later subscribers join that same stream. Frames then enter
 * through OnFrame on the streaming thread, are converted at most once each and go to the
 * subscribers under m_frameMutex. When the last subscriber leaves, CloseGraph takes the graph
 * down, so Start does nothing useful before a Subscribe has succeeded.
 */
#include <algorithm>
#include <climits>
#include <cstring>

#include "sdk/camera/camera_graph.h"
#include "studio/console/camera/camera.h"

using namespace ds;

namespace console {
namespace {

struct SubtypeCode {
  const GUID* subtype;
  CameraPixelFormat code;
};

// More formats than convertPixels reads: the 16-bit and 10-bit-per-channel ones have no row
// function there, so frames in them can only pass unchanged.
const SubtypeCode kSubtypeCodes[] = {
    {&MEDIASUBTYPE_RGB1, cpfIndexed1},          {&MEDIASUBTYPE_RGB4, cpfIndexed4},
    {&MEDIASUBTYPE_RGB8, cpfIndexed8},          {&MEDIASUBTYPE_RGB565, cpfRGB565},
    {&MEDIASUBTYPE_RGB555, cpfRGB555},          {&MEDIASUBTYPE_RGB24, cpfBGR24},
    {&MEDIASUBTYPE_RGB32, cpfBGRX32},           {&MEDIASUBTYPE_ARGB1555, cpfARGB1555},
    {&MEDIASUBTYPE_ARGB4444, cpfARGB4444},      {&MEDIASUBTYPE_ARGB32, cpfBGRA32},
    {&MEDIASUBTYPE_A2R10G10B10, cpfA2R10G10B10}, {&MEDIASUBTYPE_A2B10G10R10, cpfA2B10G10R10},
};

// The grabber's subtype for a requested code, and whether it is exact.
GUID GrabberSubtype(unsigned format, bool& exact) {
  exact = true;
  switch (format) {
    case cpfBGRA32:
    // cpfBGRA32 connects as RGB32, which maps back to cpfBGRX32. The codes differ, so OnFrame
    // converts and thereby fills the alpha byte with 255.
    case cpfBGRX32: return MEDIASUBTYPE_RGB32;
    case cpfBGR24: return MEDIASUBTYPE_RGB24;
    case cpfRGB565: return MEDIASUBTYPE_RGB565;
    case cpfRGB555:
    case cpfARGB1555: return MEDIASUBTYPE_RGB555;
    case cpfIndexed8: return MEDIASUBTYPE_RGB8;
    case cpfIndexed4: return MEDIASUBTYPE_RGB4;
    // Codes without a grabber subtype here, such as cpfRGBA32 or 0, ask for RGB24 as a mere
    // preference.
    default: exact = false; return MEDIASUBTYPE_RGB24;
  }
}

// Rows are padded to 4 bytes, matching the converters' default strides: 321 pixels of 24 bits are
// 963 bytes and take 964. The 64-bit product cannot overflow for an int width.
int64_t RowBytes(unsigned format, int64_t width) { return (int64_t(CameraPixelBits(format)) * width + 31) / 32 * 4; }

}  // namespace

CameraPixelFormat CameraFormatOfSubtype(const GUID& subtype) {
  for (const SubtypeCode& s : kSubtypeCodes) {
    if (IsEqualGUID(*s.subtype, subtype)) return s.code;
  }
  return 0;
}

CCameraData::CCameraData(CCameraList* list) : m_list(list) {}

CCameraData::~CCameraData() {
  // Remaining subscribers get their null frame while the object is still whole. CloseGraph keeps
  // the media type, so it is freed separately.
  Unsubscribe(nullptr);
  FreeMediaType(m_request.mediaType);
}

ICameraList* CCameraData::GetList() { return getCameraList(); }

const char16_t* CCameraData::GetIdentity() { return m_open ? m_identity.c_str() : nullptr; }

const VIDEOINFOHEADER* CCameraData::GetFormatBlock() {
  const AM_MEDIA_TYPE& t = m_request.mediaType;
  // The pointer leads into m_request.mediaType: it outlives a closed graph, but not the next
  // successful build or the camera.
  if (!t.pbFormat || t.cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat);
}

bool CCameraData::Subscribe(ICameraCB* callback, int width, int height, unsigned format, float fps) {
  if (!callback || width < 0 || height < 0 || fps < 0.0f) return false;
  std::unique_lock lock(m_frameMutex);
  // Subscribing twice succeeds without a second entry, so one Unsubscribe is enough.
  if (std::find(m_subscribers.begin(), m_subscribers.end(), callback) != m_subscribers.end()) return true;
  CameraListEntry* entry = m_list->EntryOf(this);
  if (!entry) return false;
  // The size, format and rate passed here are ignored once the graph is open.
  if (m_open) {
    m_subscribers.push_back(callback);
    return true;
  }
  lock.unlock();  // building the graph may take a while; no frames come yet

  m_request.width = width;
  m_request.height = height;
  m_request.format = format;
  m_request.fps = fps;
  const std::u16string identity = entry->identity;
  CaptureGraphRequest wanted;
  // A subtype already connected once is asked for again.
  const bool hasSubtype = !IsEqualGUID(m_request.subtype, GUID_NULL);
  wanted.grabberSubtype = hasSubtype ? m_request.subtype : GrabberSubtype(m_request.format, wanted.exact);
  if (hasSubtype) wanted.exact = true;
  wanted.width = m_request.width;
  wanted.height = m_request.height;
  wanted.fps = m_request.fps;
  wanted.preferredSubtype = wanted.grabberSubtype;
  wanted.bits = CameraPixelBits(m_request.format);
  CaptureGraph graph;
  if (!m_list->BuildGraph(identity.c_str(), wanted, &m_sampleCB, graph)) return false;
  m_graph.builder = graph.builder;
  m_graph.control = graph.control;
  m_graph.event = graph.event;
  ISampleGrabber* grabber = graph.grabber;
  // The connected type's format block now belongs to this object, so the one from an earlier
  // connection goes first.
  FreeMediaType(m_request.mediaType);
  m_request.mediaType = graph.connected;
  m_request.subtype = graph.connected.subtype;
  m_request.fps = graph.fps;
  m_request.width = graph.width;
  m_request.height = graph.height;

  const unsigned deviceFormat = CameraFormatOfSubtype(m_request.subtype);
  CameraDebugOutput("Camera MediaSubType=" + std::string(SubtypeName(m_request.subtype)) +
                    ", Width=" + std::to_string(m_request.width) + ", Height=" + std::to_string(m_request.height));
  // Format 0 means whatever the device delivers; the codes are then equal and no conversion is set
  // up.
  if (m_request.format == 0) m_request.format = deviceFormat;

  lock.lock();
  m_deviceFormat = deviceFormat;
  // 640x480 in cpfBGR24 gives 1920 * 480 = 921600 bytes. An unknown subtype gives 0, which turns
  // off OnFrame's length check.
  m_sourceBytes = deviceFormat ? RowBytes(deviceFormat, m_request.width) * m_request.height : 0;
  m_palette.clear();
  m_conversion.clear();
  if (m_request.format != deviceFormat) {
    const int64_t size = RowBytes(m_request.format, m_request.width) * m_request.height;
    // Subscribers receive the byte count as an int. The grabber is handed to m_graph first so that
    // CloseGraph gets the complete graph.
    if (size > INT_MAX) {
      m_graph.grabber = grabber;
      lock.unlock();
      CloseGraph();
      return false;
    }
    // At least one byte, because an empty buffer tells OnFrame to pass frames unchanged.
    m_conversion.assign(size_t(std::max<int64_t>(size, 1)), 0);
    if (CameraPixelIndexed(deviceFormat)) {
      // Only the entries the connected format block holds; the rest black.
      const int bits = CameraPixelBits(deviceFormat);
      const VIDEOINFOHEADER* vih = GetFormatBlock();
      // biClrUsed of 0 stands for a full table, 256 entries at 8 bits.
      int64_t used = vih->bmiHeader.biClrUsed ? int64_t(vih->bmiHeader.biClrUsed) : (int64_t(1) << bits);
      used = std::min<int64_t>(used, int64_t(1) << bits);
      const int64_t room = (int64_t(m_request.mediaType.cbFormat) - int64_t(sizeof(VIDEOINFOHEADER))) / 4;
      // A table that does not fit in the format block leaves m_palette empty, and OnFrame then
      // drops the frames.
      if (used <= room) {
        m_palette.assign(256 * 4, 0);
        std::memcpy(m_palette.data(), m_request.mediaType.pbFormat + sizeof(VIDEOINFOHEADER), size_t(used) * 4);
      }
    }
  }
  m_graph.grabber = grabber;
  m_subscribers.push_back(callback);
  m_identity = identity;
  m_open = true;
  return true;
}

bool CCameraData::Start() { return m_open && m_graph.control && SUCCEEDED(m_graph.control->Run()); }

bool CCameraData::Stop() {
  if (!m_open || !m_graph.control) return true;
  // Pausing keeps the graph and its subscribers, so Start can run it again.
  return SUCCEEDED(m_graph.control->Pause());
}

void CCameraData::Unsubscribe(ICameraCB* callback) {
  {
    std::lock_guard lock(m_frameMutex);
    if (!m_open) return;
    if (callback) {
      auto it = std::find(m_subscribers.begin(), m_subscribers.end(), callback);
      if (it == m_subscribers.end()) return;
      m_subscribers.erase(it);
      // Already erased, so a subscriber that unsubscribes again from this call returns early
      // above.
      callback->OnCameraFrame(0.0, nullptr, 0);
    } else {
      std::vector<ICameraCB*> all;
      // Emptied before the calls for the same reason: re-entry finds no one left to notify.
      all.swap(m_subscribers);
      for (ICameraCB* each : all) each->OnCameraFrame(0.0, nullptr, 0);
    }
    if (!m_subscribers.empty()) return;
  }
  CloseGraph();
}

void CCameraData::CloseGraph() {
  // Stop joins the streaming thread, so not under the frame lock; frames
  // that still come find no subscriber.
  CloseCaptureGraph(m_graph);
  // m_request stays, so a later Subscribe asks for the same subtype again.
  std::lock_guard lock(m_frameMutex);
  m_open = false;
  m_identity.clear();
  m_conversion.clear();
  m_conversion.shrink_to_fit();
  m_palette.clear();
  m_sourceBytes = 0;
}

void CCameraData::OnFrame(double time, const BYTE* buffer, LONG length) {
  std::lock_guard lock(m_frameMutex);
  if (m_subscribers.empty() || !buffer || length <= 0) return;
  // A sample shorter than one frame of the connected format is dropped: it
  // would be read past its end.
  if (m_sourceBytes && int64_t(length) < m_sourceBytes) return;
  const void* pixels = buffer;
  int bytes = int(length);
  if (!m_conversion.empty()) {
    bool converted;
    if (CameraPixelIndexed(m_deviceFormat)) {
      converted = !m_palette.empty() &&
                  convertIndexedPixels(m_deviceFormat, buffer, 0, m_request.format, m_conversion.data(), 0,
                                       m_request.width, m_request.height, m_palette.data());
    } else {
      converted = convertPixels(m_deviceFormat, buffer, 0, m_request.format, m_conversion.data(), 0,
                                m_request.width, m_request.height);
    }
    if (!converted) return;  // no frame rather than an unfilled buffer
    // One buffer serves every frame, so subscribers must copy what they want to keep after their
    // call.
    pixels = m_conversion.data();
    bytes = int(m_conversion.size());
  }
  // A subscriber may leave from inside its own call.
  const std::vector<ICameraCB*> each = m_subscribers;
  for (ICameraCB* subscriber : each) {
    // If A removes B during its own call, B has had its null frame and is skipped here. One added
    // meanwhile starts with the next frame.
    if (std::find(m_subscribers.begin(), m_subscribers.end(), subscriber) != m_subscribers.end())
      subscriber->OnCameraFrame(time, pixels, bytes);
  }
}

}  // namespace console
