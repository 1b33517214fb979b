// Block plans, the adaptation step, the speed window, the resume file and
// the operator API's signer and reply reader, without a network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sdk/service/operator_api.h"
#include "upload/resume_file.h"
#include "upload/upload_file.h"
#include "upload/upload_manager.h"

namespace {

// The process id keeps test programs that run at the same time from sharing files.
std::string TempPath(const std::string& name) {
  return "/tmp/pellam_unit_" + std::to_string(getpid()) + "_" + name;
}

// A sparse file of that size: the plan reads only the size.
std::string SparseFile(const std::string& name, int64_t size) {
  std::string path = TempPath(name);
  FILE* f = fopen(path.c_str(), "wb");
  // Writing one byte at size - 1 gives the exact length without filling the disk. Size 0 is left
  // out because there is no position before the start.
  if (size > 0) {
    fseeko(f, off_t(size - 1), SEEK_SET);
    fputc('x', f);
  }
  fclose(f);
  return path;
}

// Walks the limits of the plan. Below 2 MiB a file goes in one shot, from 2 MiB in 4 MiB blocks,
// from 100 MiB in 8 MiB blocks, and at 1 GiB the blocks are 16 MiB. Empty files and files of 5000
// MiB or more are refused.
TEST(BlockPlan, SizesAndLimits) {
  struct Case {
    int64_t size;
    bool accepted;
    int64_t blockSize;  // 0: one-shot
    int64_t blocks;
    // The remainder after the full blocks: 10485760 is two blocks of 4194304 plus 2097152, so
    // three blocks with a last one of 2097152. At exactly 1 GiB the division leaves none and the
    // last block is a full one.
    int64_t lastBlock;
  };
  const Case cases[] = {
      {0, false, 0, 0, 0},
      {1, true, 0, 0, 0},
      {2097151, true, 0, 0, 0},
      {2097152, true, 4194304, 1, 2097152},
      {10485760, true, 4194304, 3, 2097152},
      {104857599, true, 4194304, 25, 104857599 - 24 * 4194304},
      {104857600, true, 8388608, 13, 104857600 - 12 * 8388608},
      {1073741824, true, 16777216, 64, 16777216},
      {5242879999, true, 16777216, 313, 5242879999 - 312 * 16777216LL},
      {5242880000, false, 0, 0, 0},
  };
  UploadManager* manager = UploadManagerInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = SparseFile("plan", c.size);
    CUploadFile* job = CUploadFile::CreateJob(manager, GString::FromUtf8(path), u"api");
    // The plan is fixed when the job is created and nothing below reads the content, so the file
    // can go at once.
    unlink(path.c_str());
    ASSERT_EQ(job != nullptr, c.accepted);
    if (!job) continue;
    EXPECT_EQ(job->IsOneShot(), c.blockSize == 0);
    ASSERT_EQ(job->m_blocks.Count(), c.blocks);
    int64_t at = 0;
    for (int32_t i = 0; i < job->m_blocks.Count(); ++i) {
      const UploadBlock* b = job->m_blocks[i];
      EXPECT_EQ(b->iFileOffset, at);
      EXPECT_EQ(b->iOffset, 0);
      // iSize is what is still to be sent and iOffset what has been sent, so in a fresh block
      // iSize equals the whole length.
      EXPECT_EQ(b->iSize, b->iChunksSize);
      EXPECT_EQ(b->iChunksSize, i + 1 == job->m_blocks.Count() ? c.lastBlock : c.blockSize);
      at += b->iChunksSize;
    }
    // Blocks must follow each other without a gap and end at the file's size. A one-shot job has
    // no blocks, so its sum would stay 0.
    if (c.blocks) {
      EXPECT_EQ(at, c.size);
    }
    delete job;
  }
  // A file that cannot be found is refused with a null job, like one of a wrong size.
  EXPECT_EQ(CUploadFile::CreateJob(manager, u"/nonexistent/file", u"api"), nullptr);
}

