/*
 * Keeps the state of unfinished uploads in a JSON document, so that they can go on after a
 * restart. The constructor loads the document, JobCount and ReadJob turn its records back into
 * jobs, and from then on run rebuilds it from the source's snapshots once per period and replaces
 * the file. Reading and writing share m_document without a lock, so reading has to be over before
 * the thread starts. What ReadJob accepts is checked for consistency, because the file may be
 * damaged or the video changed.
 */
#include "upload/resume_file.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "platform/os/files.h"
#include "sdk/service/operator_api.h"

namespace {

// Reads a number stored as decimal text. An absent member or an empty text counts as 0 and
// succeeds; a member of another type, a sign or any other non-digit fails.
bool Int64Text(const Json::Value& object, const char* name, int64_t* out) {
  std::string text;
  if (!operator_api::TextMember(object, name, &text)) {
    *out = 0;
    // Absent reads as 0; a member of another type is damage. The holder may
    // be of any type.
    return operator_api::ObjectMember(object, name).isNull();
  }
  // The largest int64_t, 9223372036854775807, has 19 digits, so a longer text cannot fit.
  if (text.empty() || text.size() > 19) {
    *out = 0;
    return text.empty();
  }
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *out = GString::FromUtf8(text).ToInt64();
  return true;
}

bool UsableContext(const std::string& ctx) {
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fail the
  // test for control characters.
  for (unsigned char c : ctx)
    if (c < 0x20 || c == 0x7f) return false;
  return !ctx.empty();
}

}  // namespace

// Takes a record of any quality and does not fail: a size that cannot be read is given as 0.
void DescribeRecord(const Json::Value& record, GString* fileId, int64_t* fileSize) {
  *fileId = GString::FromUtf8(operator_api::TextOr(record, "FileId"));
  if (!Int64Text(record, "FileSize", fileSize)) *fileSize = 0;
}

CUBkPointContinuingly::CUBkPointContinuingly(ResumeSource* source, const GString& readPath,
                                             const GString& writePath, uint32_t periodMs)
    : m_source(source), m_writePath(writePath.Utf8()), m_document(Json::objectValue), m_periodMs(periodMs) {
  std::string text;
  bool parsed = false;
  if (!readPath.IsEmpty() && os::ReadFileBounded(readPath.Utf8(), kResumeFileMaxBytes, &text) && !text.empty()) {
    Json::Value root;
    parsed = operator_api::ParseJson(text, &root) && root.isObject();
    if (parsed) m_document = root;
  }
  // Without a usable document the write path is emptied, so old contents there do not outlast a
  // failed read.
  if (!parsed && !m_writePath.empty()) os::ReplaceFileContents(m_writePath, std::string(), 0600);
}

// The thread uses the members of this object, so it must have ended before they are destroyed.
CUBkPointContinuingly::~CUBkPointContinuingly() { Stop(); }

// The flag is set under the mutex so that run cannot miss the wake-up between its test and its
// sleep. Waiting happens after the lock is released, because run needs the mutex to leave its
// wait.
void CUBkPointContinuingly::Stop() {
  {
    std::lock_guard lock(m_stopMutex);
    m_stop = true;
    m_stopWake.notify_all();
  }
  Wait(INFINITE);
}

