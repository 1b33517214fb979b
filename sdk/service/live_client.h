// What the recorder needs of the operator's live service: the RTMP URL of
// output 3, state reports, the upload path and the cover thumbnail. The
// recorder speaks only this interface, so the client can be swapped.
#pragma once

#include <cstdint>

class ILiveClient {
 public:
  // kind 1: the upload-path request ended (flag = success); kind 2: the state
  // reports keep failing, the run should stop.
  using EventCallback = void (*)(int kind, int flag, void* user);

  virtual ~ILiveClient() = default;

  // The RTMP URL text kept in the client, or null.
  virtual const char16_t* GetRtmpUrl(const char16_t* userId, const char16_t* title,
                                     const char16_t* description) = 0;
  // 1 when the request was started.
  virtual int ReportLiveStatus(int status) = 0;
  virtual int GetUploadPath() = 0;
  virtual int UploadThumbnail(const void* jpeg, int byteCount) = 0;
  virtual void SetEventCallback(EventCallback callback, void* user) = 0;

  // The texts of the run; "" when none.
  virtual const char16_t* LastError() = 0;
  virtual void SetLastError(const char16_t* text) = 0;
  virtual const char16_t* LiveId() = 0;
  virtual const char16_t* UploadPath() = 0;
  // User id, live id and RTMP URL all known.
  virtual bool HasRunIdentity() = 0;
  // Forgets user id, live id and RTMP URL at the end of a run.
  virtual void ClearRun() = 0;
};

// The client without an application key: every request is refused (0 or
// null) without going out.
ILiveClient* CreateKeylessLiveClient();