// Adaptation without threads: workers are made but never started.
class AdaptTest : public testing::Test {
 protected:
  void SetUp() override {
    // Enough blocks that their number does not hold back the growth to ten workers;
    // ThreeBlocksKeepFiveWorkers covers the case where it does.
    path = SparseFile("adapt", 40 * 4194304LL);
    job = CUploadFile::CreateJob(UploadManagerInstance(), GString::FromUtf8(path), u"api");
    ASSERT_NE(job, nullptr);
    job->Cancel(false);  // workers that the steps start end at once
    // Five workers is the state from which the tables below count.
    for (int i = 0; i < 5; ++i) job->m_workers.PushBack(new CUploadChunk(job, u"tok"));
  }
  void TearDown() override {
    delete job;
    unlink(path.c_str());
  }
  void Step(int64_t reading) {
    // Keep new workers idle: they are counted, never run.
    int32_t before = job->m_workers.Count();
    job->Adapt(reading);
    // Workers that Adapt has just added may still be running. Waiting for their end keeps them
    // from changing anything while the test looks.
    for (int32_t i = before; i < job->m_workers.Count(); ++i) job->m_workers[i]->Wait(INFINITE);
    // A worker asked to park does so after its request.
    for (int32_t i = 0; i < job->m_workers.Count(); ++i)
      if (job->m_workers[i]->m_park.load()) job->m_workers[i]->m_active.store(0);
  }
  int32_t Parked() {
    int32_t n = 0;
    // The flag is set to 0 or 1, so the sum is the number of workers asked to park.
    for (int32_t i = 0; i < job->m_workers.Count(); ++i) n += job->m_workers[i]->m_park.load();
    return n;
  }
  std::string path;
  CUploadFile* job = nullptr;
};

// One job takes all the readings in turn, and each is judged against the one before, so the rows
// cannot be reordered. 100 and 150 are rises and take the workers from five to seven; 120 falls
// and parks one; 110 falls again and brings it back; 130 rises and adds the eighth.
TEST_F(AdaptTest, ReadingsFromAFreshJob) {
  struct Row {
    int64_t reading;
    // The index does not settle the chunk size by itself: it is 3 with 262144 in the first row and
    // 3 with 524288 in the last, so both are checked.
    int32_t index;
    int64_t chunk;
    int32_t workers;
    int32_t parked;
  };
  // add; rise keeps 256 KiB; fall parks; second fall restarts the parked
  // worker; rise reaches 512 KiB and adds.
  const Row rows[] = {{100, 3, 262144, 6, 0},
                      {150, 3, 262144, 7, 0},
                      {120, 2, 262144, 7, 1},
                      {110, 2, 262144, 7, 0},
                      {130, 3, 524288, 8, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reading);
    Step(r.reading);
    EXPECT_EQ(job->m_chunkIndex, r.index);
    EXPECT_EQ(job->GetChunkSize(), r.chunk);
    EXPECT_EQ(job->m_workers.Count(), r.workers);
    EXPECT_EQ(Parked(), r.parked);
  }
}

TEST_F(AdaptTest, NeverMoreThanTenWorkersNorFiveParked) {
  // Twenty rises in a row would bring the five workers to twenty-five if there were no limit.
  for (int i = 0; i < 20; ++i) Step(1000 + i);
  EXPECT_EQ(job->m_workers.Count(), 10);
  // Falls one by one park workers; a reading of 0 then adds one again.
  for (int i = 0; i < 5; ++i) job->m_workers[i]->m_park.store(1), job->m_workers[i]->m_active.store(0);
  // Sets up a first fall, from 100 to 50, which would normally park a worker.
  job->m_fallCount = 0;
  job->m_previousReading = 100;
  Step(50);
  EXPECT_EQ(Parked(), 5);  // no sixth park request
  // Makes all ten workers busy and unparked, then idles only the first. With the limit of ten
  // reached, the next step must reuse that one instead of creating another.
  for (int32_t i = 0; i < job->m_workers.Count(); ++i) job->m_workers[i]->m_active.store(1);
  for (int i = 0; i < 5; ++i) job->m_workers[i]->m_park.store(0);
  job->m_previousReading = 0;
  job->m_workers[0]->m_active.store(0);
  Step(0);
  EXPECT_EQ(job->m_workers[0]->m_active.load(), 1);  // restarted
  EXPECT_EQ(job->m_workers.Count(), 10);
  // The restarted worker uses the job, so it must have ended before TearDown deletes the job.
  job->m_workers[0]->Wait(INFINITE);
}

