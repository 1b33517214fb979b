// Plain routines of the dubbing tool: value lists, catalogue, recent list,
// conversion parameters, texts and placement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <QDir>
#include <QFile>
#include <QTextStream>

#include "dubbing/controls/transpanel.h"
#include "dubbing/format_catalogue.h"
#include "dubbing/shared.h"
#include "platform/inifile/inifile.h"

using namespace tessaro;

namespace {

QString TempDir() {
  QString d = QDir::tempPath() + "/dub_logic_" + QString::number(getpid());
  QDir().mkpath(d);
  return d + "/";
}

void Write(const QString& path, const QString& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toUtf8());
}

TEST(ValueList, ParseAndFill) {
  EXPECT_EQ(ParseValueList("{x,25,15,25,30}"), QStringList({"25", "15", "25", "30"}));
  EXPECT_EQ(ParseValueList(" { \"a\" , b } "), QStringList({"b"}));
  EXPECT_EQ(ParseValueList("nocomma"), QStringList({"nocomma"}));
  struct Case {
    const char* raw;
    QStringList items;
    int selected;
    bool found;
  } cases[] = {
      {"{x,25,15,25,30}", {"15", "25", "30"}, 1, true},
      {"{x,0,800,1000}", {"1000"}, 0, false},  // 800 is the default, 1000 the only entry
      {"{x,aac}", {"aac"}, 0, true},
      {"{x,a,b,A}", {"b", "A"}, 1, true},  // the default matches ignoring case
      {"{x,32,16,32,32}", {"16", "32", "32"}, 2, true},  // the last equal entry wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ParamFill f = FillParam(c.raw);
    EXPECT_TRUE(f.touched);
    EXPECT_EQ(f.items, c.items);
    EXPECT_EQ(f.selected, c.selected);
    EXPECT_EQ(f.found, c.found);
  }
  EXPECT_FALSE(FillParam("1.1.1").touched);
}

TEST(Catalogue, DefaultKeys) {
  EXPECT_EQ(DefaultFormatKey("AVI", "XviD"), "avi-xvid");
  EXPECT_EQ(DefaultFormatKey("avi", "h264"), "avi");
  EXPECT_EQ(DefaultFormatKey("MPG", "mpeg2video"), "mpeg2video");
  EXPECT_EQ(DefaultFormatKey("flv", "flv1"), "flv");
}

TEST(Catalogue, TypesTilesAndDefaults) {
  const QString dir = TempDir();
  const QString cat = dir + "cat.ini";
  Write(cat,
        "[Type]\nCount=3\nItem0=Recent\nItem1=V\nItem2=Other\n[Recent]\nName=R\n"
        "[V]\nName=Video\nCount=4\nItem1=A;a.ini;a.png\nItem2=RMVB;r.ini;r.png\nItem3=bad;only\nItem4=B;b.ini;b.png\n"
        "[Other]\nName=Other\nCount=1\nItem1=C;c.ini;c.png\n"
        "[Default]\navi=V;4\nflv=V;x\nmkv=Missing;1\n");
  auto types = LoadFormatTypes(cat);
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[1].name, "Video");
  std::vector<TFormatListInfo> tiles;
  std::vector<int> cells;
  ASSERT_TRUE(LoadTypeItems(cat, "V", "/host/", tiles, &cells));
  ASSERT_EQ(tiles.size(), 2u);  // no RMVB tile, the short line skipped
  EXPECT_EQ(tiles[1].name, "B");
  EXPECT_EQ(tiles[1].id, 1);
  EXPECT_EQ(tiles[1].file, "/host/b.ini");
  EXPECT_EQ(cells, std::vector<int>({0, 2}));  // B: its own position minus the RMVB one
  EXPECT_FALSE(LoadTypeItems(dir + "none.ini", "V", "/", tiles));

  QStringList captions = {"R", "video", "Other"};
  TSelectFormatParam p;
  EXPECT_TRUE(FindDefaultFormat(cat, "/h/", captions, "AVI", "", p));
  EXPECT_EQ(p.format.index, 1);
  EXPECT_EQ(p.format.format.id, 3);
  EXPECT_EQ(p.format.format.name, "B");
  EXPECT_EQ(p.format.format.file, "/h/b.ini");
  TSelectFormatParam q;
  EXPECT_TRUE(FindDefaultFormat(cat, "/h/", captions, "flv", "", q));
  EXPECT_EQ(q.format.format.id, 0);  // not a number: item 1
  TSelectFormatParam r;
  EXPECT_FALSE(FindDefaultFormat(cat, "/h/", captions, "mkv", "", r));  // no such type: the avi entry
  EXPECT_EQ(r.format.format.name, "B");
  EXPECT_FALSE(FindDefaultFormat(cat, "/h/", captions, "wmv", "", r));  // no key
  // Without an avi entry the fallback runs once and gives up.
  Write(cat, "[Default]\nflv=V;1\n");
  TSelectFormatParam s;
  EXPECT_FALSE(FindDefaultFormat(cat, "/h/", captions, "wmv", "", s));
  EXPECT_EQ(s.format.index, -1);
}

