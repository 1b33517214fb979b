// What the recorder needs of the operator's live service: the RTMP URL of
// output 3, state reports, the upload path and the cover thumbnail. The
// recorder speaks only this interface, so the client can be swapped.
#pragma once

#include <cstdint>

class IFerrox;

class ILiveClient {
 public:
  // kind 1: the upload-path request ended (flag = success); kind 2: the state
  // reports keep failing, the run should stop.
  using EventCallback = void (*)(int kind, int flag, void* user);

  virtual ~ILiveClient() = default;

  // The live API base (an http or https URL) and the application's key and
  // secret, kept in memory only. 0 for another base; until key and secret
  // are both given every request answers 0 or null without going out.
  virtual int SetCloudService(const char16_t* apiBase, const char* appKey, const char* appSecret) = 0;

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

struct LiveServiceOptions {
  // Of every request; 0 = the HTTP client's defaults.
  uint32_t connectTimeoutMs = 0;
  uint32_t stallTimeoutMs = 0;
  // The longest one request may take whatever the service sends, so a
  // service that trickles cannot hold a caller: the live id request (on the
  // host's thread), state reports and the upload path; the thumbnail upload
  // carries a picture and gets longer.
  uint32_t requestDeadlineMs = 20000;
  uint32_t thumbnailDeadlineMs = 60000;
};

// The client of the operator's live service. The encoder (may be null)
// gives the bitrate and size sent with the live id request and its log.
ILiveClient* CreateLiveService(IFerrox* encoder, const LiveServiceOptions& options = {});

// The same client before any key: every request is refused (0 or null)
// without going out.
ILiveClient* CreateKeylessLiveClient();