TEST(Adapt, ThreeBlocksKeepFiveWorkers) {
  std::string path = SparseFile("three", 10485760);
  CUploadFile* job = CUploadFile::CreateJob(UploadManagerInstance(), GString::FromUtf8(path), u"api");
  job->Cancel(false);
  for (int i = 0; i < 5; ++i) job->m_workers.PushBack(new CUploadChunk(job, u"tok"));
  // Six rising readings would each add a worker to a larger job. 10485760 bytes are only three
  // blocks, so five workers are already more than can be busy.
  for (int i = 0; i < 6; ++i) job->Adapt(100 + i);
  EXPECT_EQ(job->m_workers.Count(), 5);
  delete job;
  unlink(path.c_str());
}

TEST(SpeedSampler, WindowDropsOnlyOnAdd) {
  SpeedSampler s;
  // The arguments are the time, the amount and the length of the window, all times in
  // milliseconds.
  s.Add(1000, 10, 3000);
  s.Add(2000, 20, 3000);
  EXPECT_EQ(s.Sum(), 30);
  s.Add(4000, 5, 3000);  // 3000 ms old: kept
  EXPECT_EQ(s.Sum(), 35);
  s.Add(4500, 1, 3000);  // the first one is 3500 ms old
  // 20 + 5 + 1: the sample from 2000 is 2500 ms old and stays.
  EXPECT_EQ(s.Sum(), 26);
  // Nothing drops while no sample comes.
  EXPECT_EQ(s.Sum(), 26);
  s.Clear();
  EXPECT_EQ(s.Sum(), 0);
}

TEST(Settings, RetryPauseGrowsToTheCap) {
  PellamSettings s;
  s.retryPauseMs = 500;
  s.retryMaxMs = 30000;
  s.connectPauseMs = 5000;
  EXPECT_EQ(s.RetryPauseMs(1, false), 500u);
  EXPECT_EQ(s.RetryPauseMs(2, false), 1000u);
  // The pause doubles with each attempt: the seventh would be 500 * 64 = 32000 and is held at
  // 30000.
  EXPECT_EQ(s.RetryPauseMs(7, false), 30000u);
  // Doubling 999 times would overflow any integer, so the cap has to take hold before the
  // multiplication gets out of range.
  EXPECT_EQ(s.RetryPauseMs(1000, false), 30000u);
  // A failure to connect uses its own pause instead of the growing one.
  EXPECT_EQ(s.RetryPauseMs(1, true), 5000u);
}

