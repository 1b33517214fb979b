/*
 * Sends one file to the storage service, either whole in one request from the job's own thread or
 * as blocks that several workers send chunk by chunk. A job is created or resumed, has its upload
 * token before it starts, and then runs until done, stopped or unable to read its file. A worker
 * claims a block, sends its chunks in order and claims the next; the worker whose reply brings the
 * accepted total to the file size has the blocks joined and the upload finished. Meanwhile a timer
 * thread compares throughput readings and tunes the job. The job lock guards blocks and totals,
 * and a separate lock orders the reports.
 */
#include "upload/upload_file.h"
#include "upload/resume_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <tuple>
#include <string>
#include <vector>

#include "platform/os/tick.h"
#include "sdk/service/operator_api.h"

const int64_t kChunkSizes[4] = {65536, 131072, 262144, 524288};

namespace {

constexpr uint32_t kWaitForeverMs = INFINITE;
const char16_t* const kRetryText = u"Are retry to upload!";
const char16_t* const kFileOpenFailed = u"File open failed!";

GString Decimal(int64_t value) { return GString::FromInt64(value); }

// A context text goes into the URL path as one segment.
std::string PercentEncodeSegment(const std::string& text) {
  // Escapes byte by byte, so a context holding "/" cannot split the path: "a/b=" becomes
  // "a%2Fb%3D". The loop variable is unsigned because a negative char would give a wrong index
  // into the digits.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An empty context could not address the block in a later request, and control bytes are refused
// before the text reaches a URL, the make-file body or the resume file.
bool UsableContext(const std::string& ctx) {
  if (ctx.empty()) return false;
  for (unsigned char c : ctx)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Reads exactly length bytes at the offset; false on error or end of file.
bool ReadAt(int fd, int64_t offset, uint8_t* out, int64_t length) {
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a return of 0 means the file is shorter than expected and counts
  // as failure.
  while (length > 0) {
    ssize_t n = pread(fd, out, size_t(length), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += n;
    length -= n;
  }
  return true;
}

// A steady clock keeps the ages of speed samples right when the system time is changed.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string StorageUrl(IUploadSettings* settings, const std::string& path) {
  return settings->Settings().storageBase + path;
}

// Every storage request ends by its deadline, however slowly the service
// reads or answers; a request that ran out is retried as a failed one.
void PrepareRequest(GHttpRequest& request, const PellamSettings& settings, int64_t bodyBytes) {
  request.SetFixedHeadersFirst(true);
  request.SetTimeouts(settings.connectTimeoutMs, settings.stallTimeoutMs);
  request.SetDeadline(settings.StorageDeadlineMs(bodyBytes));
  request.SetMaxResponseBytes(kMaxReplyBytes);
}

}  // namespace

// The limits belong to the larger class: 104857599 bytes gives 4 MiB blocks, 104857600 gives 8
// MiB, and 1 GiB gives 16 MiB.
int64_t BlockSizeFor(int64_t fileSize) {
  if (fileSize < kOneShotLimit || fileSize >= kSizeLimit) return 0;
  if (fileSize < 104857600) return 4194304;
  if (fileSize < 1073741824) return 8388608;
  return 16777216;
}

// ---- SpeedSampler ----------------------------------------------------------

void SpeedSampler::Add(int64_t nowMs, int64_t bytes, int64_t windowMs) {
  // Samples are in time order, so trimming can stop at the first one young enough. With a window
  // of 1000 ms, a sample exactly 1000 ms old stays and one of 1001 ms goes.
  while (m_samples.Count() > 0) {
    int64_t age = nowMs - m_samples.At(0).timeMs;
    if (age <= windowMs) break;
    m_samples.RemoveAt(0);
  }
  m_samples.PushBack(Sample{nowMs, bytes});
}

int64_t SpeedSampler::Sum() const {
  int64_t sum = 0;
  for (int32_t i = 0; i < m_samples.Count(); ++i) sum += m_samples.At(i).bytes;
  return sum;
}

// ---- CUploadChunk ------------------------------------------------------------

CUploadChunk::CUploadChunk(CUploadFile* job, const GString& uploadToken)
    : m_uploadToken(uploadToken), m_job(job) {}

// The order matters: the cancel makes a blocked request return, the wait lets the run end, and
// only then is the descriptor closed, since the run sends from it.
CUploadChunk::~CUploadChunk() {
  m_request.Cancel();
  Wait(kWaitForeverMs);
  if (m_file >= 0) close(m_file);
}

// Makes the block claimable again through NextBlock. Its offset and context stay, so the next
// holder continues after the last accepted byte.
void CUploadChunk::HandBack(UploadBlock* block) {
  GAutoLock lock(m_job->m_lock);
  block->bUsed = 0;
}

uint32_t CUploadChunk::run() {
  const uint32_t result = SendBlocks();
  // A parked worker keeps its connection for its next run; any other run
  // was the last one.
  if (m_active.load()) m_request.Reset();
  return result;
}

uint32_t CUploadChunk::SendBlocks() {
  // Read once per run: a size set by the timer later reaches this worker only when it is started
  // again. The file, in contrast, stays open across runs.
  const int64_t chunkSize = m_job->GetChunkSize();
  if (m_file < 0) {
    std::string path = m_job->FilePath().Utf8();
    m_file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_file < 0) return 1;
  }
  for (;;) {
    if (m_job->Stopped()) return 0;
    int32_t index = -1;
    UploadBlock* block = m_job->NextBlock(&index);
    if (!block) {
      // A restored job whose bytes were all accepted still needs its file.
      if (m_job->ClaimCompletion()) m_job->Complete();
      return 0;
    }
    if (!SendBlock(block, index, chunkSize)) return 0;
  }
}

// False when the run ends (stopped, parked, completed, unreadable file).
bool CUploadChunk::SendBlock(UploadBlock* block, int32_t index, int64_t chunkSize) {
  // Counts failures in a row for this block. It grows the argument of the retry pause and returns
  // to 0 with each accepted chunk.
  int32_t failures = 0;
  const PellamSettings settings = m_job->m_services.settings->Settings();
  for (;;) {
    int64_t iOffset, iSize, iChunksSize, iFileOffset;
    GString ctx;
    {
      // The fields are copied under the lock in one go, so that offset, remaining size and context
      // belong together; the lock is not held during the request.
      GAutoLock lock(m_job->m_lock);
      iOffset = block->iOffset;
      iSize = block->iSize;
      iChunksSize = block->iChunksSize;
      iFileOffset = block->iFileOffset;
      ctx = block->ctx;
    }
    // True sends the caller on to the next block. Besides a block just filled, this catches one
    // that a parking worker handed back after its last byte was accepted.
    if (iSize <= 0) return true;
    if (m_job->Stopped()) return false;

    std::string path;
    // Nothing of the block accepted yet means it must be created; otherwise the last context and
    // offset continue it. For block 0 of 4 MiB with 256 KiB chunks, the first path is
    // /mkblk/4194304/0 and the second /bput/<ctx>/262144, with 3932160 bytes still to send.
    if (iSize == iChunksSize) {
      path = "/mkblk/" + std::to_string(iChunksSize) + "/" + std::to_string(index);
    } else {
      path = "/bput/" + PercentEncodeSegment(ctx.Utf8()) + "/" + std::to_string(iOffset);
    }
    const int64_t length = chunkSize < iSize ? chunkSize : iSize;

    m_request.Open(GString::FromUtf8(StorageUrl(m_job->m_services.settings, path)), u"POST", true, nullptr,
                   nullptr);
    PrepareRequest(m_request, settings, length);
    m_request.SetHeader(u"Authorization", m_uploadToken);
    m_request.SetHeader(u"ContentType", u"application/octet-stream");
    // The chunk goes from the file into the request as it is sent: no copy
    // of the file's bytes is held.
    const bool sent = m_request.SendFileRange(m_file, iFileOffset + iOffset, length);
    if (m_job->Stopped()) return false;
    // Only a status of 0 means that no reply came. If the service answered before the whole chunk
    // was sent, the reply is still parsed below, since it may carry a message.
    if (!sent && m_request.Status() == 0) {
      if (m_request.LastError() == ERROR_INVALID_PARAMETER || m_request.LastError() == ERROR_READ_FAULT) {
        // The block keeps what was accepted; a later run or a restore continues it.
        HandBack(block);
        m_job->Report(kFileOpenFailed);
        return false;
      }
      ++failures;
      bool refused = m_request.LastError() == ERROR_INTERNET_CANNOT_CONNECT;
      if (!m_job->Pause(settings.RetryPauseMs(failures, refused))) return false;
      continue;
    }

    Json::Value root;
    const int32_t status = m_job->m_services.api->ParseStorageReply(m_request, &root);
    bool accepted = false;
    if (status == 200) {
      std::string newCtx;
      int64_t offset = 0;
      // The service may accept less than was sent, and the next round then starts at its offset.
      // With 262144 bytes sent from offset 262144, an answer from 262144 to 524288 is taken; one
      // outside would move the totals by bytes this request did not carry.
      if (operator_api::TextMember(root, "ctx", &newCtx) && UsableContext(newCtx) &&
          operator_api::IntMember(root, "offset", &offset) && offset >= iOffset &&
          offset <= iOffset + length) {
        accepted = true;
        bool complete = false;
        {
          // Context, offset, remaining size and total change under one lock, so a snapshot for the
          // resume file never mixes old and new values. It keeps iOffset + iSize equal to
          // iChunksSize. The completion flag is tested and set here too, so just one worker can
          // claim the completion.
          GAutoLock lock(m_job->m_lock);
          const int64_t gained = offset - iOffset;
          block->ctx = GString::FromUtf8(newCtx);
          block->iOffset = offset;
          block->iSize = iChunksSize - offset;
          m_sampler.Add(SteadyMs(), gained, settings.adaptMs);
          m_job->m_uploaded += gained;
          if (m_job->m_uploaded == m_job->m_size && !m_job->m_completing) {
            m_job->m_completing = true;
            complete = true;
          }
        }
        failures = 0;
        m_job->Report(nullptr);
        // Called after the job lock is released, because completing takes that lock again and
        // makes blocking requests with retries.
        if (complete) {
          m_job->Complete();
          return false;
        }
      }
    }
    if (!accepted) {
      std::string message;
      operator_api::TextMember(root, "message", &message);
      GString text = message.empty() ? GString(kRetryText) : GString::FromUtf8(message);
      m_job->Report(text.Text());
      ++failures;
    }
    // Parking happens after a handled reply, so no accepted bytes are lost. The samples are
    // cleared so that an idle worker adds nothing to the speed sum. The active flag is cleared
    // last: it tells AdjustWorkers that this worker can be waited for and started again.
    if (m_park.load()) {
      GAutoLock lock(m_job->m_lock);
      block->bUsed = 0;
      m_sampler.Clear();
      m_active.store(0);
      return false;
    }
    if (!accepted && !m_job->Pause(settings.RetryPauseMs(failures, false))) return false;
  }
}

// ---- UploadFrafficTimer ------------------------------------------------------

uint32_t UploadFrafficTimer::run() {
  // Takes one reading per adaptation period, with the period read anew each time. Complete clears
  // the running flag without waking the pause, so the flag is checked after it; a cancel ends the
  // pause itself.
  for (;;) {
    if (!m_job->Pause(m_job->m_services.settings->Settings().adaptMs)) return 0;
    if (!m_running.load()) return 0;
    m_job->Adapt(m_job->SumSpeed());
  }
}

// ---- CUploadFile -------------------------------------------------------------

CUploadFile::CUploadFile(const UploadServices& services, const GString& path, const GString& apiToken)
    : m_services(services), m_timer(this), m_apiToken(apiToken), m_path(path) {}

// The threads are stopped first because workers hold pointers to this job and its blocks. The
// workers are deleted before the blocks for the same reason.
CUploadFile::~CUploadFile() {
  Cancel(false);
  for (int32_t i = 0; i < m_workers.Count(); ++i) delete m_workers[i];
  for (int32_t i = 0; i < m_blocks.Count(); ++i) delete m_blocks[i];
}

// Blocks are copied by value, so the resume file can be written from the result without holding up
// the workers.
ResumeJob CUploadFile::Snapshot() {
  GAutoLock lock(m_lock);
  ResumeJob job{m_path, m_fileId, m_uploadToken, m_size, m_uploaded, m_state.load(), {}};
  job.blocks.reserve(size_t(m_blocks.Count()));
  for (int32_t i = 0; i < m_blocks.Count(); ++i) job.blocks.push_back(*m_blocks[i]);
  return job;
}

// The blocks are appended, so the job must have none yet: use it on a job made by the constructor,
// not by CreateJob, and before its threads start.
void CUploadFile::Resume(const ResumeJob& job) {
  GAutoLock lock(m_lock);
  std::tie(m_path, m_fileId, m_uploadToken, m_size, m_uploaded) =
      std::tie(job.path, job.fileId, job.token, job.size, job.uploaded);
  m_state.store(job.state);
  for (const UploadBlock& block : job.blocks) m_blocks.PushBack(new UploadBlock(block));
}

// Returns a job the caller owns, with its blocks laid out but no upload token and no threads. A
// one-shot file gets no blocks.
CUploadFile* CUploadFile::CreateJob(const UploadServices& services, const GString& path, const GString& apiToken) {
  std::string narrow = path.Utf8();
  int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!ok) return nullptr;
  const int64_t size = int64_t(st.st_size);
  if (size <= 0 || size >= kSizeLimit) return nullptr;
  auto* job = new CUploadFile(services, path, apiToken);
  job->m_size = size;
  const int64_t blockSize = BlockSizeFor(size);
  if (blockSize > 0) {
    for (int64_t at = 0; at < size; at += blockSize) {
      auto* block = new UploadBlock;
      block->iFileOffset = at;
      // The last block takes what is left. A 10 MiB file gives blocks of 4194304, 4194304 and
      // 2097152 bytes at offsets 0, 4194304 and 8388608.
      block->iChunksSize = block->iSize = size - at < blockSize ? size - at : blockSize;
      job->m_blocks.PushBack(block);
    }
  }
  return job;
}