TEST(Catalogue, RecentListKeepsNineNewestFirst) {
  const QString path = TempDir() + "recent.cfg";
  QFile::remove(path);
  Write(path, "[Other]\nkeep=1\n");
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(AddRecentFormat(path, {0, QString("F%1").arg(i), "/i.png", QString("/f%1.ini").arg(i)}));
  ini::IniFile f(path.toStdString());
  EXPECT_EQ(f.ReadString("Recent", "Item0", ""), "F9;/f9.ini;/i.png");
  EXPECT_EQ(f.ReadString("Recent", "Item8", ""), "F1;/f1.ini;/i.png");  // F0 dropped
  EXPECT_FALSE(f.HasKey("Recent", "Item9"));
  ASSERT_TRUE(AddRecentFormat(path, {0, "f5", "/I.PNG", "/F5.ini"}));  // already there, case aside
  ini::IniFile g(path.toStdString());
  EXPECT_EQ(g.ReadString("Recent", "Item0", ""), "F5;/f5.ini;/i.png");
  EXPECT_EQ(g.ReadString("Recent", "Item1", ""), "F9;/f9.ini;/i.png");
  EXPECT_EQ(g.ReadString("Other", "keep", ""), "1");
  std::vector<TFormatListInfo> tiles;
  ASSERT_TRUE(LoadRecentItems(path, tiles));
  EXPECT_EQ(tiles.size(), 9u);
  EXPECT_EQ(tiles[0].file, "/f5.ini");
}

// What is not a file of its own at the recent list's or the catalogue's path
// (a FIFO, links to a device, a FIFO or another list) reads as no file at
// once; adding a format puts a file in its place holding only that entry.
TEST(Catalogue, NotAFileReadsAsNoneAtOnce) {
  const QString path = TempDir() + "recent-odd.cfg", other = TempDir() + "recent-other.cfg",
                fifo = TempDir() + "recent-fifo";
  QFile::remove(other);
  QFile::remove(fifo);
  Write(other, "[Recent]\nItem0=Mine;/mine.ini;/m.png\n");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& target : {QString(), QStringLiteral("/dev/zero"), fifo, other}) {
    SCOPED_TRACE(target.toStdString());
    QFile::remove(path);
    if (target.isEmpty())
      ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
      ASSERT_TRUE(QFile::link(target, path));
    const auto start = std::chrono::steady_clock::now();
    std::vector<TFormatListInfo> tiles;
    EXPECT_FALSE(LoadRecentItems(path, tiles));
    TSelectFormatParam param;
    EXPECT_FALSE(FindDefaultFormat(path, "/h/", {"V"}, "mp4", "", param));
    ASSERT_TRUE(AddRecentFormat(path, {0, "F", "/i.png", "/f.ini"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(LoadRecentItems(path, tiles));
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].file, "/f.ini");
  }
  std::vector<TFormatListInfo> kept;
  ASSERT_TRUE(LoadRecentItems(other, kept));
  EXPECT_EQ(kept.size(), 1u);
  QFile::remove(path);
  QFile::remove(other);
  QFile::remove(fifo);
}