// ---- resume file ------------------------------------------------------------

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ResumeTest : public testing::Test {
 protected:
  void SetUp() override {
    // 10485760 bytes give three blocks of 4194304, 4194304 and 2097152, which MakeJob fills in and
    // the damage tests count on.
    data = SparseFile("data", 10485760);
    resume = TempPath("resume.json");
  }
  void TearDown() override {
    unlink(data.c_str());
    unlink(resume.c_str());
  }
  // Builds a job as it looks in the middle of an upload, without any network. The caller owns it.
  // The values must agree with each other, because the reader checks them against one another.
  CUploadFile* MakeJob() {
    CUploadFile* job = CUploadFile::CreateJob(UploadManagerInstance(), GString::FromUtf8(data), u"api");
    job->m_fileId = u"fid-7";
    job->m_uploadToken = u"UpToken secret";
    // block 0 complete, block 1 half sent, block 2 untouched
    job->m_blocks[0]->iOffset = 4194304;
    job->m_blocks[0]->iSize = 0;
    job->m_blocks[0]->bUsed = 1;
    job->m_blocks[0]->ctx = u"c0";
    job->m_blocks[1]->iOffset = 262144;
    // What remains must be the length less the offset: 4194304 - 262144 = 3932160, the number that
    // DamagedRecordsAreRefused alters.
    job->m_blocks[1]->iSize = 4194304 - 262144;
    job->m_blocks[1]->bUsed = 1;  // in a worker's hand
    job->m_blocks[1]->ctx = u"c1";
    // The sum of the block offsets, 4456448.
    job->m_uploaded = 4194304 + 262144;
    return job;
  }
  // Saves MakeJob's job as the only record of the resume file.
  void SaveOneJob() {
    // The first path is the file to read and is empty here, so the writer starts with no records;
    // the second is the file to write.
    CUBkPointContinuingly writer(UploadManagerInstance(), u"", GString::FromUtf8(resume), 5000);
    CUploadFile* job = MakeJob();
    writer.WriteJob(job->Snapshot(), 0);
    // The reader goes by this count: a document without FileNumber restores nothing, even if it
    // holds a File0.
    writer.SetFileNumber(1);
    writer.Save();
    delete job;
  }
  // Writes the job, then reads record 0 into a fresh job.
  bool RoundTrip(const std::string& edit, CUploadFile** restored, std::string* reason) {
    // An edit has the form old|new and replaces the first match in the saved text; an empty one
    // changes nothing. The job is created before the record is read, so it exists even when the
    // record is refused, and the caller deletes it in both cases.
    SaveOneJob();
    if (!edit.empty()) {
      std::string text = ReadText(resume);
      size_t at = text.find(edit.substr(0, edit.find('|')));
      // Returns with the reason still empty. DamagedRecordsAreRefused demands a reason, so an edit
      // that no longer matches the saved format fails there instead of passing as a refusal.
      if (at == std::string::npos) return false;
      text.replace(at, edit.find('|'), edit.substr(edit.find('|') + 1));
      WriteText(resume, text);
    }
    CUBkPointContinuingly reader(UploadManagerInstance(), GString::FromUtf8(resume), GString::FromUtf8(resume), 5000);
    *restored = new CUploadFile(UploadManagerInstance(), GString(), u"api");
    ResumeJob record;
    if (!reader.ReadJob(0, &record, reason)) return false;
    (*restored)->Resume(record);
    return true;
  }
  std::string data, resume;
};

TEST_F(ResumeTest, RoundTripFreesHeldBlocksAndKeepsCompleteOnes) {
  CUploadFile* job = nullptr;
  std::string reason;
  ASSERT_TRUE(RoundTrip("", &job, &reason)) << reason;
  struct stat st {};
  ASSERT_EQ(stat(resume.c_str(), &st), 0);
  // Only the owner may read the file, since it holds the upload token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadText(resume);
  EXPECT_EQ(text.back(), '\n');
  // The first line break is also the last character, so the whole document is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_NE(text.find("\"FileSize\":\"10485760\""), std::string::npos);
  EXPECT_EQ(job->m_fileId, GString(u"fid-7"));
  EXPECT_EQ(job->m_uploadToken, GString(u"UpToken secret"));
  EXPECT_EQ(job->m_size, 10485760);
  EXPECT_EQ(job->m_uploaded, 4194304 + 262144);
  ASSERT_EQ(job->m_blocks.Count(), 3);
  EXPECT_EQ(job->m_blocks[0]->bUsed, 1);
  // The record was saved while a worker held this block. That worker does not exist after a
  // restore, so the block must be free again or nobody would send its rest, while the complete
  // block 0 stays marked.
  EXPECT_EQ(job->m_blocks[1]->bUsed, 0);
  EXPECT_EQ(job->m_blocks[1]->iOffset, 262144);
  EXPECT_EQ(job->m_blocks[1]->ctx, GString(u"c1"));
  EXPECT_EQ(job->m_blocks[2]->bUsed, 0);
  delete job;
}

