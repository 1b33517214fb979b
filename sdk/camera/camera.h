// The SDK's camera classes: the camera list (enumeration, names, identities,
// capture sizes) and one CCameraData per opened device, which runs one
// capture graph and fans each frame out to its subscribers, converted,
// cropped and upright in each subscriber's own image.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gstring.h"
#include "base/image/gimage.h"
#include "platform/dshow/dshow.h"
#include "sdk/camera/graph_parts.h"
#include "sdk/camera/sample_callback.h"

class GLogger;
class CCameraData;
class CCameraList;
struct CameraSubscriber;

// Called on the streaming thread with the frame in the subscriber's image;
// once more with time 0.0, null pixels and 0 sizes when it is removed.
using CameraFrameCallback = void (*)(CameraSubscriber* subscriber, double sampleTime, void* pixels,
                                     int stride, int byteSize, void* user);

struct CameraSubscriber {
  CCameraData* owner = nullptr;
  CameraFrameCallback callback = nullptr;
  void* user = nullptr;
  int32_t active = 0;
  int32_t width = 0;
  int32_t height = 0;
  float fps = 0.0f;
  int32_t format = 0;  // GPixelFormat
  GImage image;
  std::atomic<float> cropRatio{0.0f};  // 0 = none; written without the lock
};

struct WidthHeight {
  int32_t width;
  int32_t height;
};

class ICamera;

class ICameraList {
 public:
  virtual int CameraCount() = 0;                                                   // 0
  virtual int IndexOfIdentity(const char16_t* identity) = 0;                      // 1
  virtual const char16_t* FriendlyNameOfIdentity(const char16_t* identity) = 0;   // 2
  virtual const char16_t* GetFriendlyName(int index) = 0;                          // 3
  virtual const char16_t* GetIdentity(int index) = 0;                              // 4
  virtual int GetResolutionCount(int index) = 0;                                   // 5
  virtual WidthHeight GetResolution(int index, int n) = 0;                         // 6
  virtual ICamera* FindCameraBySubscriber(CameraSubscriber* subscriber) = 0;       // 7
  virtual ICamera* GetCamera(const char16_t* identity) = 0;                        // 8
  virtual int PopupProperty(HWND parent, const char16_t* identity) = 0;            // 9

 protected:
  ~ICameraList() = default;
};

class ICamera {
 public:
  virtual ICameraList* GetList() = 0;                                                       // 0
  virtual CameraSubscriber* Subscribe(CameraFrameCallback cb, void* user, int width, int height,
                                      int format, float fps) = 0;                           // 1
  virtual int Start(CameraSubscriber* subscriber) = 0;                                      // 2
  virtual int Stop(CameraSubscriber* subscriber) = 0;                                       // 3
  virtual void Unsubscribe(CameraSubscriber* subscriber) = 0;                               // 4
  virtual const char16_t* GetIdentity() = 0;                                                // 5
  virtual int GetWidth(CameraSubscriber* subscriber) = 0;                                   // 6
  virtual int GetHeight(CameraSubscriber* subscriber) = 0;                                  // 7
  virtual float GetFps(CameraSubscriber* subscriber) = 0;                                   // 8
  virtual const GUID* GetSubtype() = 0;                                                     // 9
  virtual const ds::VIDEOINFOHEADER* GetFormatBlock() = 0;                                  // 10
  virtual void SetCropRatio(CameraSubscriber* subscriber, float ratio) = 0;                 // 11

 protected:
  ~ICamera() = default;
};

struct CameraListEntry {
  GString name;      // null (empty) when the device has no readable name
  GString identity;  // the moniker's display name
  int32_t capsEnumerated = 0;
  GRingArray<ds::AM_MEDIA_TYPE> mediaTypes;  // deep copies, freed by the list
  GRingArray<WidthHeight> sizes;
  CCameraData* camera = nullptr;
  bool hasName = false;
};

class CCameraData : public ICamera {
 public:
  explicit CCameraData(CCameraList* list);
  virtual ~CCameraData();
  CCameraData(const CCameraData&) = delete;
  CCameraData& operator=(const CCameraData&) = delete;