TEST(OutputSettings, QualityAndRate) {
  AutoText = "Auto";
  AutoTextUpper = "AUTO";
  const QStringList rates = {"500", "1000", "2000", "Auto"};
  EXPECT_EQ(QualityToRateIndex(0, rates), 2);
  EXPECT_EQ(QualityToRateIndex(1, rates), 1);
  EXPECT_EQ(QualityToRateIndex(2, rates), 0);
  EXPECT_EQ(QualityToRateIndex(0, {}), -1);
  EXPECT_EQ(QualityToRateIndex(0, {"Auto"}), 0);
  EXPECT_EQ(RateToQualityIndex(rates, 3), 0);  // Auto selected: high
  EXPECT_EQ(RateToQualityIndex(rates, 2), 0);
  EXPECT_EQ(RateToQualityIndex(rates, 1), 1);
  EXPECT_EQ(RateToQualityIndex(rates, 0), 2);
  EXPECT_EQ(RateToQualityIndex({}, 0), 0);
}

TSelectFormatParam BaseParam() {
  TSelectFormatParam p;
  p.typeId = "$1";
  p.videoCodec = " H264 ";
  p.pictureSize = "720x576";
  p.videoBitrate = "1000000";
  p.frameRate = "29.97";
  p.aspectRatio = "16:9";
  p.audioCodec = "mpeg4aac_qt";
  p.sampleRate = "44100";
  p.audioBitrate = "128";
  p.channels = "2";
  p.volume = 12;
  return p;
}

