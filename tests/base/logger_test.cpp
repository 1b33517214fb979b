/*
 * Runs GLogger against files in a temporary folder and against captured stderr, then checks how
 * log paths and folders are resolved. The file cases open a log, set its switches, print, and
 * compare both the returned length and the bytes on disk. Bytes are read after Close, and the
 * expected sizes are worked out from the prefix, the text and the line end, at two bytes a
 * character.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/glogger.h"
#include "platform/os/codepage.h"
#include "platform/os/folders.h"
#include "tests/fixtures/base/temp_folder.h"

namespace {

std::string ReadFile(const std::string& path) {
  // Binary mode and an explicit stream copy keep the NUL bytes and CR LF pairs that the size
  // checks count.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty folder path is a fatal failure in SetUp, so the test body does not run and no log lands
// at the root.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    dir = folder.Path();
  }
  std::u16string Path(const char* name) { return os::Utf8ToUtf16(dir + "/" + name); }
  castdesk::test::TempFolder folder{"logtest"};
  std::string dir;
};

TEST_F(LoggerTest, FileIsUtf16WithByteOrderMarkAndTimePrefix) {
  GLogger log;
  log.Open(Path("run.log").c_str());
  log.m_debugger = 0;  // keep the test output quiet
  // The result counts the time prefix and the text but not CR LF: 24 + 5 = 29. The prefix is 10
  // for the date, 1, 12 for the time and 1.
  EXPECT_EQ(GLogger::Printf(&log, u"hello"), 29);
  EXPECT_EQ(GLogger::Printf(&log, u"[SDK] %s %S %d %08X %.2f", u"\u4E2D\u6587", "narrow", -5, 0xBEEFu, 2.5),
            24 + 32);
  log.Close();

  std::string bytes = ReadFile(dir + "/run.log");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // The mark takes 2 bytes, the first line (29 + 2) * 2 = 62 and the second (24 + 32 + 2) * 2 =
  // 116, so 180 in all.
  EXPECT_EQ(bytes.size(), 2u + 62u + (24 + 32 + 2) * 2u);

  // An independent reader: iconv turns the file into UTF-8.
  FILE* p = popen(("iconv -f UTF-16 -t UTF-8 '" + dir + "/run.log'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
  EXPECT_EQ(pclose(p), 0);
  // iconv uses the byte order mark to pick the byte order and drops it, so the text starts with
  // the date. The whole text must match, which rules out extra lines.
  std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} hello\r\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[SDK\] 中文 narrow -5 0000BEEF 2\.50\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggerTest, SwitchesDecideTheSinks) {
  GLogger log;
  log.m_debugger = 0;
  EXPECT_EQ(GLogger::Printf(&log, u"nothing"), 0);  // all switches off

  log.Open(Path("a.log").c_str());
  log.m_fileSwitch = 0;
  log.m_debugger = 0;
  EXPECT_EQ(GLogger::Printf(&log, u"skipped"), 0);  // a held file alone writes nothing
  log.m_timePrefix = 0;
  log.m_debugger = 1;
  // Nobody listens to the debugger unless asked.
  unsetenv("CASTDESK_DEBUG_OUTPUT");
  GLogger unheard;
  testing::internal::CaptureStderr();
  // A logger that has opened no file adds no time prefix, and its debugger switch is on from the
  // start. The 7 is the length of the text, returned even though nobody listens.
  EXPECT_EQ(GLogger::Printf(&unheard, u"unheard"), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setenv("CASTDESK_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  // A result of 0 can therefore mean an empty line that was written, not only a line that went
  // nowhere.
  EXPECT_EQ(GLogger::Printf(&log, u""), 0);  // empty line, prefix off: just CR LF
  EXPECT_EQ(GLogger::Printf(&log, u"%s", u"100% %d"), 7);  // outside text is never a format
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\n100% %d\n");
  log.Close();
  // The held file got both lines although m_fileSwitch is still 0, because m_debugger is on. The
  // lengths are given since a plain literal would end at its first NUL, and in \0000 the escape
  // takes three digits, leaving a character 0.
  EXPECT_EQ(ReadFile(dir + "/a.log"), std::string("\xFF\xFE\r\0\n\0", 6) +
                                           std::string("1\0000\0000\0%\0 \0%\0d\0\r\0\n\0", 18));
}

TEST_F(LoggerTest, LongLinesAreCutAtTheLimit) {
  GLogger log;
  log.Open(Path("long.log").c_str());
  log.m_debugger = 0;
  std::u16string big(5000, u'x');
  // Prefix and text would come to 5024 characters; the result is the length after the cut.
  EXPECT_EQ(GLogger::Printf(&log, u"%s", big.c_str()), GLogger::kLineLimit - 3);
}

TEST_F(LoggerTest, ReopeningAppendsAndBarDeletesFirst) {
  GLogger log;
  log.Open(Path("r.log").c_str());
  log.m_debugger = 0;
  GLogger::Printf(&log, u"one");
  log.Open(Path("r.log").c_str());  // existing non-empty file: no second mark
  log.m_debugger = 0;
  GLogger::Printf(&log, u"two");
  log.Close();
  std::string bytes = ReadFile(dir + "/r.log");
  // Searching from the end and finding the mark at 0 proves that the second Open added none. Both
  // lines are there: 2 + 2 * 58 = 118 bytes.
  EXPECT_EQ(bytes.rfind("\xFF\xFE"), 0u);
  EXPECT_EQ(bytes.size(), 2u + 2 * (24 + 3 + 2) * 2u);

  log.Open((u"|" + Path("r.log")).c_str());
  log.Close();
  EXPECT_EQ(ReadFile(dir + "/r.log"), "\xFF\xFE");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/r.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  log.Open(Path("no/such/folder/x.log").c_str());
  EXPECT_FALSE(log.HasFile());  // lines keep going to the debugger
}

TEST(LoggerPath, Resolution) {
  char16_t out[GLogger::kMaxPath];
  std::u16string exeFolder = os::Utf8ToUtf16(os::FolderOf(os::ExecutablePath()));
  setenv("LOGTEST_DIR", "/var/tmp/x", 1);
  struct Case {
    std::u16string in;
    std::u16string expected;  // empty: null result
  } cases[] = {
      {u"/abs/run.log", u"/abs/run.log"},
      {u"%LOGTEST_DIR%/run.log", u"/var/tmp/x/run.log"},
      {u"%LOGTEST_DIR", exeFolder + u"/%LOGTEST_DIR"},  // no second '%': a relative name
      {u"\\logs\\run.log", exeFolder + u"/logs/run.log"},
      {u"run.log", exeFolder + u"/run.log"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    // Success returns a string to compare, and null covers an empty name, a result too long for
    // the buffer, and a missing buffer.
    char16_t* r = GLogger::ResolvePath(out, GLogger::kMaxPath, c.in.c_str());
    if (c.expected.empty()) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::u16string(r), c.expected);
    }
  }
  EXPECT_EQ(GLogger::ResolvePath(out, 8, u"/too/long/for/eight"), nullptr);
  EXPECT_EQ(GLogger::ResolvePath(nullptr, 8, u"x"), nullptr);
}

TEST(LoggerPath, LogFolderIsUnderThePrivateTemporaryFolder) {
  GString temp = GetTempFolder();
  ASSERT_FALSE(temp.IsEmpty());
  struct stat st {};
  ASSERT_EQ(stat(temp.Utf8().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  // The mask 077 picks the group and other bits, so nobody but the owner may enter, list or write
  // the folder.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(GetLogFolder(GString(u"/run/user/1000")).Utf8(), "/run/user/1000/Ferrox/log/");
}

}  // namespace
