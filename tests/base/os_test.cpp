#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/os/event.h"
#include "platform/os/folders.h"
#include "platform/os/lasterror.h"
#include "platform/os/named_mutex.h"
#include "platform/os/tick.h"
#include "platform/os/wintypes.h"

namespace {

TEST(Os, LastErrorIsPerThread) {
  SetLastError(ERROR_BUSY);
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
  EXPECT_TRUE(manual.Wait(INFINITE));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
  setter.join();
}

TEST(Os, TickSourceCanBeReplaced) {
  uint32_t fake = 0xFFFFFFF0u;
  os::SetTickSource([](void* p) { return *static_cast<uint32_t*>(p); }, &fake);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  fake += 0x20;
  EXPECT_EQ(timeGetTime(), 0x10u);
  os::SetTickSource(nullptr, nullptr);
  uint32_t a = GetTickCount();
  os::SleepMs(15);
  EXPECT_GE(uint32_t(GetTickCount() - a), 10u);
}

TEST(Os, UserTempFolderIsPrivate) {
  std::string saved = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", "/", 1);  // not ours: falls back to /tmp/castdesk-<uid>
  std::string folder = os::UserTempFolder();
  EXPECT_EQ(folder, "/tmp/castdesk-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (saved.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(Os, NamedMutexGuardsOneHolder) {
  os::NamedMutex first;
  bool exists = true;
  ASSERT_TRUE(first.TryAcquire("castdesk-test-mutex", &exists));
  EXPECT_FALSE(exists);
  // Another process sees it taken.
  pid_t child = fork();
  if (child == 0) {
    os::NamedMutex second;
    bool taken = false;
    _exit(!second.TryAcquire("castdesk-test-mutex", &taken) && taken ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first.Release();
  os::NamedMutex again;
  EXPECT_TRUE(again.TryAcquire("castdesk-test-mutex"));
  EXPECT_FALSE(again.TryAcquire("../escape"));
}

}  // namespace