TEST(OutputSettings, BuildConvertParams) {
  AutoTextUpper = "AUTO";
  ConvertParams c;
  ASSERT_TRUE(BuildConvertParams(BaseParam(), c));
  EXPECT_EQ(c.formatId, 1);
  EXPECT_STREQ(c.video.codec, "h264");
  EXPECT_EQ(c.video.width, 720);
  EXPECT_EQ(c.video.height, 576);
  EXPECT_EQ(c.video.frameRate, 30.0);
  EXPECT_DOUBLE_EQ(c.video.aspectRatio, 16.0 / 9.0);
  EXPECT_STREQ(c.audio.codec, "mpeg4aac");
  EXPECT_EQ(c.audio.bitrate, 128000);
  EXPECT_EQ(c.audio.sampleRate, 44100);
  EXPECT_EQ(c.audio.channels, 2);
  EXPECT_EQ(c.volume, 120);

  struct Case {
    const char* what;
    void (*change)(TSelectFormatParam&);
    bool ok;
  } cases[] = {
      {"auto size", [](TSelectFormatParam& p) { p.pictureSize = "auto"; }, true},
      {"size without x", [](TSelectFormatParam& p) { p.pictureSize = "720"; }, false},
      {"empty bitrate", [](TSelectFormatParam& p) { p.videoBitrate = ""; }, false},
      {"bitrate out of range", [](TSelectFormatParam& p) { p.videoBitrate = "1e12"; }, false},
      {"empty type", [](TSelectFormatParam& p) { p.typeId = "$"; }, false},
      {"type not hex", [](TSelectFormatParam& p) { p.typeId = "$zz"; }, false},
      {"type out of range", [](TSelectFormatParam& p) { p.typeId = "$FFFFFFFFFF"; }, false},
      {"codec of 64 bytes", [](TSelectFormatParam& p) { p.videoCodec = QString(64, 'a'); }, false},
      {"codec of 63 bytes", [](TSelectFormatParam& p) { p.audioCodec = QString(63, 'a'); }, true},
      {"channels not a digit", [](TSelectFormatParam& p) { p.channels = "x"; }, false},
      {"audio off ignores audio texts", [](TSelectFormatParam& p) { p.audioOff = 1, p.channels = ""; }, true},
      {"video off ignores video texts", [](TSelectFormatParam& p) { p.videoOff = 1, p.pictureSize = "bad"; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TSelectFormatParam p = BaseParam();
    k.change(p);
    EXPECT_EQ(BuildConvertParams(p, c), k.ok);
  }
  TSelectFormatParam p = BaseParam();
  p.pictureSize = "Auto";
  p.frameRate = "2.5";  // ties to even
  ASSERT_TRUE(BuildConvertParams(p, c));
  EXPECT_EQ(c.video.width, 0);
  EXPECT_EQ(c.video.height, 0);
  EXPECT_EQ(c.video.frameRate, 2.0);
  EXPECT_EQ(GetChannelMode(1), 0);
  EXPECT_EQ(GetChannelMode(2), 1);
  EXPECT_EQ(GetChannelMode(0), 2);
  EXPECT_TRUE(ValidExtName("mp4"));
  EXPECT_FALSE(ValidExtName("mp4/../x"));
  EXPECT_FALSE(ValidExtName("abcdefghi"));
  EXPECT_FALSE(ValidExtName(""));
}

TEST(SharedRoutines, TextsAndNames) {
  EXPECT_EQ(FormatMilliseconds(3723004), "01:02:03.004");
  EXPECT_EQ(FormatMilliseconds(0), "00:00:00.000");
  EXPECT_EQ(FormatMilliseconds(-1), "00:00:00.000");
  EXPECT_EQ(GetUpperExt("/a/b/clip.mp4"), "MP4");
  EXPECT_EQ(GetUpperExt("/a.b/noext"), "");
  EXPECT_EQ(ExtractBaseName("/x/clip.final.avi"), "clip.final");
  EXPECT_TRUE(IsAudioExt("m4a"));
  EXPECT_FALSE(IsAudioExt("MP4"));
  // The language file beside the program (the data files are copied there).
  EXPECT_EQ(ReadLangText("frmGuideFormat", "btnOK").toStdString(), "确定");
  EXPECT_EQ(ReadLangText("frmGuideFormat", "NoSuchKey"), "1.1");
  EXPECT_EQ(ReadLangText("NoSuchSection", "btnOK"), "1.1");
  std::string ansi;
  EXPECT_TRUE(ToAnsiPath(QString::fromUtf8("/tmp/配音.mp4"), ansi));
  EXPECT_EQ(ansi, "/tmp/配音.mp4");
}

TEST(SharedRoutines, CenterOnScreen) {
  int l, t;
  CenterRect(100, 100, 800, 600, 400, 300, 1920, 1080, l, t);
  EXPECT_EQ(l, 300);
  EXPECT_EQ(t, 250);
  CenterRect(100, 100, 800, 600, 3000, 2000, 1920, 1080, l, t);  // larger than the screen
  EXPECT_EQ(l, 0);
  EXPECT_EQ(t, 0);
  CenterRect(1800, 1000, 400, 300, 400, 300, 1920, 1080, l, t);
  EXPECT_EQ(l, 1520);
  EXPECT_EQ(t, 780);
  CenterRect(100, 100, 3, 3, 10, 10, 1920, 1080, l, t);  // rounds towards zero
  EXPECT_EQ(l, 97);
}

TEST(TransPanel, TilePositions) {
  EXPECT_EQ(TCustomTransPanel::TilePositions(100, 250), std::vector<int>({0, 100, 200, 300}));
  EXPECT_TRUE(TCustomTransPanel::TilePositions(0, 250).empty());  // a picture without width
}

}  // namespace

// The conversion's end steps: the output written through a temporary file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "dubbing/conversion.h"
#include "dubbing/support/media_tools.h"

namespace {

ConversionJob JobFor(const std::string& video, const std::string& output) {
  ConversionJob job;
  job.videoFile = QString::fromStdString(video);
  job.output = QString::fromStdString(output);
  job.targetExt = "mp4";
  job.keepFormat = true;
  return job;
}

TEST(Conversion, DoneReplacesTheOutputInOneRename) {
  std::string dir = mediatest::MakeTempFolder("conv");
  std::string video = dir + "/v.mp4", out = dir + "/out.mp4";
  ASSERT_TRUE(mediatest::MakeVideo(video, 2, 440));
  std::ofstream(out) << "old";
  ConvertState state;
  bool started = false;
  ConversionJob job = JobFor(video, out);
  job.music.push_back({QString::fromStdString(dir + "/removed.wav"), 0, 1000, 100});  // left out
  EXPECT_EQ(RunConversion(job, state, [](void* s) { *static_cast<bool*>(s) = true; }, &started),
            kConvertDone);
  EXPECT_TRUE(started);
  EXPECT_FALSE(state.IsRunning());
  EXPECT_EQ(mediatest::Probe(out, "stream=codec_name", "v:0"), "h264");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);  // no temporary file left
  // A failure leaves an existing output as it was.
  ConversionJob bad = JobFor(dir + "/missing.mp4", out);
  auto size = std::filesystem::file_size(out);
  EXPECT_EQ(RunConversion(bad, state, nullptr, nullptr), kConvertFailed);
  EXPECT_EQ(std::filesystem::file_size(out), size);
  // Cancelled before the engine started: done, nothing written.
  ConvertState cancelled;
  cancelled.cancelled = true;
  EXPECT_EQ(RunConversion(JobFor(video, dir + "/c.mp4"), cancelled, nullptr, nullptr), kConvertDone);
  EXPECT_FALSE(std::filesystem::exists(dir + "/c.mp4"));
  std::filesystem::remove_all(dir);
}

// A converted video of the given picture settings (MP4 by the engine).
ConversionJob Mp4Job(const std::string& video, const std::string& output, const QString& size, int autoPad,
                     bool sizeChosen) {
  ConversionJob job = JobFor(video, output);
  job.keepFormat = false;
  job.param.typeId = "$1";
  job.param.videoCodec = "h264";
  job.param.pictureSize = size;
  job.param.videoBitrate = "Auto";
  job.param.frameRate = "Auto";
  job.param.aspectRatio = "Auto";
  job.param.autoPad = autoPad;
  job.param.sizeChosen = sizeChosen;
  job.param.audioCodec = "aac";
  job.param.sampleRate = "44100";
  job.param.audioBitrate = "128";
  job.param.channels = "2";
  return job;
}

TEST(Conversion, FitPictureSize) {
  struct Case {
    int32_t sourceWidth, sourceHeight;
    double aspect;
    int32_t width, height, fittedWidth, fittedHeight;
  } cases[] = {
      {1920, 1080, 0, 640, 480, 640, 360},       // 16:9 into the MP4 format's 640x480
      {640, 480, 0, 640, 480, 640, 480},         // the same aspect: as it is
      {720, 576, 16.0 / 9, 640, 480, 640, 360},  // wide pixels: the display aspect counts
      {1080, 1920, 0, 640, 480, 270, 480},       // upright
      {320, 240, 0, 1280, 720, 960, 720},        // a larger box: the largest that fits
      {640, 362, 0, 320, 240, 320, 182},         // even sizes (181 rounded)
      {0, 0, 0, 640, 480, 640, 480},             // nothing known of the source
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight));
    int32_t w = c.width, h = c.height;
    FitPictureSize(c.sourceWidth, c.sourceHeight, c.aspect, w, h);
    EXPECT_EQ(w, c.fittedWidth);
    EXPECT_EQ(h, c.fittedHeight);
  }
}

