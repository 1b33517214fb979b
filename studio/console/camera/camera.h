// The console's camera classes under their own names: the device list is
// the SDK's (every capture subtype listed), and one capture graph per device
// whose frames fan out to subscriber objects, converted to the pixel format
// the first subscriber asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dshow/dshow.h"
#include "sdk/camera/graph_parts.h"
#include "sdk/camera/sample_callback.h"
#include "studio/console/camera/camera_pixels.h"

struct CaptureGraphRequest;
struct CaptureGraph;

namespace console {

class ICameraCB {
 public:
  // On the streaming thread; once more with time 0, null pixels and 0 bytes
  // when the subscriber is removed.
  virtual void OnCameraFrame(double sampleTime, const void* pixels, int byteCount) = 0;

 protected:
  ~ICameraCB() = default;
};

class CCameraData;
class ICamera;

// A device the console opened a camera for.
struct CameraListEntry {
  std::u16string identity;  // as the device list spells it
  CCameraData* camera = nullptr;
};

class ICameraList {
 public:
  virtual int CameraCount() = 0;
  virtual int IndexOfIdentity(const char16_t* identity) = 0;
  virtual const char16_t* FriendlyNameOfIdentity(const char16_t* identity) = 0;
  virtual const char16_t* GetFriendlyName(int index) = 0;
  virtual const char16_t* GetIdentity(int index) = 0;
  virtual int GetResolutionCount(int index) = 0;
  virtual std::pair<int, int> GetResolution(int index, int n) = 0;
  virtual ICamera* GetCamera(const char16_t* identity) = 0;

 protected:
  ~ICameraList() = default;
};

class ICamera {
 public:
  virtual ICameraList* GetList() = 0;
  virtual bool Subscribe(ICameraCB* callback, int width, int height, unsigned format, float fps) = 0;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual void Unsubscribe(ICameraCB* callback) = 0;
  virtual const char16_t* GetIdentity() = 0;
  virtual int GetWidth() = 0;
  virtual int GetHeight() = 0;
  virtual unsigned GetFormat() = 0;
  virtual float GetFps() = 0;
  virtual const GUID* GetSubtype() = 0;
  virtual const ds::VIDEOINFOHEADER* GetFormatBlock() = 0;

 protected:
  ~ICamera() = default;
};

struct CameraRequest {
  int width = 0;
  int height = 0;
  unsigned format = 0;
  float fps = 0.0f;
  GUID subtype{};
  ds::AM_MEDIA_TYPE mediaType{};
};

class CCameraList;

class CCameraData : public ICamera {
 public:
  explicit CCameraData(CCameraList* list);
  virtual ~CCameraData();
  CCameraData(const CCameraData&) = delete;
  CCameraData& operator=(const CCameraData&) = delete;

  ICameraList* GetList() override;
  bool Subscribe(ICameraCB* callback, int width, int height, unsigned format, float fps) override;
  bool Start() override;
  bool Stop() override;
  void Unsubscribe(ICameraCB* callback) override;
  const char16_t* GetIdentity() override;
  int GetWidth() override { return m_request.width; }
  int GetHeight() override { return m_request.height; }
  unsigned GetFormat() override { return m_request.format; }
  float GetFps() override { return m_request.fps; }
  const GUID* GetSubtype() override { return &m_request.subtype; }
  const ds::VIDEOINFOHEADER* GetFormatBlock() override;

  // The streaming thread's entry (BufferCB); public so that tests can feed
  // samples a camera never sends.
  void OnFrame(double time, const BYTE* buffer, LONG length);
  unsigned DeviceFormat() const { return m_deviceFormat; }

  class CSampleCB : public CameraSampleCallback {
   public:
    explicit CSampleCB(CCameraData* owner)
        : CameraSampleCallback(owner, [](void* camera, double time, BYTE* buffer, LONG length) {
            static_cast<CCameraData*>(camera)->OnFrame(time, buffer, length);
          }) {}
  };

 private:
  void CloseGraph();

  CCameraList* m_list;
  std::u16string m_identity;
  bool m_open = false;
  CaptureGraphParts m_graph;
  CameraRequest m_request;
  unsigned m_deviceFormat = 0;
  // Set with the graph; read by the streaming thread under m_frameMutex.
  int64_t m_sourceBytes = 0;              // one full frame of the device format
  std::vector<uint8_t> m_palette;         // 256 entries, from the format block
  std::vector<uint8_t> m_conversion;      // empty: frames pass unchanged
  std::vector<ICameraCB*> m_subscribers;  // in subscription order
  // Held over a whole frame delivery and over every change of the
  // subscribers: a removed subscriber gets no call once Unsubscribe returns,
  // and its null frame never overlaps a frame.
  std::recursive_mutex m_frameMutex;
  CSampleCB m_sampleCB{this};
};

class CCameraList : public ICameraList {
 public:
  CCameraList();
  virtual ~CCameraList();
  CCameraList(const CCameraList&) = delete;
  CCameraList& operator=(const CCameraList&) = delete;

  int CameraCount() override;
  int IndexOfIdentity(const char16_t* identity) override;
  const char16_t* FriendlyNameOfIdentity(const char16_t* identity) override;
  const char16_t* GetFriendlyName(int index) override;
  const char16_t* GetIdentity(int index) override;
  int GetResolutionCount(int index) override;
  std::pair<int, int> GetResolution(int index, int n) override;
  ICamera* GetCamera(const char16_t* identity) override;

  // The entry of a camera object, null when the list no longer holds it;
  // compares addresses only, so a camera already deleted may be asked.
  CameraListEntry* EntryOf(const ICamera* camera);
  // The capture graph of a device, built as the SDK's cameras build theirs.
  bool BuildGraph(const char16_t* identity, const CaptureGraphRequest& request, ds::ISampleGrabberCB* callback,
                  CaptureGraph& graph);

 private:
  // The SDK's device list, which keeps every capture subtype; behind a
  // pointer so that its names stay out of the console's.
  struct Devices;
  std::unique_ptr<Devices> m_devices;
  std::vector<CameraListEntry*> m_entries;  // the cameras made so far
};

// The program's one list.
CCameraList* getCameraList();

// The format code of a connected subtype; 0 for none of the twelve known.
CameraPixelFormat CameraFormatOfSubtype(const GUID& subtype);

// Where the debugger output of the camera classes goes (nothing by default).
void SetCameraDebugOutput(std::function<void(const std::string&)> sink);
void CameraDebugOutput(const std::string& text);

}  // namespace console