TEST_F(ResumeTest, DamagedRecordsAreRefused) {
  // Each edit breaks one rule and leaves the rest of the record valid, so the refusal can be
  // traced to that rule.
  const char* edits[] = {
      "\"iOffset\":\"262144\"|\"iOffset\":\"5000000\"",         // past its block
      "\"iSize\":\"3932160\"|\"iSize\":\"3932161\"",            // not length - offset
      "\"iFileOffset\":\"4194304\"|\"iFileOffset\":\"4194305\"",  // a gap
      "\"FileSize\":\"10485760\"|\"FileSize\":\"10485761\"",      // file on disk differs
      "\"ChunksNumber\":3|\"ChunksNumber\":2",                     // blocks do not cover
      "\"ctx\":\"c1\"|\"ctx\":\"\"",                               // progress without context
      "\"iOffset\":\"262144\"|\"iOffset\":\"-1\"",
  };
  for (const char* edit : edits) {
    SCOPED_TRACE(edit);
    CUploadFile* job = nullptr;
    std::string reason;
    // RoundTrip saves a good record anew each time, so the damage does not add up from one edit to
    // the next.
    EXPECT_FALSE(RoundTrip(edit, &job, &reason));
    EXPECT_FALSE(reason.empty());
    delete job;
  }
}

TEST_F(ResumeTest, UploadedIsRecomputedFromBlocks) {
  CUploadFile* job = nullptr;
  std::string reason;
  // The saved total is not believed: 99 is replaced by the sum of the offsets, 4194304 + 262144 =
  // 4456448.
  ASSERT_TRUE(RoundTrip("\"UploadSize\":\"4456448\"|\"UploadSize\":\"99\"", &job, &reason)) << reason;
  EXPECT_EQ(job->m_uploaded, 4456448);
  delete job;
}

TEST_F(ResumeTest, PassWritesUnfinishedJobsInOrder) {
  // A manager of its own, so that only these three jobs are in the pass.
  UploadManager manager;
  CUploadFile* jobs[3];
  const char16_t* ids[3] = {u"first", u"second", u"third"};
  for (int i = 0; i < 3; ++i) {
    jobs[i] = CUploadFile::CreateJob(&manager, GString::FromUtf8(data), u"api");
    jobs[i]->m_fileId = ids[i];
    jobs[i]->m_uploadToken = u"t";
    manager.m_jobs.PushBack(jobs[i]);
  }
  jobs[1]->SetState(3);  // finished, not yet removed
  // Every byte sent but "finish" not yet accepted: still written.
  jobs[2]->m_uploaded = jobs[2]->m_size;
  {
    CUBkPointContinuingly writer(&manager, u"", GString::FromUtf8(resume), 5000);
    writer.WriteAll(manager.UnfinishedJobs());
  }
  Json::Value doc;
  ASSERT_TRUE(operator_api::ParseJson(ReadText(resume), &doc));
  // Records are numbered without gaps: the finished second job is left out and the third becomes
  // File1.
  EXPECT_EQ(doc["FileNumber"].asInt(), 2);
  EXPECT_EQ(doc["File0"]["FileId"].asString(), "first");
  EXPECT_EQ(doc["File1"]["FileId"].asString(), "third");
  EXPECT_FALSE(doc.isMember("File2"));
}

TEST_F(ResumeTest, LargeSizesTravelAsDigits) {
  // Larger than 32 bits can hold; cut to 32 bits it would read 205032704.
  GString text = GString::FromInt64(4500000000);
  EXPECT_EQ(text.Utf8(), "4500000000");
  EXPECT_EQ(text.ToInt64(), 4500000000);
}

TEST_F(ResumeTest, BlankOrBrokenFilesRestoreNothingAndTruncate) {
  // A blank file, a document cut short, and valid JSON that is not an object.
  for (const char* content : {"   ", "{\"FileNumber\":", "[1,2]"}) {
    WriteText(resume, content);
    std::string other = TempPath("other.json");
    // Old content makes the truncation visible. Nothing calls Save here, so it is the constructor
    // that empties the output file when it has found nothing to restore.
    WriteText(other, "old");
    CUBkPointContinuingly writer(UploadManagerInstance(), GString::FromUtf8(resume), GString::FromUtf8(other), 5000);
    EXPECT_EQ(writer.JobCount(), 0);
    EXPECT_EQ(ReadText(other), "");
    unlink(other.c_str());
  }
}