// Must succeed before StartThreads on a new job, because each worker is built with a copy of the
// upload token. On failure the token and file id stay as they were; on success both change under
// one lock.
GString CUploadFile::OpenUpload(const GString& suffix) {
  GRingArray<GNameValue> fields;
  fields.PushBack(GNameValue{u"token", m_apiToken});
  fields.PushBack(GNameValue{u"suffix", suffix});
  fields.PushBack(GNameValue{u"os", u"0"});
  Json::Value root;
  if (m_services.api->CallApi("openupload", fields, &root) != 200) return GString();
  const Json::Value& data = operator_api::ObjectMember(root, "data");
  std::string token, fileId;
  if (!operator_api::TextMember(data, "uploadToken", &token) ||
      !operator_api::TextMember(data, "fileid", &fileId) || token.empty() || fileId.empty())
    return GString();
  GAutoLock lock(m_lock);
  m_uploadToken = GString::FromUtf8(token);
  m_fileId = GString::FromUtf8(fileId);
  return m_fileId;
}

// The worker count does not depend on the number of blocks. For a 3 MiB file, with a single block,
// one worker gets it and the others find none and end.
void CUploadFile::StartThreads() {
  if (IsOneShot()) {
    Start();
    return;
  }
  for (int32_t i = 0; i < kStartWorkers; ++i) AddWorker(new CUploadChunk(this, m_uploadToken));
  m_timer.Start();
}

