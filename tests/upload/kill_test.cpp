// Resuming after kill -9: a host program sends 64 MiB to a throttled storage
// stand-in with the resume writer at 200 ms and is killed mid-chunk, right
// after a save, or during a delayed make file; a new host restores the job
// from the resume file and finishes it. The stored file must be the same
// bytes, opened once and finished once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/storage/storage_server.h"
#include "tests/upload/pellam_env.h"

// Passed to posix_spawn so that the host inherits this process's environment, which is how it
// learns the service addresses, the credentials and the short pauses set in SetUp.
extern char** environ;

namespace {

using castdesk::test::OperatorService;
using castdesk::test::StorageFault;
using castdesk::test::StorageServer;

const std::string kKey = "app-key";
const std::string kSecret = "kill-test-secret";
// 67108864 bytes. The same number stands as text in the expected report and in the resume file
// search below, so they must change together.
constexpr int64_t kFileSize = 64ll << 20;

// A missing file reads as empty text, so a wait that searches the resume file simply goes on until
// the file appears.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls every 5 ms and asks once more after the deadline, so a condition that came true during the
// last sleep still counts.
bool WaitFor(const std::function<bool()>& ready, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// Plays both ends of an upload: the servers live in this process and survive the host, so their
// call counts cover the killed host and its successor together.
class Kill : public testing::Test {
 protected:
  void SetUp() override {
    operatorService.AddVideoRoutes();
    ASSERT_TRUE(operatorService.Start());
    ASSERT_TRUE(storage.Start());
    dir = "/tmp/pellam_kill_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    data = dir + "/video.mp4";
    resume = dir + "/resume.json";
    bytes.resize(size_t(kFileSize));
    // A fixed seed gives the same bytes on each run, and content that does not repeat makes a lost
    // or misplaced block show in the comparison. The file size is a multiple of 8, so the last
    // copy stays inside the buffer.
    uint64_t x = 88172645463325252ull;  // xorshift: fast enough in sanitizer builds
    for (size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(&bytes[i], &x, 8);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // host opens it.
    std::ofstream(data, std::ios::binary) << bytes;
    PointPellamAt(operatorService, storage);
    setenv("PELLAM_TEST_KEY", kKey.c_str(), 1);
    setenv("PELLAM_TEST_SECRET", kSecret.c_str(), 1);
    setenv("PELLAM_TEST_TOKEN", "api-token", 1);
    storage.SetBandwidth(16 << 20);  // about 4 s for the whole file: time to kill it mid-way
  }
  void TearDown() override {
    // The host is -1 once it has been reaped. The check matters because kill with -1 would signal
    // every process this user may signal.
    if (host > 0) {
      kill(host, SIGKILL);
      waitpid(host, nullptr, 0);
    }
    storage.Stop();
    operatorService.Stop();
    system(("rm -rf " + dir).c_str());
  }
  // Without upload the host gets only the resume file, so all it can do is restore what was saved
  // there. The time limit is the host's own; it exits with 3 when it runs out.
  void Spawn(bool upload, const std::string& out, const char* timeoutMs = "120000") {
    std::string program = std::string(getenv("CASTDESK_BIN_DIR")) + "/pellam_host";
    std::vector<std::string> args = {program, "--resume", resume, "--timeout-ms", timeoutMs};
    if (upload) args.insert(args.end(), {"--upload", data});
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The host's standard output goes to a file, so its reports can still be read after it was
    // killed; it flushes each line as it prints it.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns the error number itself, so 0 is the only success.
    ASSERT_EQ(posix_spawn(&host, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  void KillHost() {
    kill(host, SIGKILL);
    int status = 0;
    waitpid(host, &status, 0);
    host = -1;
    // Fails if the host had already ended by itself, since then nothing was interrupted and the
    // resume would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << ReadText(dir + "/first.txt");
  }
  // A new host restores the job and finishes it.
  void ResumeAndCheck() {
    std::string out = dir + "/second.txt";
    Spawn(false, out);
    int status = 0;
    waitpid(host, &status, 0);
    host = -1;
    std::string reports = ReadText(out);
    // The host exits with 0 only after a report marked finished; a restore that does nothing would
    // end with 3.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reports;
    EXPECT_NE(reports.find("REPORT fid-1 1 67108864 67108864 Upload a file successful!"), std::string::npos)
        << reports;
    ASSERT_TRUE(storage.WaitForFile("UpToken tok-1", 10000));
    EXPECT_TRUE(storage.Files()["UpToken tok-1"].bytes == bytes);
    // Counted over both hosts: the first one opened the upload, so the second must go on with the
    // saved file id and token instead of opening another.
    EXPECT_EQ(operatorService.Calls("/develoapi/video/openupload"), 1);
    EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 1);
    // The message is built only when the check fails, so front() is never asked of an empty list.
    EXPECT_TRUE(storage.Violations().empty()) << storage.Violations().front();
    EXPECT_TRUE(operatorService.Refusals().empty());
  }
  // Gives 0 while there is no file. RightAfterASave takes a changed number as the sign that a save
  // has put a new file in place.
  ino_t ResumeInode() {
    struct stat st {};
    return stat(resume.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  OperatorService operatorService{kKey, kSecret};
  StorageServer storage;
  std::string dir, data, resume, bytes;
  pid_t host = -1;
};

TEST_F(Kill, MidChunk) {
  Spawn(true, dir + "/first.txt");
  // Thirty chunks in, with the throttle on, much of the file is still to come and chunks are under
  // way when the kill arrives.
  ASSERT_TRUE(WaitFor([&] { return storage.Calls("bput") >= 30; }, 60000));
  KillHost();
  ResumeAndCheck();
}

TEST_F(Kill, RightAfterASave) {
  Spawn(true, dir + "/first.txt");
  ASSERT_TRUE(WaitFor([&] { return storage.Calls("bput") >= 20; }, 60000));
  // Taken only after twenty chunks, so the next change of the inode is a save that already holds
  // progress.
  ino_t before = ResumeInode();
  ASSERT_TRUE(WaitFor([&] { return ResumeInode() != before; }, 10000));
  KillHost();
  // Without a record in the file the second host would have nothing to restore, and the failure
  // would be harder to place.
  ASSERT_NE(ReadText(resume).find("\"File0\""), std::string::npos);
  ResumeAndCheck();
}

TEST_F(Kill, DuringADelayedMakeFile) {
  // Holds back the first make file request, so the host dies after asking for it but before it has
  // the answer. The successor's own request is not delayed.
  storage.Inject("mkfile", StorageFault{StorageFault::kDelay, 0, "", 3000}, 1);
  Spawn(true, dir + "/first.txt");
  ASSERT_TRUE(WaitFor([&] { return storage.Calls("mkfile") >= 1; }, 90000));
  KillHost();
  // The first host never got as far as finish, so the single call that ResumeAndCheck counts
  // belongs to the second.
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 0);
  ResumeAndCheck();
}

TEST_F(Kill, RestoredCompleteJobGoesStraightToMakeFile) {
  // Make file keeps failing for far more attempts than the host can make, so the job stays
  // complete but unfinished until that state has been saved.
  storage.Inject("mkfile", StorageFault{StorageFault::kStatus, 500, "later"}, 1000000);
  Spawn(true, dir + "/first.txt");
  ASSERT_TRUE(WaitFor([&] { return ReadText(resume).find("\"UploadSize\":\"67108864\"") != std::string::npos; },
                      90000));
  KillHost();
  storage.ClearFaults();
  // Read after the host is dead, so no late request can raise it. The second run must add nothing:
  // all blocks are on the server and only make file and finish remain.
  const int chunks = storage.Calls("mkblk") + storage.Calls("bput");
  ResumeAndCheck();
  EXPECT_EQ(storage.Calls("mkblk") + storage.Calls("bput"), chunks);
}

}  // namespace

namespace {

// A host that returns from main mid-upload: the library's threads are
// stopped and joined at exit, so the process ends normally.
TEST_F(Kill, ExitMidUploadEndsCleanly) {
  std::string out = dir + "/exit.txt";
  // An ASSERT inside Spawn returns only from Spawn, so the failure has to be passed on here. At 16
  // MiB a second the file needs about 4 s, and the limit of 1500 ms ends the host well before
  // that.
  ASSERT_NO_FATAL_FAILURE(Spawn(true, out, "1500"));
  int status = 0;
  waitpid(host, &status, 0);
  host = -1;
  // A crash while the threads are being stopped would end the process by a signal and fail here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the time ran out, the upload was not done
  EXPECT_EQ(operatorService.Calls("/develoapi/video/finish"), 0);
}

}  // namespace