// A 16:9 video converted with the MP4 format's 640x480: fitted unless the
// user chose the size; padded to it when auto pad says yes.
TEST(Conversion, PictureKeepsTheSourcesAspect) {
  std::string dir = mediatest::MakeTempFolder("convsize");
  const std::string video = dir + "/wide.mp4";
  ASSERT_TRUE(mediatest::MakeVideo(video, 1, 440, "640x360"));
  AutoTextUpper = "AUTO";
  struct Case {
    const char* what;
    int autoPad;
    bool chosen;
    const char *width, *height, *sampleAspect;
  } cases[] = {
      {"the format's size bounds it", 0, false, "640", "360", "1:1"},
      {"padded to the format's size", 1, false, "640", "480", "1:1"},
      {"the user's size as it is", 0, true, "640", "480", "4:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir + "/out.mp4";
    ConvertState state;
    ASSERT_EQ(RunConversion(Mp4Job(video, out, "640x480", c.autoPad, c.chosen), state, nullptr, nullptr),
              kConvertDone);
    EXPECT_EQ(mediatest::Probe(out, "stream=width", "v:0"), c.width);
    EXPECT_EQ(mediatest::Probe(out, "stream=height", "v:0"), c.height);
    EXPECT_EQ(mediatest::Probe(out, "stream=sample_aspect_ratio", "v:0"), c.sampleAspect);
  }
  std::filesystem::remove_all(dir);
}

// Outputs get the mode any program gives a new file, or keep the mode of
// the file they replace.
TEST(Conversion, OutputModes) {
  std::string dir = mediatest::MakeTempFolder("convmode");
  const std::string video = dir + "/v.mp4";
  ASSERT_TRUE(mediatest::MakeVideo(video, 1, 440));
  const mode_t saved = umask(0);
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    umask(mask);
    const std::string out = dir + "/new" + std::to_string(mask) + ".mp4";
    ConvertState state;
    ASSERT_EQ(RunConversion(JobFor(video, out), state, nullptr, nullptr), kConvertDone);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
  }
  umask(022);
  const std::string existing = dir + "/shared.mp4";
  std::ofstream(existing) << "old";
  ASSERT_EQ(chmod(existing.c_str(), 0640), 0);
  ConvertState state;
  ASSERT_EQ(RunConversion(JobFor(video, existing), state, nullptr, nullptr), kConvertDone);
  struct stat st;
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  umask(saved);
  std::filesystem::remove_all(dir);
}