void CUploadFile::AddWorker(CUploadChunk* worker) {
  std::lock_guard lock(m_workerListLock);
  m_workers.PushBack(worker);
  worker->Start();
}

bool CUploadFile::IsOwnThread() {
  if (IsCurrentThread() || m_timer.IsCurrentThread()) return true;
  return AnyWorker([](CUploadChunk* worker) { return worker->IsCurrentThread(); });
}

bool CUploadFile::ThreadsEnded() {
  if (IsRunning() || m_timer.IsRunning()) return false;
  return !AnyWorker([](CUploadChunk* worker) { return worker->IsRunning(); });
}

// Sets the stop flag, wakes the pauses, and cancels requests until the job's threads are gone.
// Taking the report lock for the flag means that a report already under way finishes first and no
// ordinary one starts later.
void CUploadFile::Cancel(bool report) {
  {
    GAutoLock guard(m_reportLock);
    m_stop.store(true);
  }
  {
    // Taking this mutex before notifying closes a gap: a thread in Pause has either seen the flag
    // or is already waiting, so it cannot check too early and miss the wake.
    std::lock_guard lock(m_stopMutex);
    m_stopWake.notify_all();
  }
  m_timer.m_running.store(0);
  const bool own = IsOwnThread();
  // The timer changes the worker list: it ends first.
  if (!m_timer.IsCurrentThread()) m_timer.Wait(kWaitForeverMs);
  // A request may start after one cancel: cancel until every thread ended.
  for (;;) {
    for (int32_t i = 0; i < m_workers.Count(); ++i) m_workers[i]->m_request.Cancel();
    {
      std::lock_guard lock(m_requestLock);
      if (m_oneShotRequest) m_oneShotRequest->Cancel();
      if (m_completeRequest) m_completeRequest->Cancel();
    }
    // One of the job's own threads cannot wait for itself to end, so it cancels once and leaves.
    // Other threads may then still be running, which ThreadsEnded tells.
    if (own) break;
    bool ended = Wait(20);
    // Wait comes before the && so that every worker is polled. After one timeout the rest are
    // polled with 0 ms, so ten busy workers cost about 20 ms a round, not 200, before requests are
    // cancelled again.
    for (int32_t i = 0; i < m_workers.Count(); ++i) ended = m_workers[i]->Wait(ended ? 20 : 0) && ended;
    if (ended) break;
  }
  if (report) ReportCancelled();
}