TEST_F(ResumeTest, RecordsOfAnyShapeAreRefusedNotThrown) {
  // Each document parses; its records are damaged in the shape of a member.
  const std::string record = "{\"FilePath\":\"" + data +
                             "\",\"FileId\":\"f\",\"Token\":\"t\",\"FileSize\":\"10485760\",\"ChunksNumber\":1,";
  // The documents that use the shared beginning have a real path and the right size, so their
  // refusal can only come from the shape of Chunks0.
  const std::string documents[] = {
      "{\"FileNumber\":1,\"File0\":\"x\"}",
      "{\"FileNumber\":3,\"File0\":[1,2],\"File1\":null,\"File2\":7.5}",
      "{\"FileNumber\":1,\"File0\":{\"FileSize\":{},\"UploadSize\":[]}}",
      "{\"FileNumber\":1,\"File0\":{\"FilePath\":1,\"FileId\":true,\"Token\":{}}}",
      "{\"FileNumber\":1,\"File0\":" + record + "\"Chunks0\":\"block\"}}",
      "{\"FileNumber\":1,\"File0\":" + record + "\"Chunks0\":{\"iOffset\":[],\"ctx\":{}}}}",
      "{\"FileNumber\":\"1\",\"File0\":{}}",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    WriteText(resume, document);
    UploadManager manager;
    // JsonCpp throws when a member is asked of a value of the wrong type or a value cannot be
    // converted, so each type has to be checked before it is used.
    EXPECT_NO_THROW(manager.Restore(GString::FromUtf8(resume), u""));
    // The manager's job list is shared between threads and is read under its lock.
    GAutoLock lock(manager.m_lock);
    EXPECT_EQ(manager.m_jobs.Count(), 0);
  }
}

