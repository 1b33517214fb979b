/*
 * Keeps one camera object per device on top of the SDK's device list, which answers the device
 * queries. GetCamera makes the object on first request and returns the same one afterwards; the
 * list owns it. CameraCount also deletes the cameras of devices that have gone, so a pointer from
 * GetCamera may end there. The cameras in turn use EntryOf and BuildGraph when they open.
 */
#include <algorithm>

#include "sdk/camera/camera.h"
#include "sdk/camera/camera_graph.h"
#include "studio/console/camera/camera.h"

using namespace ds;

namespace console {
namespace {

std::function<void(const std::string&)>& DebugSink() {
  // Constructed on first use, so it exists even when asked for during static initialisation.
  static std::function<void(const std::string&)> sink;
  return sink;
}

// Destroyed at program exit, when cameras still open call their subscribers; a subscriber must
// have left before it dies.
CCameraList g_cameraList;

// Its subscribers hear a null frame as the camera closes.
void FreeCameraEntry(CameraListEntry* entry) {
  entry->camera->Unsubscribe(nullptr);
  delete entry->camera;
  delete entry;
}

}  // namespace

void SetCameraDebugOutput(std::function<void(const std::string&)> sink) { DebugSink() = std::move(sink); }
void CameraDebugOutput(const std::string& text) {
  if (DebugSink()) DebugSink()(text);
}

CCameraList* getCameraList() { return &g_cameraList; }

struct CCameraList::Devices {
  ::CCameraList list{true};
};

CCameraList::CCameraList() : m_devices(std::make_unique<Devices>()) {}

CCameraList::~CCameraList() {
  // Runs before m_devices is destroyed, so the cameras close while the SDK's list still exists.
  for (CameraListEntry* e : m_entries) FreeCameraEntry(e);
  m_entries.clear();
}

int CCameraList::CameraCount() {
  const int count = m_devices->list.CameraCount();
  // The cameras of devices that left the list close.
  std::vector<CameraListEntry*> gone;
  auto left = [&](CameraListEntry* e) { return m_devices->list.IndexOfIdentity(e->identity.c_str()) < 0; };
  // Copied out before the removal, since remove_if does not preserve the removed pointers at the
  // tail.
  std::copy_if(m_entries.begin(), m_entries.end(), std::back_inserter(gone), left);
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), left), m_entries.end());
  // Freed after leaving m_entries: a subscriber that reacts to its null frame by subscribing again
  // is refused, as EntryOf no longer finds the camera.
  for (CameraListEntry* e : gone) FreeCameraEntry(e);
  return count;
}

int CCameraList::IndexOfIdentity(const char16_t* identity) { return m_devices->list.IndexOfIdentity(identity); }

const char16_t* CCameraList::FriendlyNameOfIdentity(const char16_t* identity) {
  return m_devices->list.FriendlyNameOfIdentity(identity);
}

const char16_t* CCameraList::GetFriendlyName(int index) { return m_devices->list.GetFriendlyName(index); }

const char16_t* CCameraList::GetIdentity(int index) { return m_devices->list.GetIdentity(index); }

int CCameraList::GetResolutionCount(int index) { return m_devices->list.GetResolutionCount(index); }

std::pair<int, int> CCameraList::GetResolution(int index, int n) {
  const WidthHeight size = m_devices->list.GetResolution(index, n);
  return {size.width, size.height};
}

ICamera* CCameraList::GetCamera(const char16_t* identity) {
  const int index = m_devices->list.IndexOfIdentity(identity);
  if (index < 0) return nullptr;
  // The list's own spelling is the key, so differing spellings that it resolves to one device
  // share one camera.
  const std::u16string listed = m_devices->list.GetIdentity(index);
  for (CameraListEntry* e : m_entries) {
    if (e->identity == listed) return e->camera;
  }
  // No graph is built yet; that waits for the first Subscribe.
  auto* entry = new CameraListEntry{listed, new CCameraData(this)};
  m_entries.push_back(entry);
  return entry->camera;
}

CameraListEntry* CCameraList::EntryOf(const ICamera* camera) {
  for (CameraListEntry* e : m_entries) {
    if (static_cast<const ICamera*>(e->camera) == camera) return e;
  }
  return nullptr;
}

bool CCameraList::BuildGraph(const char16_t* identity, const CaptureGraphRequest& request, ISampleGrabberCB* callback,
                             CaptureGraph& graph) {
  return BuildCaptureGraph(m_devices->list, identity, request, callback, graph);
}

}  // namespace console
