// The reader against a scripted movie: what it sends, in which status, and
// how it takes the movie's reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/flash/flash.h"
#include "studio/relay/flv_reader.h"

namespace {

// Records every call, answers from a table, and reports when told to.
struct Script {
  std::vector<std::u16string> calls;
  // The reader turns the movie's answer into an int, so with this default a call that reaches the
  // movie returns 1.
  std::u16string answer = u"<number>1</number>";
  // Filled in by the ScriptedMovie constructor, so it stays null until Init has loaded the movie;
  // Reported uses it without a check.
  flash::MovieSite* site = nullptr;
  std::function<void(const std::u16string&)> onCall;
  bool changed = false;
};
// The factory gives a movie only its site, so the movie finds its script through this pointer.
// SetUp points it at the fixture's own script for each test.
Script* g_script = nullptr;

// Keeps no state of its own: everything it records or answers lives in the Script, so a test can
// inspect and change it while the reader owns the movie.
class ScriptedMovie : public flash::Movie {
 public:
  explicit ScriptedMovie(flash::MovieSite& site) { g_script->site = &site; }
  std::u16string Call(const std::u16string& xml) override {
    g_script->calls.push_back(xml);
    if (g_script->onCall) g_script->onCall(xml);
    return g_script->answer;
  }
  bool Draw(uint8_t* dst, int width, int height) override {
    // Marks the first byte of each four-byte pixel and leaves the other three alone.
    // FramesNeedTheVideoSize looks for the 7 in the last pixel to see that the whole frame was
    // covered.
    for (int i = 0; i < width * height; ++i) dst[i * 4] = 7;
    // Drawing uses up the change, so a second ReadFrame without a new one finds nothing to draw.
    g_script->changed = false;
    return true;
  }
  bool Changed() override { return g_script->changed; }
};

// Writes the text to a new file and returns its path. The process id keeps parallel test programs
// apart and the serial keeps calls within one program apart. The temporary stream closes at the
// end of its statement, so the text is on disk before the path is returned.
std::string MoviePath(const std::string& text) {
  static int serial = 0;
  std::string path = testing::TempDir() + "/movie_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + ".swf";
  std::ofstream(path) << text;
  return path;
}

// Widens byte by byte, which gives correct UTF-16 for ASCII only; that is enough for the temporary
// paths used here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Report { int status; intptr_t value, user; };
std::vector<Report> g_reports;
// Init takes a plain function, which cannot reach the fixture, so the reports gather in a global
// that SetUp empties.
void OnReport(int status, intptr_t value, intptr_t user) { g_reports.push_back({status, value, user}); }

class ReaderTest : public testing::Test {
 protected:
  // The order matters: g_script must be set before Init, because Init builds the movie and its
  // constructor writes to the script. The descriptor carries the same name the factory is
  // registered under. The 5 and 6 come back as value and user in the reports.
  void SetUp() override {
    g_script = &m_script;
    g_reports.clear();
    flash::RegisterMovie("scripted", [](flash::MovieSite& site) { return std::make_unique<ScriptedMovie>(site); });
    ASSERT_TRUE(m_reader.Init(&OnReport, 5, 6, Wide(MoviePath(flash::MovieDescriptor("scripted"))).c_str()));
  }
  void TearDown() override { m_reader.Uninit(); }
  // The movie reports a status; it reaches the reader on this thread's pump.
  void Reported(int status) {
    m_script.site->Report(u"OnStatusChanged", {flash::Value::Number(status)});
    flash::PumpMessages();
  }
  // Brings the reader to a status the way a real movie would, by a report. Both records are
  // cleared afterwards because a report leaves traces of its own: status 5, for instance, makes
  // the reader send two Volume calls, which would spoil a count of what the test itself caused.
  void ForceStatus(int status) { Reported(status); m_script.calls.clear(); g_reports.clear(); }
  Script m_script;
  CFlvReader m_reader;
};

// Each row forces a status, makes one call and checks the result and the XML sent. All rows share
// one reader, so their order counts: the SetMute(true) row expects the volume 40 that the
// SetVolume(40) row left. Start divides its position by ten million, so 25000000 goes out as 2.5,
// and -1 goes out as 0.
TEST_F(ReaderTest, CallsFollowTheStatusTable) {
  struct Case {
    int status;
    std::function<int(CFlvReader&)> call;
    std::u16string sent;  // empty: nothing sent
    // Where something is sent, this is the movie's scripted answer of 1. Where nothing is sent,
    // the reader decides alone: Pause in status 12 gives 1, Start in status 4 gives 0.
    int result;
  };
  const std::vector<Case> cases = {
      {1, [](CFlvReader& r) { return r.Open(u"a.flv", 0); }, u"", 1},
      {3, [](CFlvReader& r) { return r.Open(u"a.flv", 0); }, u"", 1},
      {11, [](CFlvReader& r) { return r.Start(-1); }, u"<invoke name='Start' returntype='xml'><arguments><number>0</number></arguments></invoke>", 1},
      {11, [](CFlvReader& r) { return r.Start(25000000); }, u"<invoke name='Start' returntype='xml'><arguments><number>2.5</number></arguments></invoke>", 1},
      {4, [](CFlvReader& r) { return r.Start(0); }, u"", 0},
      {11, [](CFlvReader& r) { return r.SetVolume(150); }, u"", 0},
      {11, [](CFlvReader& r) { return r.SetVolume(-5); }, u"", 0},
      {11, [](CFlvReader& r) { return r.SetVolume(40); }, u"<invoke name='Volume' returntype='xml'><arguments><number>40</number><number>0</number></arguments></invoke>", 1},
      {11, [](CFlvReader& r) { return r.SetMute(true); }, u"<invoke name='Volume' returntype='xml'><arguments><number>40</number><true/></arguments></invoke>", 1},
      {3, [](CFlvReader& r) { return r.SetMute(true); }, u"", 0},
      {17, [](CFlvReader& r) { return r.Close(); }, u"", 0},  // 17 is stored as 0
      {12, [](CFlvReader& r) { return r.Pause(); }, u"", 1},
      {12, [](CFlvReader& r) { return r.Resume(); }, u"<invoke name='Resume' returntype='xml'></invoke>", 1},
      {11, [](CFlvReader& r) { return r.Pause(); }, u"<invoke name='Pause' returntype='xml'></invoke>", 1},
      {15, [](CFlvReader& r) { return r.Stop(); }, u"", 1},
      {13, [](CFlvReader& r) { return r.Stop(); }, u"<invoke name='Stop' returntype='xml'></invoke>", 1},
      {6, [](CFlvReader& r) { return r.Stop(); }, u"", 0},
      {16, [](CFlvReader& r) { return r.Close(); }, u"", 0},
      {5, [](CFlvReader& r) { return r.Close(); }, u"<invoke name='Close' returntype='xml'></invoke>", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ForceStatus(c.status);
    EXPECT_EQ(c.call(m_reader), c.result) << "case " << i;
    if (c.sent.empty()) {
      EXPECT_TRUE(m_script.calls.empty()) << "case " << i;
    } else {
      // An ASSERT, because the next line reads calls[0].
      ASSERT_EQ(m_script.calls.size(), 1u) << "case " << i;
      EXPECT_EQ(m_script.calls[0], c.sent) << "case " << i;
    }
  }
  // Storing and sending are separate: 150 is kept although the table shows that it is not sent,
  // while -5 is dropped. The volume therefore ends at 150 and not at the 40 left by the table.
  ForceStatus(11);
  m_reader.SetVolume(150);
  EXPECT_EQ(m_reader.GetVolume(), 150);
  m_reader.SetVolume(-5);
  EXPECT_EQ(m_reader.GetVolume(), 150);
}

TEST_F(ReaderTest, ReportsAndAnswersConvertToInt) {
  Reported(17);
  EXPECT_EQ(m_reader.GetStatus(), 0);
  ASSERT_EQ(g_reports.size(), 1u);
  // The callback gets the number as the movie reported it, though the reader has stored 0. The
  // value and user are the 5 and 6 given to Init.
  EXPECT_EQ(g_reports[0].status, 17);
  EXPECT_EQ(g_reports[0].value, 5);
  EXPECT_EQ(g_reports[0].user, 6);
  // "opened" hands the reader's sound settings to the movie: boolean mute first.
  m_reader.SetMute(true);
  // The reader remembers both settings. Whatever the setters sent is cleared next, so the two
  // calls counted below come from the status 5 report alone.
  m_reader.SetVolume(70);
  m_script.calls.clear();
  Reported(5);
  ASSERT_EQ(m_script.calls.size(), 2u);
  EXPECT_EQ(m_script.calls[0], u"<invoke name='Volume' returntype='xml'><arguments><number>70</number><true/></arguments></invoke>");
  EXPECT_EQ(m_script.calls[1], u"<invoke name='Volume' returntype='xml'><arguments><number>70</number><number>1</number></arguments></invoke>");
  // Numbers are cut toward zero, so -7.9 gives -7, and a text holding a number is read the same
  // way, so 12.7 gives 12. What has no number in it, broken XML included, gives 0 and not an
  // error.
  const std::pair<std::u16string, int> answers[] = {
      {u"<number>-7.9</number>", -7}, {u"<string>12.7</string>", 12}, {u"<true/>", 1},
      {u"<false/>", 0}, {u"<string>abc</string>", 0}, {u"<null/>", 0}, {u"garbage", 0}};
  for (auto& [xml, expected] : answers) {
    // Status 11 lets Pause reach the movie, so the result is the converted answer and not one the
    // reader gives by itself.
    ForceStatus(11);
    m_script.answer = xml;
    EXPECT_EQ(m_reader.Pause(), expected) << std::string(xml.begin(), xml.end());
  }
}

TEST_F(ReaderTest, OpenKeepsThePathAndEscapesIt) {
  // Holds all five characters that XML reserves. The test parses the call back instead of
  // comparing text, so it checks that the path survives and not how it was escaped.
  const std::u16string path = u"/tmp/a<b>&'c\".flv";
  EXPECT_EQ(m_reader.Open(path.c_str(), 0), 1);
  ASSERT_EQ(m_script.calls.size(), 1u);
  std::u16string name;
  std::vector<flash::Value> args;
  ASSERT_TRUE(flash::ParseInvoke(m_script.calls[0], name, args));
  EXPECT_EQ(name, u"Open");
  ASSERT_EQ(args.size(), 2u);  // no argument smuggled in
  EXPECT_EQ(args[0].text, path);
  // The movie has reported nothing here, so this report comes from Open itself. In status 1
  // another Open would send nothing, as the status table shows, which is why the test forces
  // status 0 next.
  EXPECT_EQ(g_reports.at(0).status, 1);
  // A null path re-opens the stored one once the status allows it.
  ForceStatus(0);
  EXPECT_EQ(m_reader.Open(nullptr, 0), 1);
  ASSERT_TRUE(flash::ParseInvoke(m_script.calls.back(), name, args));
  EXPECT_EQ(args.at(0).text, path);
  // Without any path, or after Uninit: 0.
  CFlvReader fresh;
  // A path alone is not enough: this reader never had Init, so it has no movie to call.
  EXPECT_EQ(fresh.Open(u"x.flv", 0), 0);
  // TearDown calls Uninit again after this, so a second call must do no harm. The path stored
  // earlier does not make the next Open work either.
  m_reader.Uninit();
  EXPECT_EQ(m_reader.Open(nullptr, 0), 0);
}

TEST_F(ReaderTest, FramesNeedTheVideoSize) {
  ForceStatus(11);
  m_script.answer = u"<number>0</number>";
  // Set so that the null frame below can only be due to the unknown size and not to a picture that
  // has not changed.
  m_script.changed = true;
  EXPECT_EQ(m_reader.ReadFrame(true, 0), nullptr);  // the movie does not know the size yet
  // A size with a zero side is stored but leaves the player's size.
  m_script.site->Report(u"OnVideoSize", {flash::Value::Number(640), flash::Value::Number(0)});
  flash::PumpMessages();
  EXPECT_EQ(m_reader.GetVideoSize(), std::make_pair(640, 0));
  // 320 is the width from before any report; the 640 by 0 report has not replaced it.
  EXPECT_EQ(m_reader.GetBitmapInfo()->biWidth, 320);
  m_script.site->Report(u"OnVideoSize", {flash::Value::Number(64), flash::Value::Number(48)});
  flash::PumpMessages();
  const BITMAPINFOHEADER* header = m_reader.GetBitmapInfo();
  EXPECT_EQ(header->biWidth, 64);
  EXPECT_EQ(header->biHeight, 48);
  // 64 * 48 pixels of four bytes make 12288 bytes, with no padding between rows.
  EXPECT_EQ(header->biSizeImage, 64u * 48 * 4);
  EXPECT_EQ(header->biBitCount, 32);
  const auto* pixels = static_cast<const uint8_t*>(m_reader.ReadFrame(true, 0));
  ASSERT_NE(pixels, nullptr);
  // Byte 12284 is the first byte of the last pixel, so the movie was asked to draw the full 64 by
  // 48.
  EXPECT_EQ(pixels[(64 * 48 - 1) * 4], 7);
  EXPECT_EQ(m_reader.ReadFrame(true, 0), nullptr);  // unchanged since the last draw
}

TEST_F(ReaderTest, MessageBoxLinesAreCut) {
  std::string line;
  CFlvReader::SetDebugOutput([&](const std::string& text) { line = text; });
  // Title, separator and text would make 2 + 3 + 400 = 405 characters, which are cut to 260. The
  // two reports after this one must not reach the output, since either would overwrite the line
  // checked below.
  m_script.site->Report(u"OnMessageBox", {flash::Value::String(u"T<"), flash::Value::String(std::u16string(400, u'x'))});
  m_script.site->Report(u"OnMessageBox", {flash::Value::String(u"only one")});  // too few: ignored
  m_script.site->Report(u"Unknown", {});
  flash::PumpMessages();
  // The output function is shared by all readers and refers to the local line, so it must be
  // removed before this test returns.
  CFlvReader::SetDebugOutput(nullptr);
  EXPECT_EQ(line.size(), 260u);
  EXPECT_EQ(line.substr(0, 6), "T< : x");
}

TEST(FlashXml, EscapingRoundTrip) {
  // Several texts already look like markup or escapes. "&#60;" must come back as those five
  // characters and not as "<", which works only if every ampersand is itself escaped.
  const std::u16string texts[] = {u"", u"plain", u"<string>x</string>", u"a&b&amp;c", u"'\"<>&", u"&#60;", u"中文 path"};
  for (const auto& text : texts) {
    std::u16string xml = flash::EncodeInvoke(u"Open", {flash::Value::String(text), flash::Value::Number(0)});
    std::u16string name;
    std::vector<flash::Value> args;
    ASSERT_TRUE(flash::ParseInvoke(xml, name, args));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0].text, text);
    EXPECT_EQ(args[1].number, 0);
  }
  // Decimal 60 is "<" and hexadecimal 3e is ">". An entity with an unknown name stays in the text
  // as written.
  EXPECT_EQ(flash::UnescapeXml(u"&#60;&#x3e;&bogus;"), u"<>&bogus;");
}