// A record count that is not a whole number within the records present is
// one damaged record, reported once; records it covers are each judged.
TEST_F(ResumeTest, RecordCountIsJudgedOnce) {
  // Static, because the callback is passed as a plain function: its lambda may not capture, but it
  // can still reach a static variable.
  static int damagedReports;
  struct Case {
    const char* document;
    // A bad count gives one report however large it is, so 100000 does not give 100000 reports.
    // Only names such as File0 and File1 count as records: with File0, Files and File01 there is
    // one, and a count of 2 is too high.
    int reports;
  } cases[] = {
      {"{\"FileNumber\":100000}", 1},
      {"{\"FileNumber\":\"1\",\"File0\":\"x\"}", 1},
      {"{\"FileNumber\":1e30,\"File0\":\"x\"}", 1},
      {"{\"FileNumber\":-1,\"File0\":\"x\"}", 1},
      {"{\"FileNumber\":1.5,\"File0\":\"x\",\"File1\":\"y\"}", 1},
      {"{\"FileNumber\":null,\"File0\":\"x\"}", 1},
      {"{\"FileNumber\":true,\"File0\":\"x\"}", 1},
      {"{\"FileNumber\":2,\"File0\":\"x\",\"Files\":\"y\",\"File01\":\"z\"}", 1},
      {"{\"FileNumber\":1.0,\"File0\":\"x\"}", 1},  // whole: the record itself is damaged
      {"{\"FileNumber\":2,\"File0\":\"x\",\"File1\":[]}", 2},
      {"{\"FileNumber\":0,\"File0\":\"x\"}", 0},
      {"{\"File0\":\"x\"}", 0},
      {"{}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    WriteText(resume, c.document);
    damagedReports = 0;
    UploadManager manager;
    // Must come before Restore, since damaged records are reported through this callback while
    // Restore runs.
    manager.Init(u"k", u"s", u"t",
                 [](const char16_t*, int, uint64_t, uint64_t, const char16_t* message, int) {
                   if (message && std::u16string(message) == u"Resume record is damaged!") ++damagedReports;
                 },
                 0);
    manager.Restore(GString::FromUtf8(resume), u"");
    EXPECT_EQ(damagedReports, c.reports);
    GAutoLock lock(manager.m_lock);
    EXPECT_EQ(manager.m_jobs.Count(), 0);
  }
}

TEST_F(ResumeTest, AFileBeyondTheBoundIsNotRead) {
  SaveOneJob();
  const std::string saved = ReadText(resume);
  // The bound itself is still allowed, and one byte more is not.
  for (size_t size : {kResumeFileMaxBytes, kResumeFileMaxBytes + 1}) {
    SCOPED_TRACE(size);
    // Spaces after the document keep it valid JSON, so the size is all that differs between the
    // two rounds.
    WriteText(resume, saved + std::string(size - saved.size(), ' '));
    std::string other = TempPath("other.json");
    WriteText(other, "old");
    CUBkPointContinuingly reader(UploadManagerInstance(), GString::FromUtf8(resume), GString::FromUtf8(other), 5000);
    EXPECT_EQ(reader.JobCount(), size <= kResumeFileMaxBytes ? 1 : 0);
    // A file that was restored leaves the output untouched until the next save; one that was not
    // read has it emptied, as with a broken file.
    EXPECT_EQ(ReadText(other), size <= kResumeFileMaxBytes ? "old" : "");
    unlink(other.c_str());
  }
}

// ---- operator API -------------------------------------------------------------

TEST(OperatorApi, SignTable) {
  operator_api::SignedHeaders h;
  // This secret has forty characters, of which the last eight do not enter the signature.
  ASSERT_TRUE(operator_api::Sign("key", "0123456789abcdef0123456789abcdef01234567", 12345, 1700000000, &h));
  EXPECT_EQ(h.signature, "a54fcf19f713f68b2ef7c376d62b7eb180dedfa1");  // only 32 bytes count
  EXPECT_EQ(h.nonce, "12345");
  EXPECT_EQ(h.timestamp, "1700000000");
  ASSERT_TRUE(operator_api::Sign("key", "shortsecre", 0, 0, &h));
  EXPECT_EQ(h.signature, "de865f6e155f50141ee47efbcaa560a8f93be5b1");
  // Without a key or a secret there is nothing to sign with, so Sign reports failure instead of
  // giving a signature.
  EXPECT_FALSE(operator_api::Sign("", "secret", 1, 1, &h));
  EXPECT_FALSE(operator_api::Sign("key", "", 1, 1, &h));
}

// Has just the SetHeader that SetSignedHeaders needs and keeps the headers in the order they were
// set.
struct FakeRequest {
  std::vector<std::pair<std::u16string, std::u16string>> headers;
  bool SetHeader(const GString& name, const GString& value) {
    // Refuses line breaks, because a value that held one could begin a new header line.
    for (char16_t c : value.ToU16())
      if (c == u'\r' || c == u'\n') return false;
    headers.emplace_back(name.ToU16(), value.ToU16());
    return true;
  }
};

TEST(OperatorApi, HeadersInOrderAndRefusedWhole) {
  operator_api::SignedHeaders h;
  operator_api::Sign("key", "secret", 7, 8, &h);
  FakeRequest r;
  ASSERT_TRUE(operator_api::SetSignedHeaders(r, h));
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].first, u"Appkey");
  EXPECT_EQ(r.headers[3].first, u"Signature");
  // The line break in the key makes the request refuse a header, and SetSignedHeaders must pass
  // that on.
  operator_api::Sign("bad\nkey", "secret", 7, 8, &h);
  FakeRequest refused;
  EXPECT_FALSE(operator_api::SetSignedHeaders(refused, h));
}

