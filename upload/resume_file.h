// CUBkPointContinuingly: the resume file. Every pass writes the unfinished
// block jobs as one JSON document (64-bit numbers as decimal texts) through
// a temporary file and a rename, mode 0600: it holds upload tokens.
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/gstring.h"
#include "base/gthread.h"
#include "upload/upload_file.h"

// One unfinished job as the resume file keeps it: the job hands a copy of
// its state, a restored job takes one.
struct ResumeJob {
  GString path;
  GString fileId;
  GString token;
  int64_t size = 0;
  int64_t uploaded = 0;
  int32_t state = 0;
  std::vector<UploadBlock> blocks;
};

// Where the writer's passes take the jobs to write (the manager).
class ResumeSource {
 public:
  virtual ~ResumeSource() = default;
  // The unfinished jobs, in order; called on the writer's thread.
  virtual std::vector<ResumeJob> ResumeSnapshots() = 0;
};

// A resume file beyond this size is not read (no real one comes near: a
// 5000 MiB job takes about 80 KiB).
constexpr size_t kResumeFileMaxBytes = 4 << 20;

class CUBkPointContinuingly : public GThread {
 public:
  CUBkPointContinuingly(ResumeSource* source, const GString& readPath, const GString& writePath,
                        uint32_t periodMs);
  ~CUBkPointContinuingly() override;

  // "FileNumber": absent reads 0; anything but a whole number from 0 to the
  // count of "File<n>" records present is damage (damaged set, 0 returned),
  // so that a wrong count is one damaged record, never one per number.
  int32_t JobCount(bool* damaged = nullptr) const;
  // Reads "File" + n; false (with a reason) when the record is not whole or
  // does not fit its file. The uploaded count is what the blocks say.
  bool ReadJob(int32_t n, ResumeJob* job, std::string* reason);
  void WriteJob(const ResumeJob& job, int32_t n);
  void Clear() { m_document = Json::Value(Json::objectValue); }
  void SetFileNumber(int32_t count);
  bool Save();
  // One pass: the document made of these jobs alone, and saved.
  bool WriteAll(const std::vector<ResumeJob>& jobs);
  void Stop();
  uint32_t run() override;

  const Json::Value& Document() const { return m_document; }

 private:
  ResumeSource* m_source;
  std::string m_writePath;
  Json::Value m_document;
  uint32_t m_periodMs;
  std::mutex m_stopMutex;
  std::condition_variable m_stopWake;
  bool m_stop = false;
};

// The job's file id and size read without a whole restore, for reports of
// records that are refused.
void DescribeRecord(const Json::Value& record, GString* fileId, int64_t* fileSize);