// A document without "FileNumber" holds no jobs and is not damaged. The count may not exceed the
// number of records, but gaps are not looked for: with File0 and File5 a count of 2 passes, and
// ReadJob(1) then answers "no record".
int32_t CUBkPointContinuingly::JobCount(bool* damaged) const {
  if (damaged) *damaged = false;
  if (!m_document.isObject() || !m_document.isMember("FileNumber")) return 0;
  int64_t count = 0;
  int64_t records = 0;
  for (const std::string& name : m_document.getMemberNames()) {
    // "File0" and "File12" count as records; "File", "File01" and "FileNumber" do not.
    if (name.size() < 5 || name.compare(0, 4, "File") != 0) continue;
    const std::string digits = name.substr(4);
    if ((digits.size() > 1 && digits[0] == '0') || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    ++records;
  }
  // jsoncpp takes 2.0 as a whole number, 1e30 and -1 are refused here.
  if (!operator_api::IntMember(m_document, "FileNumber", &count) || count < 0 || count > records) {
    if (damaged) *damaged = true;
    return 0;
  }
  return int32_t(count);
}

// The job is filled only after the last check, so a refused record leaves it untouched and gives
// the reason instead.
bool CUBkPointContinuingly::ReadJob(int32_t n, ResumeJob* job, std::string* reason) {
  const Json::Value& record = operator_api::ObjectMember(m_document, ("File" + std::to_string(n)).c_str());
  if (!record.isObject()) return *reason = "no record", false;
  std::string path = operator_api::TextOr(record, "FilePath");
  std::string fileId = operator_api::TextOr(record, "FileId");
  std::string token = operator_api::TextOr(record, "Token");
  int64_t fileSize = 0, uploadSize = 0, state = 0, count = 0;
  if (path.empty() || fileId.empty() || token.empty()) return *reason = "path, file id or token missing", false;
  if (!Int64Text(record, "FileSize", &fileSize) || !Int64Text(record, "UploadSize", &uploadSize))
    return *reason = "sizes are not numbers", false;
  if (BlockSizeFor(fileSize) == 0) return *reason = "file size out of range", false;
  operator_api::IntMember(record, "UploadComplete", &state);
  operator_api::IntMember(record, "ChunksNumber", &count);
  if (count <= 0 || count > 2000) return *reason = "block count out of range", false;

  // The file must still be the one that was planned; one that cannot be
  // read stays, and its workers end at once.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && int64_t(st.st_size) != fileSize)
    return *reason = "the file changed size", false;

  // Walks the blocks in order, each having to begin where the last one ended. In a file of 10
  // bytes with blocks of 4, 4 and 2 they begin at 0, 4 and 8; a second block with 1 byte accepted
  // has iOffset 1 and iSize 3. The walk must end at 10.
  int64_t expectedStart = 0;
  int64_t accepted = 0;
  std::vector<UploadBlock> blocks;
  for (int64_t i = 0; i < count; ++i) {
    const Json::Value& b = operator_api::ObjectMember(record, ("Chunks" + std::to_string(i)).c_str());
    if (!b.isObject()) return *reason = "block missing", false;
    UploadBlock& block = blocks.emplace_back();
    if (!Int64Text(b, "iOffset", &block.iOffset) || !Int64Text(b, "iSize", &block.iSize) ||
        !Int64Text(b, "iChunksSize", &block.iChunksSize) || !Int64Text(b, "iFileOffset", &block.iFileOffset))
      return *reason = "block numbers are not numbers", false;
    std::string ctx = operator_api::TextOr(b, "ctx");
    if (block.iFileOffset != expectedStart || block.iChunksSize <= 0 || block.iOffset < 0 ||
        block.iOffset > block.iChunksSize || block.iSize != block.iChunksSize - block.iOffset)
      return *reason = "blocks do not tile the file", false;
    if (block.iOffset > 0 && !UsableContext(ctx)) return *reason = "block context missing", false;
    block.ctx = block.iOffset > 0 ? GString::FromUtf8(ctx) : GString();
    // Worked out from the sizes; the stored "bUsed" is not read.
    block.bUsed = block.iSize == 0 ? 1 : 0;
    expectedStart += block.iChunksSize;
    accepted += block.iOffset;
  }
  if (expectedStart != fileSize) return *reason = "blocks do not cover the file", false;

  job->path = GString::FromUtf8(path);
  job->fileId = GString::FromUtf8(fileId);
  job->token = GString::FromUtf8(token);
  job->size = fileSize;
  job->uploaded = accepted;  // what the blocks say, whatever "UploadSize" claims
  job->state = state == 3 ? 0 : int32_t(state);
  job->blocks = std::move(blocks);
  return true;
}

// The 64-bit numbers are written as text because Int64Text reads them back that way.
void CUBkPointContinuingly::WriteJob(const ResumeJob& job, int32_t n) {
  Json::Value record(Json::objectValue);
  record["FilePath"] = job.path.Utf8();
  record["FileId"] = job.fileId.Utf8();
  record["Token"] = job.token.Utf8();
  record["FileSize"] = std::to_string(job.size);
  record["UploadSize"] = std::to_string(job.uploaded);
  record["UploadComplete"] = job.state;
  record["ChunksNumber"] = int32_t(job.blocks.size());
  for (size_t i = 0; i < job.blocks.size(); ++i) {
    const UploadBlock& block = job.blocks[i];
    Json::Value b(Json::objectValue);
    b["iOffset"] = std::to_string(block.iOffset);
    b["iSize"] = std::to_string(block.iSize);
    b["iChunksSize"] = std::to_string(block.iChunksSize);
    b["iFileOffset"] = std::to_string(block.iFileOffset);
    b["bUsed"] = block.iSize <= 0;
    b["ctx"] = block.ctx.Utf8();
    record["Chunks" + std::to_string(i)] = b;
  }
  m_document["File" + std::to_string(n)] = record;
}

// Starts from nothing each time, so records of jobs that are gone do not linger and the numbers
// run from 0 without gaps. With no jobs "FileNumber" is left out too, and the file becomes "{}".
bool CUBkPointContinuingly::WriteAll(const std::vector<ResumeJob>& jobs) {
  Clear();
  for (size_t i = 0; i < jobs.size(); ++i) WriteJob(jobs[i], int32_t(i));
  if (!jobs.empty()) SetFileNumber(int32_t(jobs.size()));
  return Save();
}

void CUBkPointContinuingly::SetFileNumber(int32_t count) { m_document["FileNumber"] = count; }

bool CUBkPointContinuingly::Save() {
  std::string text = m_document.empty() ? std::string("{}\n") : operator_api::WriteCompact(m_document);
  // The file holds upload tokens, hence the access for its owner only.
  return !m_writePath.empty() && os::ReplaceFileContents(m_writePath, text, 0600);
}

// Waits a whole period before the first write, and a stop ends it without a last one. The mutex is
// free during WriteAll, so Stop can set its flag meanwhile and then waits for that write to
// finish. A failed write is simply tried again a period later.
uint32_t CUBkPointContinuingly::run() {
  for (;;) {
    {
      std::unique_lock lock(m_stopMutex);
      if (m_stopWake.wait_for(lock, std::chrono::milliseconds(m_periodMs), [this] { return m_stop; }))
        return 0;
    }
    WriteAll(m_source->ResumeSnapshots());
  }
}