// Claims the first free block in file order. Search and mark share one lock, so two workers cannot
// get the same block. The pointer stays valid until the job is destroyed, as blocks are separate
// heap objects.
UploadBlock* CUploadFile::NextBlock(int32_t* index) {
  GAutoLock lock(m_lock);
  for (int32_t i = 0; i < m_blocks.Count(); ++i) {
    if (m_blocks[i]->bUsed == 0) {
      m_blocks[i]->bUsed = 1;
      if (index) *index = i;
      return m_blocks[i];
    }
  }
  return nullptr;
}

GString CUploadFile::FilePath() { return Locked(m_path); }

void CUploadFile::AddUploaded(int64_t bytes) {
  GAutoLock lock(m_lock);
  m_uploaded += bytes;
}

int64_t CUploadFile::Uploaded() { return Locked(m_uploaded); }

GString CUploadFile::FileId() { return Locked(m_fileId); }

int64_t CUploadFile::GetChunkSize() { return Locked(m_chunkSize); }

void CUploadFile::SetChunkSize(int64_t size) {
  GAutoLock lock(m_lock);
  m_chunkSize = size;
}

void CUploadFile::SetState(int32_t state) {
  GAutoLock lock(m_lock);
  m_state.store(state);
}

// Used by a worker that found no block to claim. After a normal last chunk the flag is already set
// and this returns false; it is also false while another worker still has bytes to send.
bool CUploadFile::ClaimCompletion() {
  GAutoLock lock(m_lock);
  if (m_completing || m_uploaded != m_size || m_size <= 0) return false;
  for (int32_t i = 0; i < m_blocks.Count(); ++i)
    if (m_blocks[i]->iSize != 0) return false;
  m_completing = true;
  return true;
}

