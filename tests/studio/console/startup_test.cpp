// The program itself: one instance per user, and no display.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    for (const char* sub : {"config", "data", "cache", "run"}) QDir(home.path()).mkpath(sub);
    QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("CASTDESK_API_HOST", "http://127.0.0.1:9");  // the version check stays on loopback
    program = qEnvironmentVariable("CASTDESK_BIN_DIR") + "/Castdesk";
  }
  void Start(QProcess& process) {
    process.setProcessEnvironment(env);
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(30000));
  }
  // True once some process holds the per-user lock.
  bool LockHeld() {
    int fd = open(QFile::encodeName(home.filePath("run/VX_DavavuRazu.lock")).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!held) flock(fd, LOCK_UN);
    close(fd);
    return held;
  }
  bool WaitForLock(bool held) {
    QDeadlineTimer deadline(60000);
    while (LockHeld() != held) {
      if (deadline.hasExpired()) return false;
      QThread::msleep(50);
    }
    return true;
  }
  QTemporaryDir home;
  QProcessEnvironment env;
  QString program;
};

TEST_F(StartupTest, OneInstancePerUser) {
  QProcess first;
  Start(first);
  ASSERT_TRUE(WaitForLock(true));

  QProcess second;
  Start(second);
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);

  first.kill();
  ASSERT_TRUE(first.waitForFinished(60000));
  ASSERT_TRUE(WaitForLock(false));

  QProcess third;
  Start(third);
  EXPECT_TRUE(WaitForLock(true));
  EXPECT_EQ(third.state(), QProcess::Running);
  third.kill();
  third.waitForFinished(60000);
}

TEST_F(StartupTest, NoDisplay) {
  env.remove("QT_QPA_PLATFORM");
  QProcess process;
  Start(process);
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitCode(), 1);
  EXPECT_EQ(process.readAllStandardError(), "Castdesk: no display (set DISPLAY)\n");
  EXPECT_FALSE(QFile::exists(home.filePath("run/VX_DavavuRazu.lock")));
}

// A stop signal in the first seconds, while a start-up box waits (no X
// server for the desktop capture: it fails and says so), ends the program
// in order: a normal exit and Option.json saved.
TEST_F(StartupTest, StopSignalDuringStartUpEndsInOrder) {
  env.remove("DISPLAY");
  // The exit status speaks of the orderly end here; what outside libraries
  // leave allocated at exit is not this test's question.
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
  QProcess process;
  Start(process);
  ASSERT_TRUE(WaitForLock(true));
  QThread::sleep(3);
  ::kill(pid_t(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  QStringList saved;
  QDirIterator it(home.path(), {"Option.json"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) saved << it.next();
  EXPECT_EQ(saved.size(), 1) << saved.join(",").toStdString();
  // Nothing but Qt's own start-up chatter on standard error.
  EXPECT_FALSE(process.readAllStandardError().contains("connectSlotsByName"));
}

}  // namespace
