// UploadManager: the one object behind the exports. Owns the block jobs, the
// finished jobs waiting to be freed, the one-shot jobs, the resume-file
// writer; speaks the video API (signed form POSTs).
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gstring.h"
#include "base/net/ghttprequest.h"
#include "upload/pellam.h"
#include "upload/resume_file.h"
#include "upload/upload_file.h"
#include "upload/upload_settings.h"

struct VideoInfo {
  GString fileid, title, content, url;
  int32_t duration = 0;
  SYSTEMTIME createtime{};
  int64_t downloadcount = 0;
  int32_t status = 0;
};

// "getinfo" data into the record; createtime into local time (TZ).
void FillVideoInfo(const Json::Value& data, VideoInfo* info);
SYSTEMTIME SystemTimeFromBase(int32_t baseYear, int64_t ms);
SYSTEMTIME UnixSecondsToLocal(int64_t seconds);

class UploadManager final : public IUploadApi, public IUploadSettings, public IUploadReports, public ResumeSource {
 public:
  UploadManager();
  ~UploadManager() override;  // stops and joins every thread; no report after

  void Init(const GString& appKey, const GString& appSecret, const GString& apiToken,
            PellamCallback callback, int32_t user);
  PellamSettings Settings() override;
  GString ApiToken();

  // Null, or the job's file id (a copy).
  bool StartUpload(const GString& path, GString* fileId);
  int32_t StopUpload(const GString& fileId);
  void Restore(const GString& readPath, const GString& writePath);
  void StartWriter();
  // The unfinished jobs: a job stays until "finish" was accepted, even with
  // every byte sent.
  std::vector<ResumeJob> UnfinishedJobs();
  // A writer's pass: stopped and finished jobs freed, then the unfinished ones.
  std::vector<ResumeJob> ResumeSnapshots() override {
    Reap(false);
    return UnfinishedJobs();
  }
  // Frees stopped and finished jobs whose threads ended.
  void Reap(bool waitForThreads);

  // Video API
  bool SignRequest(GHttpRequest& request);
  int32_t ParseApiReply(GHttpRequest& request, Json::Value* root);
  int32_t ParseStorageReply(GHttpRequest& request, Json::Value* root) override;
  // A blocking signed form POST to "/develoapi/video/" + operation; the
  // reply's code (see ParseApiReply). inFlight, when given, is set to the
  // request while it runs so that a stop can cancel it.
  int32_t CallApi(const char* operation, const GRingArray<GNameValue>& fields, Json::Value* root,
                  GHttpRequest** inFlight = nullptr, std::mutex* inFlightLock = nullptr) override;
  bool DeleteVideo(const GString& fileId);
  bool SetInfo(const GString& fileId, int32_t value, const GString* text);
  bool GetUrl(const GString& fileId);
  bool GetInfo(const GString& fileId);
  VideoInfo CopyVideoInfo();

  GString LastMessage();
  void SetLastMessage(const GString& text);

  void Callback(const char16_t* fileId, int32_t finished, int64_t uploaded, int64_t size,
                const char16_t* message) override;
  bool HasCallback();

  GLock m_lock;  // job list
  GRingArray<CUploadFile*> m_jobs;

 private:
  std::mutex m_settingsLock;  // key, secret, token, callback, settings
  GBuffer m_appKey;
  GBuffer m_appSecret;
  GString m_apiToken;
  PellamCallback m_callback = nullptr;
  int32_t m_user = 0;
  PellamSettings m_settings;
  uint32_t m_seed = 0;

  std::mutex m_textLock;  // last message and VideoInfo
  GString m_lastMessage;
  VideoInfo m_videoInfo;

  std::vector<CUploadFile*> m_retired;   // m_lock: removed, freed once their threads ended
  std::vector<CUploadFile*> m_oneShots;  // m_lock
  CUBkPointContinuingly* m_writer = nullptr;
  std::mutex m_writerLock;
  std::atomic<bool> m_closing{false};
};

UploadManager* UploadManagerInstance();
