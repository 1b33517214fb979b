// One upload job (CUploadFile): a one-shot multipart upload for files under
// 2 MiB, else blocks of chunks sent by worker threads (CUploadChunk) that a
// traffic timer tunes (chunk size, worker count).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gstring.h"
#include "base/gthread.h"
#include "base/net/ghttprequest.h"

#include <json/value.h>

#include "upload/upload_settings.h"

class UploadManager;
class CUploadFile;
struct ResumeJob;

// What a job needs from outside, each on its own: the services' replies,
// the settings of the moment, and where its reports go. The manager is all
// three; a job knows none of its other parts, nor its list.
class IUploadApi {
 public:
  virtual ~IUploadApi() = default;
  // A blocking signed form POST of the video API; the reply's code.
  virtual int32_t CallApi(const char* operation, const GRingArray<GNameValue>& fields, Json::Value* root,
                          GHttpRequest** inFlight = nullptr, std::mutex* inFlightLock = nullptr) = 0;
  // A storage reply: its status, or the transfer's error when none came.
  virtual int32_t ParseStorageReply(GHttpRequest& request, Json::Value* root) = 0;
};

class IUploadSettings {
 public:
  virtual ~IUploadSettings() = default;
  virtual PellamSettings Settings() = 0;
};

class IUploadReports {
 public:
  virtual ~IUploadReports() = default;
  virtual void Callback(const char16_t* fileId, int32_t finished, int64_t uploaded, int64_t size,
                        const char16_t* message) = 0;
};

struct UploadServices {
  // Implicit: the manager is all three.
  UploadServices(UploadManager* manager);
  UploadServices(IUploadApi* api, IUploadSettings* settings, IUploadReports* reports)
      : api(api), settings(settings), reports(reports) {}
  IUploadApi* api;
  IUploadSettings* settings;
  IUploadReports* reports;
};

constexpr int64_t kOneShotLimit = 2097152;       // below: one request
constexpr int64_t kSizeLimit = 5242880000;       // from here: refused
constexpr int64_t kStartChunkSize = 262144;
constexpr int32_t kStartChunkIndex = 3;
constexpr int32_t kStartWorkers = 5;
constexpr int32_t kMaxWorkers = 10;
// Replies of the video API and the storage service are small JSON documents.
constexpr int64_t kMaxReplyBytes = 4 << 20;
extern const int64_t kChunkSizes[4];

// Block length of a file of that size; 0 when refused or one-shot.
int64_t BlockSizeFor(int64_t fileSize);

struct UploadBlock {
  int64_t iOffset = 0;      // bytes of the block accepted
  int64_t iSize = 0;        // bytes still to send
  int64_t iChunksSize = 0;  // block length
  int64_t iFileOffset = 0;
  int32_t bUsed = 0;        // held by a worker, or complete
  GString ctx;
};

// Bytes accepted in the last window, per worker; guarded by the job lock.
class SpeedSampler {
 public:
  struct Sample {
    int64_t timeMs;
    int64_t bytes;
  };
  void Add(int64_t nowMs, int64_t bytes, int64_t windowMs);
  int64_t Sum() const;
  void Clear() { m_samples.Clear(); }

 private:
  GRingArray<Sample> m_samples;
};

class IUploadFile {
 public:
  virtual ~IUploadFile() = default;
  virtual UploadBlock* NextBlock(int32_t* index) = 0;
  virtual GString FilePath() = 0;
  virtual void AddUploaded(int64_t bytes) = 0;
  virtual int64_t Uploaded() = 0;
  virtual int64_t Size() = 0;
  virtual GString FileId() = 0;
  virtual GLock& Lock() = 0;
  virtual bool Finish() = 0;
  virtual int32_t MakeFile(GHttpRequest& request) = 0;
  virtual int64_t GetChunkSize() = 0;
  virtual void SetChunkSize(int64_t size) = 0;
};

class CUploadChunk : public GThread {
 public:
  CUploadChunk(CUploadFile* job, const GString& uploadToken);
  ~CUploadChunk() override;
  uint32_t run() override;

  std::atomic<int32_t> m_active{1};
  std::atomic<int32_t> m_park{0};
  SpeedSampler m_sampler;  // job lock
  GString m_uploadToken;   // set only while the worker's run is not running
  GHttpRequest m_request;  // kept across chunks and runs for its connection

 private:
  uint32_t SendBlocks();
  bool SendBlock(UploadBlock* block, int32_t index, int64_t chunkSize);
  void HandBack(UploadBlock* block);

  CUploadFile* m_job;
  int m_file = -1;
};