// The callback runs with the report lock held, which keeps reports in order. The job lock is taken
// inside it for the counters, so callers must not hold the job lock here, or the two locks would
// be taken in opposite orders.
void CUploadFile::Report(const char16_t* message, int32_t finished, bool finalReport) {
  GAutoLock guard(m_reportLock);
  if (m_stop.load() || m_final) return;
  if (finalReport) m_final = true;
  GString fileId = FileId();
  int64_t uploaded = Uploaded();
  m_services.reports->Callback(fileId.Text(), finished, uploaded, m_size, message);
}

void CUploadFile::ReportCounts(int64_t uploaded, int64_t size, const char16_t* message) {
  GAutoLock guard(m_reportLock);
  if (m_stop.load() || m_final) return;
  GString fileId = FileId();
  m_services.reports->Callback(fileId.Text(), 0, uploaded, size, message);
}

// Does not test the stop flag, since Cancel has set it by now. A job whose success was already
// reported stays silent.
void CUploadFile::ReportCancelled() {
  GAutoLock guard(m_reportLock);
  if (m_final) return;
  m_final = true;
  GString fileId = FileId();
  m_services.reports->Callback(fileId.Text(), 1, Uploaded(), m_size, u"Has been cancelled to upload!");
}

// The predicate keeps a spurious wake from ending the wait early, and a stop set beforehand
// returns at once. Callers take false as the order to leave.
bool CUploadFile::Pause(uint32_t ms) {
  std::unique_lock lock(m_stopMutex);
  m_stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
  return !m_stop.load();
}

