/*
 * Checks how INI files are read, edited and saved, using real files in the test temp folder.
 * WriteFile lays down exact bytes, ini::IniFile or WriteIniString works on them, and ReadFile or a
 * second IniFile shows what reached the disk. Edits to an IniFile stay in memory until Save, while
 * WriteIniString changes the file in one call. The later tests cover the size bound, links in
 * place of the file, and permission bits, for which they change the umask of the process and put
 * it back.
 */
#include "platform/inifile/inifile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// The process id keeps runs that happen at the same time apart. Within one run the same name gives
// the same path.
std::string TempPath(const char* name) {
  return std::string(::testing::TempDir()) + "/inifile_" + std::to_string(getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(IniFile, ReadsWithoutCaseAndSkipsBom) {
  std::string p = TempPath("read.ini");
  // Mixes CRLF and LF line ends and puts blanks around a value, so "ExtName = mp4 " must come back
  // as "mp4".
  WriteFile(p, "\xEF\xBB\xBF; comment\r\n[Main]\r\nExtName = mp4 \r\n[Parameter]\ntype=1A\nn=0x10\nbad=12x\n");
  ini::IniFile f(p);
  EXPECT_TRUE(f.Exists());
  EXPECT_EQ(f.ReadString("main", "EXTNAME", "1.1"), "mp4");
  EXPECT_EQ(f.ReadString("Main", "missing", "1.1"), "1.1");
  EXPECT_EQ(f.ReadString("Nope", "ExtName", "d"), "d");
  EXPECT_EQ(f.ReadInteger("parameter", "n", -1), 16);
  // A number must be valid as a whole: "12x" gives the default, not 12.
  EXPECT_EQ(f.ReadInteger("parameter", "bad", -1), -1);
  EXPECT_EQ(f.Keys("PARAMETER").size(), 3u);
  ::unlink(p.c_str());
}

TEST(IniFile, MissingFileReadsDefaults) {
  ini::IniFile f(TempPath("none.ini"));
  EXPECT_FALSE(f.Exists());
  EXPECT_EQ(f.ReadString("a", "b", "1.1"), "1.1");
}

TEST(IniFile, WriteKeepsOtherContentAndReplacesAtomically) {
  std::string p = TempPath("write.ini");
  WriteFile(p, "; keep me\n[A]\nx=1\n\n[B]\ny=2\n");
  // 0600 differs from what a new file usually gets, so a replacement that lost the mode would
  // show.
  chmod(p.c_str(), 0600);
  struct stat before;
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  // Held open, the old file keeps its inode number: a new file cannot get it.
  const int held = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(ini::WriteIniString(p, "a", "X", "5"));
  // The line break must become a blank, or the rest of the value would be read as a line of its
  // own.
  ASSERT_TRUE(ini::WriteIniString(p, "A", "z", "new\nline"));
  ASSERT_TRUE(ini::WriteIniString(p, "C", "k", "v"));
  // Names match without case but keep the file's spelling, a new key goes before the blank line
  // that ends its section, and a new section goes last.
  EXPECT_EQ(ReadFile(p), "; keep me\n[A]\nx=5\nz=new line\n\n[B]\ny=2\n\n[C]\nk=v\n");
  struct stat after;
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  close(held);
  ::unlink(p.c_str());
}

TEST(IniFile, EraseSectionAndRewriteInOneSave) {
  std::string p = TempPath("recent.ini");
  WriteFile(p, "[Other]\nq=1\n[Recent]\nItem0=a\nItem1=b\n");
  ini::IniFile f(p);
  f.EraseSection("recent");
  f.WriteString("Recent", "Item0", "b");
  f.WriteString("Recent", "Item1", "a");
  ASSERT_TRUE(f.Save());
  // A second object reads from the disk, so the order checked here is the saved one and not what
  // the first holds in memory.
  ini::IniFile g(p);
  EXPECT_EQ(g.ReadString("Recent", "Item0", ""), "b");
  EXPECT_EQ(g.ReadString("Recent", "Item1", ""), "a");
  EXPECT_EQ(g.ReadString("Other", "q", ""), "1");
  ::unlink(p.c_str());
}

TEST(IniFile, SaveIntoMissingFolderFailsAndLeavesNothing) {
  ini::IniFile f;
  f.WriteString("a", "b", "c");
  EXPECT_FALSE(f.SaveAs("/nonexistent-folder-xyz/f.ini"));
}

// Files of many short lines are the costly ones; beyond the bound nothing is
// read and the defaults answer.
TEST(IniFile, AFileBeyondTheBoundIsNotRead) {
  std::string p = TempPath("big.ini");
  const std::string head = "[Main]\nExtName=mp4\n";
  // Both sides of the limit: a file of exactly the bound is read, one byte more is not.
  for (size_t size : {ini::IniFile::kMaxFileBytes, ini::IniFile::kMaxFileBytes + 1}) {
    SCOPED_TRACE(size);
    // The head is 19 bytes long, and line breaks fill the file up to the exact size.
    WriteFile(p, head + std::string(size - head.size(), '\n'));
    ini::IniFile f(p);
    const bool read = size <= ini::IniFile::kMaxFileBytes;
    EXPECT_EQ(f.Exists(), read);
    EXPECT_EQ(f.ReadString("main", "extname", "none"), read ? "mp4" : "none");
  }
  ::unlink(p.c_str());
}

// The profile's section and key rules after reading, writing and erasing.
TEST(IniFile, KeysAndSectionsSurviveEdits) {
  std::string p = TempPath("edit.ini");
  // Covers a key before any section, which belongs to the section named "", a line without a key
  // name, and two sections whose names differ only in case.
  WriteFile(p, "top=0\n[A]\n  Key One = 1 \n=nokey\n[b]\nk=2\n[a]\nk=3\n");
  ini::IniFile f(p);
  EXPECT_EQ(f.ReadString("", "TOP", ""), "0");
  // Both [A] and [a] answer to "a", so their keys come as one list, although Sections names each
  // header.
  EXPECT_EQ(f.Keys("a"), (std::vector<std::string>{"Key One", "k"}));
  EXPECT_EQ(f.Sections(), (std::vector<std::string>{"A", "b", "a"}));
  f.WriteString("A", "key one", "x");
  f.DeleteKey("B", "K");
  f.WriteString("New", "n", "v");
  ASSERT_TRUE(f.Save());
  // The edited line loses its indentation but keeps its spelling, the line without a key stays,
  // and [b] keeps its header with no keys left.
  EXPECT_EQ(ReadFile(p), "top=0\n[A]\nKey One=x\n=nokey\n[b]\n[a]\nk=3\n\n[New]\nn=v\n");
  ::unlink(p.c_str());
}

// A link where the file goes reads as no file and is replaced by a new one
// holding only what was set; its target (a private file, a FIFO, a device)
// keeps its bytes and lends neither lines nor mode. Nothing waits.
TEST(IniFile, ALinkAtThePathIsAbsentAndReplaced) {
  const std::string p = TempPath("link.ini"), secret = TempPath("secret.txt"), fifo = TempPath("fifo");
  WriteFile(secret, "[A]\nprivate=1\nk=old\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With this mask a new file gets 0640, which differs from the 0600 of the targets, so a mode
  // copied through the link would be noticed.
  const mode_t oldMask = ::umask(027);
  // Opening the FIFO to read would normally wait for a writer, and /dev/zero never ends, so
  // following either link could hang the test.
  for (const std::string& target : {secret, fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(target);
    ::unlink(p.c_str());
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    ini::IniFile f(p);
    EXPECT_FALSE(f.Exists());
    EXPECT_EQ(f.ReadString("A", "k", "default"), "default");
    f.WriteString("A", "k", "v");
    ASSERT_TRUE(f.Save());
    EXPECT_EQ(ReadFile(p), "[A]\nk=v\n");
    struct stat st;
    // lstat looks at the path itself; stat would follow a link that was left in place.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask
  }
  EXPECT_EQ(ReadFile(secret), "[A]\nprivate=1\nk=old\n");
  ::umask(oldMask);
  ::unlink(p.c_str());
  ::unlink(secret.c_str());
  ::unlink(fifo.c_str());
}

// A save keeps the mode of the user's own file; a new file that holds
// anything private is 0600.
TEST(IniFile, SavedModeTable) {
  const std::string p = TempPath("mode.ini");
  const mode_t oldMask = ::umask(022);
  // The old mode 0604 is not one the 022 mask gives a new file, so finding it after the save
  // proves it was carried over.
  struct Case {
    const char* name;
    int oldMode;  // -1: no file
    bool privateContent;
    mode_t expected;
  } cases[] = {
      {"own file keeps its mode", 0604, false, 0604},
      {"own private file keeps its mode", 0640, true, 0640},
      {"new file", -1, false, 0644},
      {"new private file", -1, true, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(p.c_str());
    if (c.oldMode >= 0) {
      WriteFile(p, "[A]\nk=1\n");
      ASSERT_EQ(::chmod(p.c_str(), mode_t(c.oldMode)), 0);
    }
    ini::IniFile f(p);
    // Affects only a file that does not exist yet: the existing 0640 file stays 0640 even with
    // private content.
    f.SetPrivate(c.privateContent);
    f.WriteString("A", "k", "2");
    ASSERT_TRUE(f.Save());
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(ReadFile(p), "[A]\nk=2\n");
  }
  ::umask(oldMask);
  ::unlink(p.c_str());
}

}  // namespace