TEST(OperatorApi, NonceSequenceIsTheRuntimes) {
  // The caller keeps the state: each call moves the seed on. 41 and 18467 are the first two
  // numbers of Microsoft's C runtime rand() after srand(1).
  uint32_t seed = 1;
  EXPECT_EQ(operator_api::NextRand(&seed), 41);
  EXPECT_EQ(operator_api::NextRand(&seed), 18467);
}

TEST(OperatorApi, ReadReplyTable) {
  struct Case {
    const char* body;
    int32_t code;
    // An object always sets it: to the message, or to empty if the message is missing or not a
    // text. A body that is not an object, or does not parse, leaves it as it was.
    const char16_t* lastError;  // after, starting from "before"
  };
  const Case cases[] = {
      {"{\"code\":200,\"message\":\"ok\"}", 200, u"ok"},
      {"[1,2]", 0, u"before"},
      {"", 404, u"before"},
      {"{\"message\":\"m\"}", 0, u"m"},
      {"{\"code\":\"200\",\"message\":\"m\"}", 0, u"m"},
      {"{\"code\":200,\"data\":\"text\"}", 200, u""},
      {"{\"code\":200,\"message\":5}", 200, u""},
      {"{\"code\":2", 0, u"before"},
  };
  // The code must be a number, so "200" in quotes gives 0. An empty body alone gives 404, which
  // tells no answer from a bad one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    GString last = u"before";
    Json::Value root;
    EXPECT_EQ(operator_api::ReadReply(c.body, &root, &last), c.code);
    EXPECT_EQ(last, GString(c.lastError));
  }
  Json::Value root;
  operator_api::ParseJson("{\"data\":\"text\"}", &root);
  // Here data is a text and not an object. Looking for a member inside it must give a value
  // without content and not throw, so lookups can be chained without a check at each step.
  EXPECT_FALSE(operator_api::ObjectMember(operator_api::ObjectMember(root, "data"), "x").isString());
}

TEST(VideoInfo, GetinfoDataTable) {
  // The creation time is turned into local time, so the zone has to be fixed for the hours below
  // to be predictable; tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  Json::Value data;
  operator_api::ParseJson(
      "{\"fileid\":\"f\",\"title\":\"t\",\"createtime\":\"0\",\"duration\":\"4294967357\","
      "\"downloadcount\":\"4500000000\",\"status\":7}",
      &data);
  VideoInfo info;
  FillVideoInfo(data, &info);
  EXPECT_EQ(info.fileid, GString(u"f"));
  // The data has no content member, and the field ends up empty.
  EXPECT_EQ(info.content, GString(u""));
  EXPECT_EQ(info.createtime.wYear, 1970);
  EXPECT_EQ(info.createtime.wMonth, 1);
  EXPECT_EQ(info.createtime.wHour, 0);
  // 4294967357 is 4294967296 + 61, so 61 is left. The download count below keeps its full 64 bits.
  EXPECT_EQ(info.duration, 61);  // low 32 bits
  EXPECT_EQ(info.downloadcount, 4500000000);
  EXPECT_EQ(info.status, 0);  // not a text
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  FillVideoInfo(data, &info);
  // Shanghai is eight hours ahead of UTC, so the same time 0 now reads 08:00.
  EXPECT_EQ(info.createtime.wHour, 8);
  // A time beyond the calendar is held, never overflowed.
  for (const char* far : {"9223372036854775807", "-9223372036854775807"}) {
    // No date is expected for these two ends of the 64-bit range; the check is that the conversion
    // comes through them.
    data["createtime"] = far;
    FillVideoInfo(data, &info);
  }
}

TEST(TimeHelpers, SystemTimeFromBase) {
  // 1970 had 365 days, so 366 days after its start is the second of January 1971. The remaining
  // 1500 ms are one second and 500 milliseconds.
  SYSTEMTIME t = SystemTimeFromBase(1970, 86400000LL * 366 + 1500);
  EXPECT_EQ(t.wYear, 1971);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 2);
  EXPECT_EQ(t.wSecond, 1);
  EXPECT_EQ(t.wMilliseconds, 500);
}

}  // namespace