// Joins the contexts with commas in block order, which is file order, as "c1,c2,c3". Every block
// must be complete by now. Returns the reply's status, or the transfer error when no reply came,
// so the caller can tell a refused connection from other failures.
int32_t CUploadFile::MakeFile(GHttpRequest& request) {
  std::string body;
  int64_t uploaded;
  {
    GAutoLock lock(m_lock);
    for (int32_t i = 0; i < m_blocks.Count(); ++i) {
      if (i) body += ',';
      body += m_blocks[i]->ctx.Utf8();
    }
    uploaded = m_uploaded;
  }
  const PellamSettings settings = m_services.settings->Settings();
  request.Open(GString::FromUtf8(settings.storageBase + "/mkfile/" + std::to_string(uploaded)), u"POST",
               false, nullptr, nullptr);
  PrepareRequest(request, settings, int64_t(body.size()));
  request.SetHeader(u"Authorization", m_uploadToken);
  request.SetHeader(u"Content-Length", Decimal(int64_t(body.size())));
  request.SetHeader(u"Content-Type", u"text/plain;charset=UTF-8");
  if (!request.Send(GBuffer(body.data(), int32_t(body.size()))) && request.Status() == 0)
    return int32_t(request.LastError());
  Json::Value root;
  return m_services.api->ParseStorageReply(request, &root);
}

bool CUploadFile::Finish() {
  GRingArray<GNameValue> fields;
  fields.PushBack(GNameValue{u"token", m_apiToken});
  fields.PushBack(GNameValue{u"fileid", FileId()});
  Json::Value root;
  // The request slot and its lock are passed along because Cancel uses them to reach a completion
  // request in flight.
  if (m_services.api->CallApi("finish", fields, &root, &m_completeRequest, &m_requestLock) != 200) return false;
  Report(u"Upload a file successful!", 1, true);
  return true;
}

// Runs on the worker that claimed the completion. Making the file and finishing are retried in
// separate loops, so a failed finish does not make the file again.
void CUploadFile::Complete() {
  m_timer.m_running.store(0);
  const PellamSettings settings = m_services.settings->Settings();
  int32_t failures = 0;
  for (;;) {
    GHttpRequest request;
    {
      std::lock_guard lock(m_requestLock);
      m_completeRequest = &request;
    }
    // The flag is checked after the request is registered. A stop before that is seen here, and a
    // later one reaches the request through the pointer, which is cleared under the lock before
    // the request is destroyed.
    int32_t status = m_stop.load() ? 0 : MakeFile(request);
    {
      std::lock_guard lock(m_requestLock);
      m_completeRequest = nullptr;
    }
    if (m_stop.load()) return;
    if (status == 200) break;
    if (!Pause(settings.RetryPauseMs(++failures, status == int32_t(ERROR_INTERNET_CANNOT_CONNECT)))) return;
  }
  failures = 0;
  while (!Finish()) {
    if (!Pause(settings.RetryPauseMs(++failures, false))) return;
  }
  // Finished: the manager frees it once its threads ended.
  SetState(3);
}

uint32_t CUploadFile::UploadWhole() {
  const PellamSettings settings = m_services.settings->Settings();
  std::string path = FilePath().Utf8();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
    if (fd >= 0) close(fd);
    ReportCounts(m_size, m_size, kFileOpenFailed);
    return 0;
  }
  // The size is taken from the file as it is now, which may differ from that at creation; one that
  // has reached the one-shot limit is not read. The bytes stay in memory, so each retry sends the
  // same content.
  std::vector<uint8_t> bytes(size_t(st.st_size));
  const bool read = st.st_size < kOneShotLimit && ReadAt(fd, 0, bytes.data(), st.st_size);
  close(fd);
  if (!read) {
    ReportCounts(0, 0, kFileOpenFailed);
    return 0;
  }
  GBuffer body(bytes.data(), int32_t(bytes.size()));
  int32_t failures = 0;
  for (;;) {
    GHttpRequest request;
    {
      std::lock_guard lock(m_requestLock);
      m_oneShotRequest = &request;
    }
    request.Open(GString::FromUtf8(settings.storageBase + "/file/upload"), u"POST", false, nullptr, nullptr);
    PrepareRequest(request, settings, int64_t(body.Length()));
    request.SetHeader(u"Accept", u"*/*");
    request.SetParam(u"token", m_uploadToken);
    request.SetParam(u"file", u"filename");
    request.SetFileParam(u"file", u"filename");
    bool sent = !m_stop.load() && request.Send(body);
    {
      std::lock_guard lock(m_requestLock);
      m_oneShotRequest = nullptr;
    }
    if (m_stop.load()) return 0;
    if (!sent && request.Status() == 0 && request.LastError() == ERROR_INVALID_PARAMETER) {
      // Refused before sending (the file holds the multipart boundary): it never will go.
      ReportCounts(Uploaded(), m_size, kFileOpenFailed);
      return 0;
    }
    int32_t status = 0;
    bool refused = false;
    if (sent || request.Status() != 0) {
      Json::Value root;
      status = m_services.api->ParseStorageReply(request, &root);
    } else {
      refused = request.LastError() == ERROR_INTERNET_CANNOT_CONNECT;
    }
    if (status == 200) break;
    if (!Pause(settings.RetryPauseMs(++failures, refused))) return 0;
  }
  {
    // A single request gives no partial counts, so the total goes from 0 to the full size here,
    // and the next report shows it before the finish call.
    GAutoLock lock(m_lock);
    m_uploaded = m_size;
  }
  Report(nullptr);
  failures = 0;
  while (!Finish()) {
    if (!Pause(settings.RetryPauseMs(++failures, false))) return 0;
  }
  SetState(3);
  return 0;
}

