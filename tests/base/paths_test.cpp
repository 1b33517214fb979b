/*
 * Checks how special folders are looked up, how paths are cleaned up, and how folder trees are
 * made. The lookup test runs with HOME and the XDG variables pointing into a temporary folder,
 * prepared by its fixture and put back afterwards. The path tests need no such setup and compare
 * results with text or with what is on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "base/paths.h"
#include "platform/os/folders.h"
#include "tests/fixtures/base/temp_folder.h"

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class SpecialFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    home = folder.Path();
    // The old values must be saved before the first setenv, or TearDown would restore the test's
    // own values.
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    Save("XDG_DATA_HOME");
    Save("XDG_CACHE_HOME");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    mkdir((home + "/.config").c_str(), 0700);
    // Videos gets a name other than the default, to prove the file is read. Music is placed below
    // a regular file, so its folder cannot be made.
    std::ofstream(home + "/.config/user-dirs.dirs")
        << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_MUSIC_DIR=\"$HOME/blocker/Music\"\n";
    std::ofstream(home + "/blocker") << "a file where a folder would go";
  }
  void TearDown() override {
    for (auto& [name, value] : saved) {
      if (value.first)
        setenv(name.c_str(), value.second.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // These accessors return references to process-wide values, so they are cleared to keep one
    // test's names out of the next.
    CompanyFolderName() = u"";
    ProductFolderName() = u"";
  }
  void Save(const char* name) {
    const char* v = getenv(name);
    // The flag tells a variable that was unset from one that was set but empty, so each is
    // restored as it was.
    saved[name] = {v != nullptr, v ? v : ""};
  }
  castdesk::test::TempFolder folder{"hometest"};
  std::string home;
  std::map<std::string, std::pair<bool, std::string>> saved;
};

TEST_F(SpecialFolders, ComeFromTheXdgFolders) {
  EXPECT_EQ(GetSpecialFolder(kFolderVideos).Utf8(), home + "/Filme");
  EXPECT_TRUE(IsDir(home + "/Filme"));  // made when missing
  // The user-dirs file has no entry for pictures, so the default name under the home folder is
  // used.
  EXPECT_EQ(GetSpecialFolder(kFolderPictures).Utf8(), home + "/Pictures");
  EXPECT_EQ(GetSpecialFolder(kFolderProfile).Utf8(), home);
  EXPECT_EQ(GetSpecialFolder(kFolderAppData).Utf8(), home + "/.config");
  EXPECT_EQ(GetSpecialFolder(42).Utf8(), home + "/.cache");  // relative XDG value ignored
  EXPECT_TRUE(GetSpecialFolder(kFolderMusic).IsEmpty());  // cannot be made

  // Local application data gets the company and product names, not created.
  EXPECT_EQ(GetSpecialFolder(kFolderLocalAppData).Utf8(), home + "/data");
  CompanyFolderName() = u"Morvask";
  ProductFolderName() = u"Kavlo";
  EXPECT_EQ(GetSpecialFolder(kFolderLocalAppData).Utf8(), home + "/data/Morvask/Kavlo");
  EXPECT_FALSE(IsDir(home + "/data/Morvask"));

  EXPECT_TRUE(GetSpecialFolder(46).IsEmpty());
  EXPECT_TRUE(GetSpecialFolder(-1).IsEmpty());
  EXPECT_TRUE(GetSpecialFolder(13).IsEmpty());  // no Windows folder here
}

TEST(Paths, Normalize) {
  struct Case {
    const char16_t* in;
    const char* out;
  } cases[] = {
      {u"/a//b/", "/a/b"},
      {u"//srv/share", "/srv/share"},
      {u"\\\\srv\\share\\", "/srv/share"},
      {u"/x:y?z", "/x-y-z"},
      {u"a\\\\", "a"},
      {u"rel/<name>|\"*\"", "rel/-name-----"},
      {u"", ""},
  };
  // Each forbidden character becomes its own dash: in the sixth case the five characters after
  // "name" give five dashes. Runs of separators shrink to one and a trailing one is dropped.
  for (const Case& c : cases) EXPECT_EQ(NormalizePath(GString(c.in)).Utf8(), c.out) << c.out;
}

TEST(Paths, CreateDirectoryTree) {
  castdesk::test::TempFolder folder("treetest");
  ASSERT_FALSE(folder.Path().empty());
  const std::string root = folder.Path();
  // One call copes with a double slash, a backslash as separator, several missing levels and a
  // trailing slash.
  EXPECT_TRUE(CreateDirectoryTree(GString::FromUtf8(root + "//a\\b/c/")));
  EXPECT_TRUE(IsDir(root + "/a/b/c"));
  EXPECT_TRUE(CreateDirectoryTree(GString::FromUtf8(root + "/a/b/c")));  // already there
  std::ofstream(root + "/file") << "x";
  EXPECT_FALSE(CreateDirectoryTree(GString::FromUtf8(root + "/file/below")));
  EXPECT_FALSE(CreateDirectoryTree(GString()));
}

TEST(Paths, ExecutableFolder) {
  std::string exe = GetExePath().Utf8();
  EXPECT_EQ(exe, os::ExecutablePath());
  // The folder comes without a trailing slash, and the test program has to be named base_tests for
  // this to hold.
  EXPECT_EQ(GetExeFolder().Utf8() + "/base_tests", exe);
}

}  // namespace