class UploadFrafficTimer : public GThread {
 public:
  explicit UploadFrafficTimer(CUploadFile* job) : m_job(job) {}
  ~UploadFrafficTimer() override { Wait(INFINITE); }
  uint32_t run() override;
  std::atomic<int32_t> m_running{1};

 private:
  CUploadFile* m_job;
};

class CUploadFile : public IUploadFile, public GThread {
 public:
  CUploadFile(const UploadServices& services, const GString& path, const GString& apiToken);
  ~CUploadFile() override;

  // Null: no such file, empty, or 5000 MiB or more.
  static CUploadFile* CreateJob(const UploadServices& services, const GString& path, const GString& apiToken);
  // The "openupload" call; the file id, "" when refused.
  GString OpenUpload(const GString& suffix);
  // Starts the one-shot thread, or the first workers and the timer.
  void StartThreads();
  // Stops every thread of the job and waits for them; true when it was
  // running. With report, the cancellation report follows.
  void Cancel(bool report);
  bool IsOneShot() const { return m_size < kOneShotLimit; }
  bool ThreadsEnded();
  // Whether any worker or the timer is the calling thread.
  bool IsOwnThread();

  // IUploadFile
  UploadBlock* NextBlock(int32_t* index) override;
  GString FilePath() override;
  void AddUploaded(int64_t bytes) override;
  int64_t Uploaded() override;
  int64_t Size() override { return m_size; }
  GString FileId() override;
  GLock& Lock() override { return m_lock; }
  bool Finish() override;
  int32_t MakeFile(GHttpRequest& request) override;
  int64_t GetChunkSize() override;
  void SetChunkSize(int64_t size) override;

  uint32_t run() override { return UploadWhole(); }
  uint32_t UploadWhole();

  // A copy of what the resume file keeps, taken under the job's lock.
  ResumeJob Snapshot();
  // A job read back from the resume file takes its state.
  void Resume(const ResumeJob& job);

  void SetState(int32_t state);
  int32_t State() const { return m_state.load(); }
  void Adapt(int64_t reading);
  void AdjustWorkers(bool add);
  void AddWorker(CUploadChunk* worker);
  int32_t WorkerCount();
  int32_t BlockCount();
  int64_t SumSpeed();

  // Reports through the host's callback unless the job was stopped or
  // finished; counters read at the moment of the call.
  void Report(const char16_t* message, int32_t finished = 0, bool finalReport = false);
  void ReportCounts(int64_t uploaded, int64_t size, const char16_t* message);
  // The last report of a stopped job; nothing follows it.
  void ReportCancelled();
  // Waits, ended early by a stop; false once stopped.
  bool Pause(uint32_t ms);
  bool Stopped() const { return m_stop.load(); }
  // Completion by the worker that made the last bytes count.
  void Complete();
  // Claims the completion when every byte is accepted (first caller only).
  bool ClaimCompletion();
  // Whether test holds for any worker, under the worker list's lock.
  template <class Test>
  bool AnyWorker(Test test) {
    std::lock_guard lock(m_workerListLock);
    for (int32_t i = 0; i < m_workers.Count(); ++i)
      if (test(m_workers[i])) return true;
    return false;
  }
  // A copy of a field read under the lock.
  template <class T>
  T Locked(const T& field) {
    GAutoLock lock(m_lock);
    return field;
  }

  UploadServices m_services;
  UploadFrafficTimer m_timer;
  std::atomic<int32_t> m_state{0};
  GString m_apiToken;
  int64_t m_fallCount = 0;
  int64_t m_previousReading = 0;
  GRingArray<UploadBlock*> m_blocks;
  GRingArray<CUploadChunk*> m_workers;
  GLock m_lock;
  GString m_path;
  GString m_fileId;
  GString m_uploadToken;
  int64_t m_uploaded = 0;
  int64_t m_size = 0;
  int64_t m_chunkSize = kStartChunkSize;
  int32_t m_chunkIndex = kStartChunkIndex;

 private:
  std::atomic<bool> m_stop{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopWake;
  GLock m_reportLock;  // one report at a time; none after the final one
  bool m_final = false;
  bool m_completing = false;  // job lock
  GHttpRequest* m_oneShotRequest = nullptr;
  GHttpRequest* m_completeRequest = nullptr;  // make file / finish in flight
  std::mutex m_requestLock;
  // The timer grows the worker list while a host thread may look through it
  // (StopUpload, freeing): the list's storage moves when it grows.
  std::mutex m_workerListLock;
  friend class CUploadChunk;
};