// The bytes of a file ("" when it cannot be read).
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Disk full. Runs in a mount namespace of its own with a small tmpfs
// (skipped where refused), filled so that the disk is full at the start of
// the conversion, in the middle, or just at the index written last: an
// existing output stays byte for byte; the partial result is kept only when
// it plays, beside an existing output or under the output's name when there
// was none; the result box says which.
TEST(Conversion, DiskFullKeepsTheUsersFile) {
  if (const char* child = std::getenv("TESSARO_DISKFULL_CHILD")) {
    const std::string small = child;
    const std::string video = small + "/../v.mp4";
    AutoTextUpper = "AUTO";
    auto job = [&](const std::string& out, const char* typeId, const char* codec, const char* audio) {
      ConversionJob job = Mp4Job(video, out, "Auto", 0, false);
      job.param.typeId = typeId;
      job.param.videoCodec = codec;
      job.param.audioCodec = audio;
      return job;
    };
    auto files = [&] {
      std::set<std::string> names;
      for (auto& e : std::filesystem::directory_iterator(small))
        if (e.path().filename() != "filler") names.insert(e.path().filename().string());
      return names;
    };
    // The user's own file: bytes that no conversion makes.
    std::string own(100000, '\0');
    for (size_t i = 0; i < own.size(); ++i) own[i] = char((i * 7919u) >> 3);
    // Leaves this many bytes free on the small disk.
    auto leaveFree = [&](uint64_t bytes) {
      struct statvfs fs;
      ASSERT_EQ(statvfs(small.c_str(), &fs), 0);
      const uint64_t available = uint64_t(fs.f_bavail) * fs.f_bsize;
      ASSERT_GE(available, bytes);
      const int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      if (available > bytes) {
        ASSERT_EQ(posix_fallocate(fd, 0, off_t(available - bytes)), 0);
      }
      close(fd);
    };
    enum Moment { kStart, kMiddle, kIndex };
    struct Format {
      const char* ext;
      const char* typeId;
      const char* codec;
      const char* audio;
      uint64_t size = 0;  // of the whole result, measured on a disk with room
    } formats[] = {{"mp4", "$1", "h264", "aac"}, {"avi", "$2", "mpeg4", "mp3"}};
    for (Format& f : formats) {
      const std::string out = small + "/../measure." + f.ext;
      ConvertState state;
      ASSERT_EQ(RunConversion(job(out, f.typeId, f.codec, f.audio), state, nullptr, nullptr), kConvertDone);
      f.size = std::filesystem::file_size(out);
    }
    struct Case {
      const char* what;
      const char* name;
      int format;  // 0 MP4, which writes its index last: a partial one does not play; 1 AVI
      Moment moment;
      bool existed;
      const char* kept;  // file name of the partial result kept, "" when removed
    } cases[] = {
        {"MP4 over a file, full at the start", "a.mp4", 0, kStart, true, ""},
        {"new MP4, full at the start", "a.mp4", 0, kStart, false, ""},
        {"MP4 over a file, full in the middle: the file stays, the partial goes", "a.mp4", 0, kMiddle, true, ""},
        {"new MP4, full in the middle: nothing that does not play", "a.mp4", 0, kMiddle, false, ""},
        {"MP4 over a file, full at the index", "a.mp4", 0, kIndex, true, ""},
        {"new MP4, full at the index", "a.mp4", 0, kIndex, false, ""},
        {"AVI over a file, full in the middle: the part beside it", "b.avi", 1, kMiddle, true, "b-partial.avi"},
        {"new AVI, full in the middle: the part under its name", "c.avi", 1, kMiddle, false, "c.avi"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Format& f = formats[c.format];
      const std::string out = small + "/" + c.name;
      if (c.existed) std::ofstream(out, std::ios::binary) << own;
      // Pages of 4 KiB: at the index, the last page of the result and one
      // more do not fit. The MP4's index is longer than three pages; a cut
      // of less than a page could end in its tags alone, and a result cut
      // there still plays (how long it is depends on the encoder's threads).
      const uint64_t page = 4096;
      leaveFree(c.moment == kStart    ? 0
                : c.moment == kMiddle ? f.size / 2 / page * page
                                      : (f.size - 1) / page * page - page);
      ConvertState state;
      const int32_t result = RunConversion(job(out, f.typeId, f.codec, f.audio), state, nullptr, nullptr);
      EXPECT_EQ(result, kConvertDiskFull);
      EXPECT_EQ(state.outputKept, c.existed);
      std::set<std::string> expected;
      if (c.existed) expected.insert(c.name);
      if (*c.kept) expected.insert(c.kept);
      EXPECT_EQ(files(), expected);
      if (c.existed) {
        EXPECT_TRUE(Bytes(out) == own) << "the user's file changed";
      }
      QString details = c.existed ? ReadLangText("msgMain", "strConvert_OldKept") + " " : QString();
      if (*c.kept) {
        EXPECT_EQ(state.partialFile, QString::fromStdString(small + "/" + c.kept));
        details += ReadLangText("msgMain", "strConvert_PartKept").replace("%s", c.kept);
        // It plays: a second and more of pictures are read from it.
        std::string packets;
        EXPECT_EQ(mediatest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                                  "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", small + "/" + c.kept},
                                 &packets),
                  0);
        EXPECT_GT(std::atoi(packets.c_str()), 25) << packets;
      } else {
        EXPECT_TRUE(state.partialFile.isEmpty());
        details += ReadLangText("msgMain", "strConvert_PartRemoved");
      }
      EXPECT_EQ(ConvertResultText(result, state).toStdString(),
                (ReadLangText("msgMain", "strConvert_NotSpace") + "\n" + details).toStdString());
      std::filesystem::remove(small + "/filler");
      for (const std::string& name : files()) std::filesystem::remove(small + "/" + name);
    }
    return;
  }
  std::string dir = mediatest::MakeTempFolder("convfull");
  // Many frames for an index longer than a page, small pictures for speed.
  ASSERT_TRUE(mediatest::MakeVideo(dir + "/v.mp4", 20, 440, "160x120", "libx264"));
  std::filesystem::create_directories(dir + "/small");
  if (mediatest::Run({"unshare", "-rm", "true"}) != 0) GTEST_SKIP() << "no mount namespace here";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string script = "mount -t tmpfs -o size=8m tmpfs \"$1\" || exit 77; TESSARO_DISKFULL_CHILD=\"$1\" exec \"$2\" "
                       "--gtest_filter=Conversion.DiskFullKeepsTheUsersFile";
  std::string out;
  int rc = mediatest::Run({"unshare", "-rm", "sh", "-c", script, "sh", dir + "/small", self}, &out);
  std::filesystem::remove_all(dir);
  if (rc == 77) GTEST_SKIP() << "tmpfs mount refused";
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace

namespace {

void Backdate(const std::string& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Hidden partials that a killed run left go at the next conversion into the
// folder; one that a run still holds, a fresh one, links and other names stay.
TEST(Conversion, StalePartialsGo) {
  if (const char* child = std::getenv("TESSARO_KILLED_CHILD")) {
    const std::string folder = child;
    ConvertState state;
    RunConversion(Mp4Job(folder + "/../long.mp4", folder + "/out.mp4", "Auto", 0, false), state, nullptr, nullptr);
    return;
  }
  AutoTextUpper = "AUTO";
  const std::string dir = mediatest::MakeTempFolder("stale"), folder = dir + "/out";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(mediatest::MakeVideo(dir + "/long.mp4", 30, 440, "640x360", "mpeg4"));
  ASSERT_TRUE(mediatest::MakeVideo(dir + "/short.mp4", 1, 440));

  // A run killed in its conversion leaves its partial.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TESSARO_KILLED_CHILD", folder.c_str(), 1);
    execl("/proc/self/exe", "logic", "--gtest_filter=Conversion.StalePartialsGo", nullptr);
    _exit(127);
  }
  std::string partial;
  for (int i = 0; i < 3000 && partial.empty(); ++i) {
    for (auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().rfind(".tessaro-", 0) == 0 && e.file_size() > 0) partial = e.path();
    if (partial.empty()) usleep(10000);
  }
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  ASSERT_FALSE(partial.empty()) << "the killed run wrote nothing";
  // Its ffmpeg ends with it, a moment later.
  for (uintmax_t size = 0, last = 1, i = 0; size != last && i < 30; ++i) {
    last = size;
    usleep(300000);
    size = std::filesystem::file_size(partial);
  }

  auto make = [&](const std::string& name) {
    std::ofstream(folder + "/" + name) << "part";
    return folder + "/" + name;
  };
  const std::string held = make(".tessaro-Held0000.mp4");  // a run of another instance still holds it
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string fresh = make(".tessaro-Fresh000.mp4");  // just made: its run takes its lock now
  const std::string unused = make(".tessaro-Unused00");       // no extension, left by an ended run
  const std::string target = dir + "/target.mp4";
  std::ofstream(target) << "the user's";
  const std::string link = folder + "/.tessaro-Link0000.mp4";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::vector<std::string> others = {make(".tessaro-Other000.mp4.bak"), make("x.tessaro-Other000.mp4"),
                                     make(".tessaro-short.mp4")};
  std::filesystem::create_directories(folder + "/.tessaro-Folder00");
  for (const std::string& path : std::vector<std::string>{partial, held, unused, link, others[0], others[1],
                                                          others[2], folder + "/.tessaro-Folder00"})
    Backdate(path, 120);

  ConvertState state;
  EXPECT_EQ(RunConversion(JobFor(dir + "/short.mp4", folder + "/out.mp4"), state, nullptr, nullptr), kConvertDone);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(unused));
  for (const std::string& path : {held, fresh, folder + "/.tessaro-Folder00", target, folder + "/out.mp4"})
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  for (const std::string& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  close(holder);
  std::filesystem::remove_all(dir);
}

}  // namespace
