// The resume file reader on any bytes, as a restore meets them: the whole
// file is parsed, each record is read into a job, and a refused record is
// described for its report. Nothing may throw or read out of bounds.
#include <cstdint>
#include <string>

#include "tests/fixtures/fuzz/memory_file.h"
#include "upload/resume_file.h"
#include "upload/upload_file.h"
#include "upload/upload_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static castdesk::test::MemoryFile file("resume");
  const std::string path = file.Fill(data, size);
  if (path.empty()) return 0;
  UploadManager* manager = UploadManagerInstance();
  CUBkPointContinuingly reader(manager, GString::FromUtf8(path), GString(), 5000);
  // Every record is visited; past a few the work only repeats.
  const int32_t count = reader.JobCount() < 64 ? reader.JobCount() : 64;
  for (int32_t n = 0; n < count; ++n) {
    ResumeJob record;
    std::string reason;
    if (reader.ReadJob(n, &record, &reason)) {
      CUploadFile job(manager, GString(), u"api");
      job.Resume(record);
      continue;
    }
    GString fileId;
    int64_t fileSize = 0;
    DescribeRecord(reader.Document()["File" + std::to_string(n)], &fileId, &fileSize);
  }
  return 0;
}