  ICameraList* GetList() override;
  CameraSubscriber* Subscribe(CameraFrameCallback cb, void* user, int width, int height, int format,
                              float fps) override;
  int Start(CameraSubscriber* subscriber) override;
  int Stop(CameraSubscriber* subscriber) override;
  void Unsubscribe(CameraSubscriber* subscriber) override;
  const char16_t* GetIdentity() override;
  int GetWidth(CameraSubscriber* subscriber) override;
  int GetHeight(CameraSubscriber* subscriber) override;
  float GetFps(CameraSubscriber* subscriber) override;
  const GUID* GetSubtype() override;
  const ds::VIDEOINFOHEADER* GetFormatBlock() override;
  void SetCropRatio(CameraSubscriber* subscriber, float ratio) override;

  bool HasSubscriber(CameraSubscriber* subscriber);
  // The GPixelFormat of the connected subtype (0 before the graph).
  int DeviceFormat() { GAutoLock lock(m_lock); return m_format; }
  void OnFrame(uint8_t* buffer, int32_t length, double time);

  class CSampleCB : public CameraSampleCallback {
   public:
    explicit CSampleCB(CCameraData* owner)
        : CameraSampleCallback(owner, [](void* camera, double time, BYTE* buffer, LONG length) {
            static_cast<CCameraData*>(camera)->OnFrame(buffer, int32_t(length), time);
          }) {}
  };

 private:
  bool BuildGraph(const char16_t* identity);
  void ReleaseGraph();

  CCameraList* m_list;
  GRingArray<CameraSubscriber*> m_subscribers;
  GString m_identity;
  bool m_hasIdentity = false;
  CaptureGraphParts m_graph;
  int32_t m_width = 0;
  int32_t m_height = 0;
  int32_t m_stride = 0;
  int32_t m_bits = 0;
  int32_t m_format = 0;
  float m_fps = 0.0f;
  int32_t m_requestedFormat = 0;
  GUID m_subtype{};
  ds::AM_MEDIA_TYPE m_mediaType{};
  GLock m_lock;
  CSampleCB m_sampleCB{this};
};

class CCameraList : public ICameraList {
 public:
  CCameraList();
  // allSubtypes: the older editions' list, which keeps every VideoInfo
  // capability (sizes and media-type choice), not only MJPG and YUY2.
  explicit CCameraList(bool allSubtypes);
  virtual ~CCameraList();
  CCameraList(const CCameraList&) = delete;
  CCameraList& operator=(const CCameraList&) = delete;

  int CameraCount() override;
  int IndexOfIdentity(const char16_t* identity) override;
  const char16_t* FriendlyNameOfIdentity(const char16_t* identity) override;
  const char16_t* GetFriendlyName(int index) override;
  const char16_t* GetIdentity(int index) override;
  int GetResolutionCount(int index) override;
  WidthHeight GetResolution(int index, int n) override;
  ICamera* FindCameraBySubscriber(CameraSubscriber* subscriber) override;
  ICamera* GetCamera(const char16_t* identity) override;
  int PopupProperty(HWND parent, const char16_t* identity) override;

  // Chosen capture type for a camera (deep copy; zeroed when none).
  ds::AM_MEDIA_TYPE ChooseMediaType(const GUID& wanted, const char16_t* identity, int width, int height,
                                    int bits);
  // Looks up the device of an identity (case-insensitive); null when none.
  static ds::IMoniker* FindVideoDevice(const char16_t* identity);
  // The log whose debugger switch lets capability descriptions reach
  // standard error; null = never.
  void SetLogger(GLogger* logger) { m_logger.store(logger); }
  // True (and the entry's identity copied) when the camera is in the list.
  bool IdentityOfCamera(CCameraData* camera, GString& identity);

 private:
  int Enumerate(GRingArray<CameraListEntry*>& into);
  // Merges a new enumeration into the list; the entries that left go to gone.
  int Merge(GRingArray<CameraListEntry*>& gone);
  void EnumerateCaps(CameraListEntry& entry);
  static void FreeEntry(CameraListEntry* entry);

  GRingArray<CameraListEntry*> m_entries;
  int32_t m_enumerated = 0;
  std::atomic<GLogger*> m_logger{nullptr};
  bool m_allSubtypes = false;
  GLock m_lock;  // the list is used from any thread
};

// The process-wide camera list (static storage).
CCameraList& CameraListInstance();
