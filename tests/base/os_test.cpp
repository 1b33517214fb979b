/*
 * Exercises the platform layer: per-thread errors, events, the tick source, temporary folders,
 * page allocation, a mutex between processes, and file reads and writes. The first tests stand
 * alone and put back the process-wide state they replace, such as the tick source. The OsFiles
 * tests share a fixture with a temporary folder and a file that must keep its text when a link to
 * it is written through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/event.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/lasterror.h"
#include "platform/os/named_mutex.h"
#include "platform/os/pages.h"
#include "platform/os/tick.h"
#include "platform/os/wintypes.h"
#include "tests/fixtures/base/temp_folder.h"

namespace {

TEST(Os, LastErrorIsPerThread) {
  SetLastError(ERROR_BUSY);
  // A new thread starts with error 0, and what it sets stays there, so the caller still reads
  // ERROR_BUSY after the join.
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    os::SetLastErrorFromErrno(ENOSPC);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_EQ(os::ErrnoToWin32(ECONNRESET), WSAECONNRESET);
}

TEST(Os, Events) {
  os::Event automatic(false, false);
  EXPECT_FALSE(automatic.Wait(10));
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));  // reset by the wait that saw it

  os::Event manual(true, false);
  std::thread setter([&] {
    os::SleepMs(20);
    manual.Set();
  });
  // The event is set from another thread about 20 ms later, so this wait really blocks. The next
  // wait succeeds at once because a manual event stays set until Reset.
  EXPECT_TRUE(manual.Wait(INFINITE));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  setter.join();
}

TEST(Os, TickSourceCanBeReplaced) {
  uint32_t fake = 0xFFFFFFF0u;
  // The second argument is handed to the callback at each reading, so changing fake moves the
  // clock. Both tick functions read this one source.
  os::SetTickSource([](void* p) { return *static_cast<uint32_t*>(p); }, &fake);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  fake += 0x20;
  // 0xFFFFFFF0 + 0x20 wraps at 32 bits to 0x10, as the tick count itself does.
  EXPECT_EQ(timeGetTime(), 0x10u);
  os::SetTickSource(nullptr, nullptr);
  uint32_t a = GetTickCount();
  os::SleepMs(15);
  // Unsigned subtraction gives the right span even if the counter wraps in between. The bound of
  // 10 for a 15 ms sleep leaves room for a coarse clock.
  EXPECT_GE(uint32_t(GetTickCount() - a), 10u);
}

TEST(Os, UserTempFolderIsPrivate) {
  std::string saved = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", "/", 1);  // not ours: falls back to $TMPDIR (or /tmp)/castdesk-<uid>
  const char* tmp = getenv("TMPDIR");
  std::string folder = os::UserTempFolder();
  EXPECT_EQ(folder, std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/castdesk-" + std::to_string(getuid()));
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder would show its own mode and fail
  // the check.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (saved.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(Os, PagesOfTheirOwn) {
  // Huge-page aligned from a huge page on; every byte asked for is there,
  // made or read as zeros.
  const size_t kHuge = size_t(2) << 20;
  // The third size is 3 MiB + 1 byte, since << binds tighter than |. It is no multiple of a page,
  // so its last byte sits alone on a further page.
  for (const size_t bytes : {size_t(1), size_t(4096), size_t(3) << 20 | 1, size_t(8) << 20}) {
    SCOPED_TRACE(bytes);
    const size_t align = bytes >= kHuge ? kHuge : size_t(sysconf(_SC_PAGESIZE));
    auto* made = static_cast<uint8_t*>(os::AllocMadePages(bytes));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(uintptr_t(made) % align, 0u);
    made[0] = 1;
    made[bytes - 1] = 2;
    EXPECT_EQ(made[bytes - 1], 2);
    os::FreeMadePages(made);
    const auto* zeros = static_cast<const uint8_t*>(os::MapZeroPages(bytes));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(uintptr_t(zeros) % align, 0u);
    // The zero pages are for reading only, hence the const pointer. One OR of the first, middle
    // and last byte is 0 only if all three are.
    EXPECT_EQ(zeros[0] | zeros[bytes / 2] | zeros[bytes - 1], 0);
    os::FreeMadePages(zeros);
  }
  os::FreeMadePages(nullptr);
}

TEST(Os, NamedMutexGuardsOneHolder) {
  os::NamedMutex first;
  // Starts as true so that the check below proves TryAcquire wrote false into it.
  bool exists = true;
  ASSERT_TRUE(first.TryAcquire("castdesk-test-mutex", &exists));
  EXPECT_FALSE(exists);
  // Another process sees it taken.
  pid_t child = fork();
  if (child == 0) {
    os::NamedMutex second;
    bool taken = false;
    // The child reports through its exit code, since a failed EXPECT there would not reach the
    // parent. _exit also skips exit handlers and the destructors of objects copied by fork, such
    // as first.
    _exit(!second.TryAcquire("castdesk-test-mutex", &taken) && taken ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first.Release();
  os::NamedMutex again;
  // Release is enough for another object to take the name while first still exists.
  EXPECT_TRUE(again.TryAcquire("castdesk-test-mutex"));
  EXPECT_FALSE(again.TryAcquire("../escape"));
}

// The victim file is the target of the links under test. Its text "keep" shows whether a write
// went through a link.
class OsFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    dir = folder.Path();
    victim = dir + "/victim";
    Write(victim, "keep");
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  castdesk::test::TempFolder folder{"castdesk_os_files"};
  std::string dir, victim;
};

// Whole-file saves and opened outputs: a link at the path is replaced by
// a regular file, its target never written.
TEST_F(OsFiles, WritesReplaceALinkAndNeverFollowIt) {
  const std::string path = dir + "/out";
  struct Case {
    const char* name;
    bool (*write)(const std::string& path);
  } cases[] = {
      {"replace", [](const std::string& p) { return os::ReplaceFileContents(p, "new", 0640); }},
      {"truncate", [](const std::string& p) {
         const int fd = os::OpenForWriting(p, O_TRUNC, 0640);
         return fd >= 0 && write(fd, "new", 3) == 3 && close(fd) == 0;
       }},
      {"append", [](const std::string& p) {
         // Appending through a link does not carry over the target's text either: the result is
         // "new", not "keepnew".
         const int fd = os::OpenForWriting(p, O_APPEND, 0640);
         return fd >= 0 && write(fd, "new", 3) == 3 && close(fd) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink fails if the path exists, so the regular file left by the previous round has to go
    // first.
    unlink(path.c_str());
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(c.write(path));
    EXPECT_FALSE(IsLink(path));
    EXPECT_EQ(Read(path), "new");
    EXPECT_EQ(Read(victim), "keep");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // A dangling link: nothing is made where it points.
  unlink(path.c_str());
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
  ASSERT_TRUE(os::ReplaceFileContents(path, "x", 0600));
  EXPECT_NE(access((dir + "/nowhere").c_str(), F_OK), 0);
  // A save into a missing folder fails.
  EXPECT_FALSE(os::ReplaceFileContents(dir + "/missing/out", "x", 0600));
  // An existing file gives its own mode, 0600 from the save above; the second argument is only the
  // answer when there is no file.
  EXPECT_EQ(os::RegularFileMode(path, 0644), 0600u);
  EXPECT_EQ(os::RegularFileMode(dir + "/none", 0644), 0644u);
}

TEST_F(OsFiles, ReadsAreBounded) {
  std::string text;
  Write(dir + "/ten", "0123456789");
  EXPECT_TRUE(os::ReadFileBounded(dir + "/ten", 10, &text));
  EXPECT_EQ(text, "0123456789");
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. A failure also empties the
  // string, which held the ten digits of the previous read.
  EXPECT_FALSE(os::ReadFileBounded(dir + "/ten", 9, &text));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(text.empty());
  // Not regular files: a folder and a FIFO nobody writes to (never waited on).
  EXPECT_FALSE(os::ReadFileBounded(dir, 100, &text));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(os::ReadFileBounded(dir + "/fifo", 100, &text));
  EXPECT_FALSE(os::ReadFileBounded(dir + "/none", 100, &text));
  // This device never reports an end, so a read without a limit would not finish.
  EXPECT_FALSE(os::ReadFileBounded("/dev/zero", 100, &text));
  Write(dir + "/empty", "");
  EXPECT_TRUE(os::ReadFileBounded(dir + "/empty", 0, &text));
  // A link: followed to a regular file only when asked.
  ASSERT_EQ(symlink((dir + "/ten").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_TRUE(os::ReadFileBounded(dir + "/link", 10, &text));
  EXPECT_EQ(text, "0123456789");
  EXPECT_FALSE(os::ReadFileBounded(dir + "/link", 10, &text, os::Links::kRefuse));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(text.empty());
}

}  // namespace
