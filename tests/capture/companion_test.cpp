// The companion programs Interface and Interface64, and the Trapsel picker
// loaded by file name.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/os/folders.h"
#include "platform/os/wintypes.h"

extern char** environ;

namespace {

std::string Bin(const std::string& name) { return std::string(std::getenv("CASTDESK_BIN_DIR")) + "/" + name; }

pid_t Spawn(const std::string& path, const char* parent = nullptr) {
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(parent), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : 0;
}

// Waits for a child's end; its exit status, or -1 when it runs on.
int WaitExit(pid_t pid, int seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < limit) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Running: it exists and is no zombie waiting for a reaper.
bool Alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Whether pid holds the flock of the program's lock file (/proc/locks).
bool HoldsLock(pid_t pid, const std::string& program) {
  struct stat st {};
  if (stat((os::UserTempFolder() + "/" + program + ".lock").c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string owner = " " + std::to_string(pid) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(owner) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

class CompanionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CompanionTest, SecondCopyExitsAtOnceAndTheFirstEndsWithItsParent) {
  // A lock folder of this test's own: copies started by other programs of
  // the same user must not count.
  std::string folder = ::testing::TempDir() + "/companionXXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string program = Bin(GetParam());
  // A parent of its own, so that its end can be tested: it starts the
  // program, reports its pid and waits.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    close(fds[0]);
    const pid_t child = Spawn(program);
    if (write(fds[1], &child, sizeof(child)) != sizeof(child)) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  pid_t first = 0;
  ASSERT_EQ(read(fds[0], &first, sizeof(first)), ssize_t(sizeof(first)));
  close(fds[0]);
  ASSERT_GT(first, 0);
  const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!HoldsLock(first, GetParam()) && std::chrono::steady_clock::now() < held)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(HoldsLock(first, GetParam()));
  const pid_t copy = Spawn(program);
  ASSERT_GT(copy, 0);
  EXPECT_EQ(WaitExit(copy, 20), 0);  // a second copy exits at once
  EXPECT_TRUE(Alive(first));
  kill(parent, SIGKILL);
  EXPECT_EQ(WaitExit(parent, 10), 128 + SIGKILL);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Alive(first) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Alive(first));  // reaped by init once it ended
  std::filesystem::remove_all(folder);
}

TEST_P(CompanionTest, StarterThatEndedFirstIsNotOutlived) {
  std::string folder = ::testing::TempDir() + "/companionXXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  // The starter named on the command line ended before the program ran its
  // first line: by then the program's parent is someone else.
  const pid_t starter = fork();
  if (starter == 0) _exit(0);
  ASSERT_EQ(WaitExit(starter, 10), 0);
  const std::string gone = std::to_string(starter);
  const pid_t program = Spawn(Bin(GetParam()), gone.c_str());
  ASSERT_GT(program, 0);
  EXPECT_EQ(WaitExit(program, 20), 0);
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Programs, CompanionTest, ::testing::Values("Interface", "Interface64"));

TEST(TrapselTest, AnswerSetByTheHostBothNames) {
  void* library = dlopen(Bin("libTrapsel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Pick = bool (*)(HWND*, RECT*);
  using Set = void (*)(bool, HWND, const RECT*);
  auto pick = reinterpret_cast<Pick>(dlsym(library, "GetRecordingArea"));
  auto older = reinterpret_cast<Pick>(dlsym(library, "GetScreenCaptuteParams"));
  auto set = reinterpret_cast<Set>(dlsym(library, "Trapsel_SetAnswer"));
  auto clear = reinterpret_cast<void (*)()>(dlsym(library, "Trapsel_ClearAnswer"));
  ASSERT_TRUE(pick && older && set && clear);
  HWND window = 0;
  RECT area{};
  EXPECT_TRUE(pick(&window, &area));  // nothing set: cancelled
  const RECT chosen{10, 20, 330, 260};
  set(false, 0, &chosen);
  EXPECT_FALSE(pick(&window, &area));
  EXPECT_EQ(area.right, 330);
  EXPECT_EQ(window, 0);
  set(false, 0x400001, nullptr);
  area = RECT{1, 1, 1, 1};
  EXPECT_FALSE(older(&window, &area));
  EXPECT_EQ(window, 0x400001);
  EXPECT_EQ(area.right - area.left, 0);
  set(true, 0, nullptr);
  EXPECT_TRUE(pick(&window, &area));
  clear();
  EXPECT_TRUE(pick(&window, &area));
  dlclose(library);
}

}  // namespace