TEST(FlashHost, RefusesOldPlayersAndBadMovies) {
  flash::SetMajorVersion(9);
  CFlvReader reader;
  std::string good = MoviePath(flash::MovieDescriptor("rtmp-player"));
  // The same reader succeeds two lines further on, so a refused Init must leave it usable. Version
  // 9 is refused and 10 is the lowest version tried that is accepted.
  EXPECT_FALSE(reader.Init(nullptr, 0, 0, Wide(good).c_str()));
  flash::SetMajorVersion(10);
  EXPECT_TRUE(reader.Init(nullptr, 0, 0, Wide(good).c_str()));
  reader.Uninit();
  // An empty file, four bytes in the style of a real movie's header, and a well-formed descriptor
  // whose movie nobody registered.
  for (const char* text : {"", "FWS\x09", "castdesk-flash-movie 1\nmovie=nothing\n"}) {
    EXPECT_FALSE(reader.Init(nullptr, 0, 0, Wide(MoviePath(text)).c_str())) << text;
    // The reader had a working movie just before, so a zero size also shows that no old picture
    // format is left behind.
    EXPECT_EQ(reader.GetBitmapInfo()->biSize, 0u);
  }
  EXPECT_FALSE(reader.Init(nullptr, 0, 0, u"/nonexistent/RtmpPlayer.swf"));
  // A FIFO nobody writes to and a device are no descriptor, at once; so is
  // one past its few KiB.
  const std::string fifo = MoviePath("") + ".fifo";
  // mkfifo fails if the name already exists, for example after an interrupted run with the same
  // process id.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Starts with a valid descriptor followed by blank lines, so only its length can be the reason
  // for the refusal.
  const std::string big = MoviePath(flash::MovieDescriptor("rtmp-player") + std::string(8192, '\n'));
  for (const std::string& path : {fifo, std::string("/dev/zero"), big}) {
    // A plain open of a FIFO waits for a writer and /dev/zero never ends, so the time is checked
    // as well as the result.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.Init(nullptr, 0, 0, Wide(path).c_str())) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  unlink(fifo.c_str());
  // The probe looks beside the program, where the build puts the descriptor.
  EXPECT_TRUE(FlashPlayerAvailable());
  flash::SetMajorVersion(9);
  EXPECT_FALSE(FlashPlayerAvailable());
  // The version holds for the whole process, so the 9 set above must not be left behind.
  flash::SetMajorVersion(32);
  EXPECT_EQ(flash::PumpMessages(), 0);  // the probe leaves no queue behind
}

}  // namespace