int32_t CUploadFile::WorkerCount() { return m_workers.Count(); }

int32_t CUploadFile::BlockCount() {
  GAutoLock lock(m_lock);
  return m_blocks.Count();
}

// The job lock guards the samples, not the worker list. The list can be read here because the
// timer's thread, which calls this, is also the one that adds workers once the job runs.
int64_t CUploadFile::SumSpeed() {
  GAutoLock lock(m_lock);
  int64_t sum = 0;
  for (int32_t i = 0; i < m_workers.Count(); ++i) sum += m_workers[i]->m_sampler.Sum();
  return sum;
}

// Compares each reading with the one before. No fall means larger chunks, up to the last table
// entry, and one more worker; a first fall means smaller chunks and one worker parked; a second
// fall in a row adds a worker and keeps the chunk size. With readings 800, 900, 700, 600, the
// steps are: add, add, shrink and park, add.
void CUploadFile::Adapt(int64_t reading) {
  if (m_previousReading == 0) {
    AdjustWorkers(true);
  } else if (reading >= m_previousReading) {
    m_fallCount = 0;
    if (m_chunkIndex < 3) SetChunkSize(kChunkSizes[++m_chunkIndex]);
    AdjustWorkers(true);
  } else if (++m_fallCount == 2) {
    m_fallCount = 0;
    AdjustWorkers(true);
    if (m_chunkIndex > 0) SetChunkSize(kChunkSizes[m_chunkIndex]);
  } else {
    if (m_chunkIndex > 0) SetChunkSize(kChunkSizes[--m_chunkIndex]);
    int32_t parked = 0;
    for (int32_t i = 0; i < m_workers.Count(); ++i) parked += m_workers[i]->m_park.load() ? 1 : 0;
    if (parked != 5) AdjustWorkers(false);
  }
  m_previousReading = reading;
}

// Parking only sets a flag, which the worker obeys after its next handled reply. Adding prefers a
// parked worker, which still has its connection and open file, to a new thread.
void CUploadFile::AdjustWorkers(bool add) {
  if (!add) {
    for (int32_t i = 0; i < m_workers.Count(); ++i) {
      if (m_workers[i]->m_active.load()) {
        m_workers[i]->m_park.store(1);
        return;
      }
    }
    return;
  }
  for (int32_t i = 0; i < m_workers.Count(); ++i) {
    CUploadChunk* worker = m_workers[i];
    if (worker->m_active.load() == 0) {
      // The parked run ends right after it cleared its flag; Start would refuse before.
      std::lock_guard lock(m_workerListLock);
      worker->Wait(kWaitForeverMs);
      worker->m_uploadToken = m_uploadToken;
      // The park flag is cleared before the start; left set, it would park the new run after its
      // first reply.
      worker->m_park.store(0);
      worker->m_active.store(1);
      worker->Start();
      return;
    }
  }
  // More workers than blocks would find nothing to claim. A job with 3 blocks keeps its 5 starting
  // workers, while one with 40 blocks can grow to 10.
  if (m_workers.Count() < kMaxWorkers && m_workers.Count() < BlockCount())
    AddWorker(new CUploadChunk(this, m_uploadToken));
}
