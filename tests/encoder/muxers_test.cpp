// The AVI, MP4 and raw writers fed directly: byte layout on small synthetic
// units, and real x264/AAC streams read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/glogger.h"
#include "encoder/avi_container.h"
#include "encoder/avi_walker.h"
#include "encoder/ferrox_object.h"
#include "encoder/libav_log.h"
#include "encoder/flv_container.h"
#include "encoder/flv_walker.h"
#include "encoder/mp4_container.h"
#include "encoder/packets.h"
#include "encoder/raw_container.h"
#include "encoder/stream_fixture.h"
#include "encoder/stream_params.h"
#include "platform/os/lasterror.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// Header entries in either form, each in its own allocation.
struct Headers {
  std::vector<uint8_t> sps, pps, sei;
  explicit Headers(bool annexB)
      : sps(annexB ? AnnexB({kSps}) : Prefixed({kSps})),
        pps(annexB ? AnnexB({kPps}) : Prefixed({kPps})),
        sei(annexB ? AnnexB({kSei}) : Prefixed({kSei})) {}
  VideoCodecConfig Config() const { return CodecConfig(sps, pps, sei); }
};

// Groups of NAL units behind start codes: the four-byte code opens each
// group, the units after it have the long one only when longInside.
std::vector<uint8_t> Grouped(std::initializer_list<std::initializer_list<std::vector<uint8_t>>> groups,
                             bool longInside) {
  std::vector<uint8_t> out;
  for (const auto& group : groups) {
    bool first = true;
    for (const auto& unit : group) {
      const std::vector<uint8_t> coded = AnnexB({unit}, first || longInside);
      out.insert(out.end(), coded.begin(), coded.end());
      first = false;
    }
  }
  return out;
}

AudioStreamParams AudioRecord(uint32_t rate, uint16_t channels, uint8_t asc0, uint8_t asc1) {
  AudioStreamParams a = AacStreamParams(rate, channels, asc0, asc1);
  a.frameSamples = 1024 * channels;
  return a;
}

std::u16string U16Path(const std::string& path) { return std::u16string(path.begin(), path.end()); }

std::string RunOut(const std::vector<std::string>& argv, int* status = nullptr) {
  std::string out;
  int rc = RunProgram(argv, &out);
  if (status) *status = rc;
  return "\n" + out;
}

// A clean decode: ffmpeg exits 0 and prints nothing at level error.
void ExpectCleanDecode(const std::string& path, const std::vector<std::string>& input = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-xerror"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-i", path, "-f", "null", "-"});
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out, true), 0) << path << ": " << out;
  EXPECT_EQ(out, "") << path;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

class MuxerTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return m_folder.File(name); }
  TempFolder m_folder;
};

uint32_t StrhScale(const AviStreamInfo& s) { return Le(&s.strh[20]); }
uint32_t StrhRate(const AviStreamInfo& s) { return Le(&s.strh[24]); }
uint32_t StrhLength(const AviStreamInfo& s) { return Le(&s.strh[32]); }

}  // namespace

// ---- AVI ----------------------------------------------------------------------

TEST(AviRatio, ReducedAsTheHeadersCarryThem) {
  struct Case {
    uint32_t a, b, wantA, wantB;
  } cases[] = {{1000000, 25000000, 1, 25},
               {1000000, 29970000, 100, 2997},
               {1280, 720, 16, 9},
               {1920, 1080, 16, 9},
               {7, 13, 7, 13},
               {1000000, 30000000, 1, 30}};
  for (const Case& c : cases) {
    uint32_t a = c.a, b = c.b;
    CAviContainer::ReduceRatio(&a, &b);
    EXPECT_EQ(a, c.wantA) << c.a << ":" << c.b;
    EXPECT_EQ(b, c.wantB) << c.a << ":" << c.b;
  }
}

// Header values for each frame rate, and the audio stream's own configuration
// in its format (a 22050 Hz stream says 22050 Hz, not AAC Main at 44.1 kHz).
TEST_F(MuxerTest, AviHeadersCarryTheStreamsOwnValues) {
  struct Case {
    float fps;
    uint32_t usPerFrame, scale, rate;
    uint32_t sampleRate;
    uint16_t channels;
    uint8_t asc0, asc1;
  } cases[] = {{25.0f, 40000, 1, 25, 22050, 2, 0x13, 0x90},
               {29.97f, 33366, 100, 2997, 44100, 1, 0x12, 0x08},
               {30.0f, 33333, 1, 30, 48000, 2, 0x11, 0x90}};
  for (const Case& c : cases) {
    const std::string path = Path("h.avi");
    {
      CAviContainer avi;
      ASSERT_TRUE(avi.Open(U16Path(path).c_str(), 0));
      VideoStreamParams v = VideoRecord(1280, 720, c.fps);
      AudioStreamParams a = AudioRecord(c.sampleRate, c.channels, c.asc0, c.asc1);
      ASSERT_TRUE(avi.SetStreams(&v, &a));
      Headers h(true);
      ASSERT_TRUE(avi.SetVideoHeaders(h.Config()));
      std::vector<uint8_t> idr = AnnexB({kIdr});
      ASSERT_TRUE(avi.WritePacket(VideoPacket(idr.data(), uint32_t(idr.size()), 0, 0)));
      std::vector<uint8_t> frame = {0x21, 0x10, 0x33};
      ASSERT_TRUE(avi.WritePacket(AudioPacket(0, frame.data(), uint32_t(frame.size()))));
      ASSERT_TRUE(avi.Close());
    }
    AviFile f = WalkAvi(ReadFileBytes(path));
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.avih.size(), 56u);
    EXPECT_EQ(Le(&f.avih[0]), c.usPerFrame) << c.fps;
    EXPECT_EQ(Le(&f.avih[12]), 0x910u);
    EXPECT_EQ(Le(&f.avih[16]), 1u);  // total frames
    EXPECT_EQ(Le(&f.avih[24]), 2u);  // streams
    EXPECT_EQ(Le(&f.avih[32]), 1280u);
    EXPECT_EQ(Le(&f.avih[36]), 720u);
    ASSERT_EQ(f.streams.size(), 2u);
    const AviStreamInfo& video = f.streams[0];
    EXPECT_EQ(video.Type(), "vids");
    EXPECT_EQ(StrhScale(video), c.scale) << c.fps;
    EXPECT_EQ(StrhRate(video), c.rate) << c.fps;
    EXPECT_EQ(StrhLength(video), 1u);
    ASSERT_EQ(video.vprp.size(), 68u);
    EXPECT_EQ(Le(&video.vprp[20]), 0x00100009u);  // 16:9
    // The bitmap header and the parameter sets as they came (start codes kept).
    const std::vector<uint8_t> extra = [] {
      auto e = AnnexB({kSps});
      auto p = AnnexB({kPps});
      e.insert(e.end(), p.begin(), p.end());
      return e;
    }();
    ASSERT_EQ(video.strf.size(), (40 + extra.size() + 1) & ~size_t(1));
    EXPECT_EQ(Le(&video.strf[0]), 40 + extra.size());
    EXPECT_EQ(std::string(video.strf.begin() + 16, video.strf.begin() + 20), "H264");
    EXPECT_EQ(std::vector<uint8_t>(video.strf.begin() + 40, video.strf.begin() + 40 + long(extra.size())),
              extra);

    const AviStreamInfo& audio = f.streams[1];
    EXPECT_EQ(audio.Type(), "auds");
    EXPECT_EQ(StrhScale(audio), 1024u);
    EXPECT_EQ(StrhRate(audio), c.sampleRate);
    EXPECT_EQ(StrhLength(audio), 1u);
    ASSERT_EQ(audio.strf.size(), 20u);
    EXPECT_EQ(Le(&audio.strf[0], 2), 0x00FFu);
    EXPECT_EQ(Le(&audio.strf[2], 2), c.channels);
    EXPECT_EQ(Le(&audio.strf[4]), c.sampleRate);
    EXPECT_EQ(Le(&audio.strf[16], 2), 2u);
    EXPECT_EQ(audio.strf[18], c.asc0) << c.sampleRate;
    EXPECT_EQ(audio.strf[19], c.asc1) << c.sampleRate;

    EXPECT_EQ(f.topLevel.front(), "LIST hdrl");
    EXPECT_EQ(f.topLevel.back(), "idx1");
    EXPECT_EQ(f.moviFourCC % 16, 8u);  // "movi" LIST begins on a multiple of 16
    ASSERT_EQ(f.chunks.size(), 2u);
    EXPECT_EQ(f.chunks[0].id, "00dc");
    EXPECT_EQ(f.chunks[1].id, "01wb");
    EXPECT_EQ(f.index[0].flags, 0x10u);
  }
}

// AVI keeps a constant rate: frames missing from the decode order become
// empty chunks. Reordered B-frames are not gaps.
TEST_F(MuxerTest, AviFillsMissingDecodeIndicesWithEmptyChunks) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> ptsDts;
    std::vector<uint32_t> chunkSizes;  // 0 = fill
  } cases[] = {
      {"indices 0, 1, 4", {{0, 0}, {1, 1}, {4, 4}}, {1, 1, 0, 0, 1}},
      {"B-frames in decode order", {{0, -1}, {3, 0}, {1, 1}, {2, 2}, {4, 3}}, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const std::string path = Path("fill.avi");
    {
      CAviContainer avi;
      ASSERT_TRUE(avi.Open(U16Path(path).c_str(), 0));
      VideoStreamParams v = VideoRecord();
      ASSERT_TRUE(avi.SetStreams(&v, nullptr));
      Headers h(true);
      ASSERT_TRUE(avi.SetVideoHeaders(h.Config()));
      for (size_t i = 0; i < c.ptsDts.size(); ++i) {
        std::vector<uint8_t> unit = AnnexB({i == 0 ? kIdr : kP});
        ASSERT_TRUE(avi.WritePacket(VideoPacket(unit.data(), uint32_t(unit.size()), c.ptsDts[i].first, c.ptsDts[i].second)))
            << c.what;
      }
      ASSERT_TRUE(avi.Close());
    }
    AviFile f = WalkAvi(ReadFileBytes(path));
    ASSERT_TRUE(f.valid) << c.what << ": " << f.error;
    ASSERT_EQ(f.chunks.size(), c.chunkSizes.size()) << c.what;
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      EXPECT_EQ(f.chunks[i].id, "00dc");
      EXPECT_EQ(f.chunks[i].size != 0, c.chunkSizes[i] != 0) << c.what << " chunk " << i;
    }
    EXPECT_EQ(StrhLength(f.streams[0]), c.chunkSizes.size()) << c.what;
    EXPECT_EQ(Le(&f.avih[16]), c.chunkSizes.size()) << c.what;
    EXPECT_EQ(f.streams.size(), 1u);
  }
}

// Length-prefixed input is written in Annex-B form, the parameter sets in
// front of the first frame; an odd chunk gets a pad byte outside its size.
TEST_F(MuxerTest, AviLengthPrefixedInputAndOddChunks) {
  const std::string path = Path("prefixed.avi");
  {
    CAviContainer avi;
    ASSERT_TRUE(avi.Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord(64, 48, 25.0f, false);
    ASSERT_TRUE(avi.SetStreams(&v, nullptr));
    Headers h(false);
    ASSERT_TRUE(avi.SetVideoHeaders(h.Config()));
    std::vector<uint8_t> idr = Prefixed({kIdr, kP, kP});
    ASSERT_TRUE(avi.WritePacket(VideoPacket(idr.data(), uint32_t(idr.size()), 0, 0)));
    ASSERT_TRUE(avi.Close());
  }
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  AviFile f = WalkAvi(bytes);
  ASSERT_TRUE(f.valid) << f.error;
  // Parameter sets, then the frame: the long start code begins each group.
  const std::vector<uint8_t> want = Grouped({{kSps, kPps, kSei}, {kIdr, kP, kP}}, false);
  ASSERT_EQ(want.size() % 2, 1u);
  ASSERT_EQ(f.chunks.size(), 1u);
  ASSERT_EQ(f.chunks[0].size, want.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(f.chunks[0].offset + 8),
                                 bytes.begin() + long(f.chunks[0].offset + 8 + want.size())),
            want);
  EXPECT_EQ(bytes[f.chunks[0].offset + 8 + want.size()], 0);  // pad
  // The bitmap header: 40 + SPS and PPS entries - 1, followed by them in Annex-B form.
  const AviStreamInfo& video = f.streams[0];
  EXPECT_EQ(Le(&video.strf[0]), 40 + (4 + kSps.size()) + (4 + kPps.size()) - 1);
}

// Audio that comes before the video header waits for it (nothing before
// "RIFF") and then begins the sound stream, none of it lost; without a video
// stream the first audio frame begins the file.
TEST_F(MuxerTest, AviAudioBeforeTheHeaderWaitsForItAndAudioOnlyWorks) {
  const std::vector<uint8_t> frame = {0x21, 0x10, 0x33, 0x44};
  {
    CAviContainer avi;
    const std::string path = Path("early.avi");
    ASSERT_TRUE(avi.Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord();
    AudioStreamParams a = AudioRecord(44100, 2, 0x12, 0x10);
    ASSERT_TRUE(avi.SetStreams(&v, &a));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(avi.WritePacket(AudioPacket(i * 23, frame.data(), uint32_t(frame.size()))));
    EXPECT_EQ(FileSize(path), 0u);
    Headers h(true);
    ASSERT_TRUE(avi.SetVideoHeaders(h.Config()));
    std::vector<uint8_t> idr = AnnexB({kIdr});
    ASSERT_TRUE(avi.WritePacket(VideoPacket(idr.data(), uint32_t(idr.size()), 0, 0)));
    ASSERT_TRUE(avi.WritePacket(AudioPacket(70, frame.data(), uint32_t(frame.size()))));
    ASSERT_TRUE(avi.Close());
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    AviFile f = WalkAvi(bytes);
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_EQ(f.Count("01wb"), 4);
    EXPECT_EQ(StrhLength(f.streams[1]), 4u);
    // The waiting frames come first, ahead of the picture.
    ASSERT_GE(f.chunks.size(), 2u);
    EXPECT_EQ(f.chunks[0].id, "01wb");
  }
  {
    CAviContainer avi;
    const std::string path = Path("audio.avi");
    ASSERT_TRUE(avi.Open(U16Path(path).c_str(), 0));
    AudioStreamParams a = AudioRecord(22050, 1, 0x13, 0x88);
    ASSERT_TRUE(avi.SetStreams(nullptr, &a));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(avi.WritePacket(AudioPacket(i * 46, frame.data(), uint32_t(frame.size()))));
    ASSERT_TRUE(avi.Close());
    AviFile f = WalkAvi(ReadFileBytes(path));
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.streams.size(), 1u);
    EXPECT_EQ(f.streams[0].Type(), "auds");
    EXPECT_EQ(f.Count("00wb"), 3);
    EXPECT_EQ(Le(&f.avih[0]), 0u);
    EXPECT_EQ(Le(&f.avih[16]), 3u);  // total frames: the audio chunks
  }
}

// A write that would take the file past its limit ends it complete and
// closed, fails once with ERROR_FILE_TOO_LARGE, and later writes are dropped.
TEST_F(MuxerTest, AviSizeLimitEndsTheFileValid) {
  H264Stream video = EncodeH264(100);
  AacStream audio = EncodeAac(44100, 2, 4.0);
  ASSERT_EQ(video.frames.size(), 100u);
  ASSERT_GT(audio.frames.size(), 100u);
  const std::string path = Path("limit.avi");
  const uint64_t limit = 60000;
  CAviContainer avi;
  avi.SetSizeLimit(limit);
  ASSERT_TRUE(avi.Open(U16Path(path).c_str(), 0));
  VideoStreamParams v = VideoRecord();
  ASSERT_TRUE(avi.SetStreams(&v, &audio.params));
  ASSERT_TRUE(avi.SetVideoHeaders(video.Headers()));
  int failures = 0, written = 0;
  size_t audioAt = 0;
  for (const AccessUnit& frame : video.frames) {
    bool ok = avi.WritePacket(VideoPacket(frame.bytes.data(), uint32_t(frame.bytes.size()), frame.pts, frame.dts));
    for (int k = 0; k < 2 && audioAt < audio.frames.size(); ++k, ++audioAt) {
      const auto& a = audio.frames[audioAt];
      ok = avi.WritePacket(AudioPacket(0, a.data(), uint32_t(a.size()))) && ok;
    }
    if (!ok) {
      ++failures;
      EXPECT_EQ(GetLastError(), CAviContainer::kErrorFileTooLarge);
    } else if (!avi.EndedAtLimit()) {
      ++written;
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(avi.EndedAtLimit());
  EXPECT_GT(written, 10);
  const uint64_t size = FileSize(path);
  EXPECT_LE(size, limit);
  EXPECT_GT(size, limit - 8000);
  EXPECT_TRUE(avi.Close());
  EXPECT_EQ(FileSize(path), size);
  AviFile f = WalkAvi(ReadFileBytes(path));
  ASSERT_TRUE(f.valid) << f.error;
  EXPECT_EQ(StrhLength(f.streams[0]), uint32_t(f.Count("00dc")));
  EXPECT_EQ(StrhLength(f.streams[1]), uint32_t(f.Count("01wb")));
  ExpectCleanDecode(path);
}

// ---- MP4 ----------------------------------------------------------------------

TEST(Mp4AvcC, FromTheParameterSets) {
  // x264's High-profile SPS (4:2:0, 8 bits) gets the chroma and depth fields.
  const std::vector<uint8_t> high = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
  std::vector<uint8_t> avcC =
      CMp4Container::BuildAvcC(high.data(), uint32_t(high.size()), kPps.data(), uint32_t(kPps.size()));
  std::vector<uint8_t> want = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, uint8_t(high.size())};
  want.insert(want.end(), high.begin(), high.end());
  want.insert(want.end(), {1, 0, uint8_t(kPps.size())});
  want.insert(want.end(), kPps.begin(), kPps.end());
  want.insert(want.end(), {0xFD, 0xF8, 0xF8, 0x00});
  EXPECT_EQ(avcC, want);
  // Baseline has no such fields; an SPS too short to read gives nothing.
  avcC = CMp4Container::BuildAvcC(kSps.data(), uint32_t(kSps.size()), kPps.data(), uint32_t(kPps.size()));
  EXPECT_EQ(avcC.size(), 6 + 2 + kSps.size() + 3 + kPps.size());
  EXPECT_EQ(avcC[1], 0x42);
  EXPECT_TRUE(CMp4Container::BuildAvcC(high.data(), 3, kPps.data(), uint32_t(kPps.size())).empty());
  EXPECT_TRUE(CMp4Container::BuildAvcC(high.data(), 4, kPps.data(), uint32_t(kPps.size())).empty());
}

namespace {

// The 32-bit time scale of the first box of a type ("mvhd", "mdhd") in version 0.
uint32_t BoxTimeScale(const std::vector<uint8_t>& bytes, const char* type, size_t nth = 0) {
  for (size_t i = 4; i + 20 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], type, 4) != 0) continue;
    if (nth-- > 0) continue;
    return Be(&bytes[i + 4 + 4 + 8], 4);
  }
  return 0;
}

struct Packet {
  int stream = -1;
  int64_t pts = 0, dts = 0, duration = 0, size = 0;
  bool key = false;
};

std::vector<Packet> ProbePackets(const std::string& path) {
  int status = 0;
  std::string out = RunOut({"ffprobe", "-v", "error", "-show_entries",
                            "packet=stream_index,pts,dts,duration,size,flags", "-of", "csv=p=0", path},
                           &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<Packet> packets;
  size_t pos = 1;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    if (line.empty()) continue;
    Packet p;
    char flags[8] = {};
    if (sscanf(line.c_str(), "%d,%ld,%ld,%ld,%ld,%7s", &p.stream, &p.pts, &p.dts, &p.duration, &p.size,
               flags) == 6) {
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  return packets;
}

}  // namespace

// Real streams with B-frames: a 90 kHz movie and video track, the audio
// track at its rate, timestamps from counts (audio times that jump back do
// not matter), audio before the tracks kept at the start of its track (a
// busy video encoder must not put the sound early), and a clean decode.
TEST_F(MuxerTest, Mp4TracksTimeScalesAndTimestamps) {
  H264Stream video = EncodeH264(50, 2);
  AacStream audio = EncodeAac(22050, 1, 2.0);
  ASSERT_EQ(video.frames.size(), 50u);
  ASSERT_GT(audio.frames.size(), 40u);
  const std::string path = Path("t.mp4");
  {
    CMp4Container mp4;
    ASSERT_TRUE(mp4.Open(U16Path(path).c_str(), 0));
    EXPECT_FALSE(mp4.Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord();
    ASSERT_TRUE(mp4.SetStreams(&v, &audio.params));
    const auto& early = audio.frames[0];
    EXPECT_TRUE(mp4.WritePacket(AudioPacket(0, early.data(), uint32_t(early.size()))));  // waits
    ASSERT_TRUE(mp4.SetVideoHeaders(video.Headers()));
    size_t audioAt = 1;
    for (const AccessUnit& frame : video.frames) {
      ASSERT_TRUE(mp4.WritePacket(VideoPacket(frame.bytes.data(), uint32_t(frame.bytes.size()), frame.pts, frame.dts)));
      // Audio times that go back and forth.
      for (int k = 0; k < 2 && audioAt < audio.frames.size(); ++k, ++audioAt) {
        const auto& a = audio.frames[audioAt];
        ASSERT_TRUE(mp4.WritePacket(AudioPacket(int64_t(1000 - audioAt * 7 % 50), a.data(), uint32_t(a.size()))));
      }
    }
    ASSERT_TRUE(mp4.Close());
    EXPECT_FALSE(mp4.Close());
  }
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  EXPECT_EQ(BoxTimeScale(bytes, "mvhd"), 90000u);
  EXPECT_EQ(BoxTimeScale(bytes, "mdhd", 0), 90000u);
  EXPECT_EQ(BoxTimeScale(bytes, "mdhd", 1), 22050u);

  std::vector<Packet> packets = ProbePackets(path);
  std::vector<Packet> v, a;
  for (const Packet& p : packets) (p.stream == 0 ? v : a).push_back(p);
  ASSERT_EQ(v.size(), 50u);
  ASSERT_EQ(a.size(), audio.frames.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].dts - v[0].dts, int64_t(i) * 3600) << i;
    EXPECT_EQ(v[i].duration, 3600) << i;
    EXPECT_EQ(v[i].key, video.frames[i].key) << i;
    EXPECT_EQ(v[i].pts - v[i].dts, (video.frames[i].pts - video.frames[i].dts) * 3600) << i;
  }
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].pts, int64_t(i) * 1024) << i;

  std::string s = RunOut({"ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,profile,sample_rate,channels,r_frame_rate", "-of",
                          "default=noprint_wrappers=1", path});
  EXPECT_NE(s.find("codec_name=h264"), std::string::npos) << s;
  EXPECT_NE(s.find("profile=High"), std::string::npos) << s;
  EXPECT_NE(s.find("r_frame_rate=25/1"), std::string::npos) << s;
  EXPECT_NE(s.find("sample_rate=22050"), std::string::npos) << s;
  EXPECT_NE(s.find("channels=1"), std::string::npos) << s;
  ExpectCleanDecode(path);
}

// An encoder that repeats its parameter sets before every IDR picture (as
// the NVIDIA encoders do): each such picture is still a key picture in every
// file, where a player seeks.
TEST_F(MuxerTest, KeyPicturesBehindRepeatedParameterSetsStayKey) {
  H264Stream video = EncodeH264(60);
  ASSERT_EQ(video.frames.size(), 60u);
  std::vector<AccessUnit> units = video.frames;
  size_t keys = 0;
  for (AccessUnit& unit : units) {
    if (!unit.key) continue;
    ++keys;
    std::vector<uint8_t> bytes = video.sps;
    bytes.insert(bytes.end(), video.pps.begin(), video.pps.end());
    bytes.insert(bytes.end(), unit.bytes.begin(), unit.bytes.end());
    unit.bytes = std::move(bytes);
  }
  ASSERT_GE(keys, 3u);
  CFlvContainer flv;
  CMp4Container mp4;
  const struct {
    CBaseContainer* writer;
    const char* name;
  } cases[] = {{&flv, "k.flv"}, {&mp4, "k.mp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    ASSERT_TRUE(c.writer->Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord();
    ASSERT_TRUE(c.writer->SetStreams(&v, nullptr));
    ASSERT_TRUE(c.writer->SetVideoHeaders(video.Headers()));
    for (const AccessUnit& unit : units)
      ASSERT_TRUE(c.writer->WritePacket(VideoPacket(unit.bytes.data(), uint32_t(unit.bytes.size()), unit.pts, unit.dts)));
    ASSERT_TRUE(c.writer->Close());
    const std::vector<Packet> packets = ProbePackets(path);
    ASSERT_EQ(packets.size(), units.size());
    // The demuxer's parser may call other intra pictures key too; every IDR
    // picture must be one.
    for (size_t i = 0; i < packets.size(); ++i) {
      if (units[i].key) {
        EXPECT_TRUE(packets[i].key) << i;
      }
    }
    ExpectCleanDecode(path);
  }
}

// Annex-B access units become one sample of length-prefixed units; frame
// indices with a gap keep their times.
TEST_F(MuxerTest, Mp4SamplesAreLengthPrefixed) {
  H264Stream video = EncodeH264(3);
  // Split the last frame into two slices' worth of units: the P slice twice.
  AccessUnit twoUnits = video.frames[2];
  std::vector<uint8_t> second(twoUnits.bytes.begin(), twoUnits.bytes.end());
  twoUnits.bytes.insert(twoUnits.bytes.end(), second.begin(), second.end());
  const std::string path = Path("units.mp4");
  {
    CMp4Container mp4;
    ASSERT_TRUE(mp4.Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord();
    ASSERT_TRUE(mp4.SetStreams(&v, nullptr));
    ASSERT_TRUE(mp4.SetVideoHeaders(video.Headers()));
    ASSERT_TRUE(mp4.WritePacket(VideoPacket(video.frames[0].bytes.data(), uint32_t(video.frames[0].bytes.size()), 0, 0)));
    ASSERT_TRUE(mp4.WritePacket(VideoPacket(video.frames[1].bytes.data(), uint32_t(video.frames[1].bytes.size()), 1, 1)));
    ASSERT_TRUE(mp4.WritePacket(VideoPacket(twoUnits.bytes.data(), uint32_t(twoUnits.bytes.size()), 5, 5)));
    ASSERT_TRUE(mp4.Close());
  }
  std::vector<Packet> packets = ProbePackets(path);
  ASSERT_EQ(packets.size(), 3u);
  // Each start code became a 4-byte length.
  int64_t units = 0, codeBytes = 0;
  const std::vector<uint8_t>& b = twoUnits.bytes;
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    ++units;
    codeBytes += (i > 0 && b[i - 1] == 0) ? 4 : 3;
  }
  EXPECT_GE(units, 2);
  EXPECT_EQ(packets[2].size, int64_t(b.size()) - codeBytes + 4 * units);
  EXPECT_EQ(packets[1].dts - packets[0].dts, 3600);
  EXPECT_EQ(packets[2].dts - packets[0].dts, 5 * 3600);
}

TEST_F(MuxerTest, Mp4OpenCloseAndDiskFull) {
  CMp4Container mp4;
  EXPECT_FALSE(mp4.Close());
  SetLastError(0);
  EXPECT_FALSE(mp4.Open(u"/proc/none/x.mp4", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  H264Stream video = EncodeH264(2);
  CMp4Container full;
  ASSERT_TRUE(full.Open(u"/dev/full", 0));
  VideoStreamParams v = VideoRecord();
  ASSERT_TRUE(full.SetStreams(&v, nullptr));
  // The header waits for the first picture, which the disk refuses.
  ASSERT_TRUE(full.SetVideoHeaders(video.Headers()));
  SetLastError(0);
  const AccessUnit& first = video.frames[0];
  EXPECT_FALSE(full.WritePacket(VideoPacket(first.bytes.data(), uint32_t(first.bytes.size()), first.pts, first.dts)));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  full.Close();
}

// A recording gets the mode any program gives a new file: 0666 less the umask.
TEST_F(MuxerTest, RecordingsTakeTheUmask) {
  const mode_t saved = umask(0);
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    umask(mask);
    CFlvContainer flv;
    CAviContainer avi;
    CMp4Container mp4;
    CNakedStreamContainer raw(CNakedStreamContainer::Stream::kVideo);
    const std::pair<CBaseContainer*, const char*> outputs[] = {
        {&flv, "m.flv"}, {&avi, "m.avi"}, {&mp4, "m.mp4"}, {&raw, "m.264"}};
    for (const auto& [container, name] : outputs) {
      SCOPED_TRACE(std::string(name) + " umask " + std::to_string(mask));
      const std::string path = Path(name);
      std::remove(path.c_str());
      ASSERT_TRUE(container->Open(U16Path(path).c_str(), 0));
      container->Close();
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
  }
  umask(saved);
}

// ---- raw streams ----------------------------------------------------------------

TEST(RawAdts, HeaderFromTheAudioSpecificConfig) {
  struct Case {
    const char* what;
    AudioStreamParams audio;
    uint32_t frameBytes;
    std::vector<uint8_t> want;
  } cases[] = {
      {"LC 44100 stereo", AudioRecord(44100, 2, 0x12, 0x10), 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
      {"LC 22050 mono",
       AudioRecord(22050, 1, 0x13, 0x88),
       0x1FF8,
       {0xFF, 0xF1, 0x5C, 0x43, 0xFF, 0xFF, 0xFC}},
      {"no config: LC from the record",
       AudioRecord(48000, 2, 0, 0),
       9,
       {0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x1F, 0xFC}},
  };
  for (const Case& c : cases) {
    uint8_t header[7];
    ASSERT_TRUE(CNakedStreamContainer::AdtsHeader(c.audio, c.frameBytes, header)) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(header, header + 7), c.want) << c.what;
  }
  uint8_t header[7];
  EXPECT_FALSE(CNakedStreamContainer::AdtsHeader(AudioRecord(44100, 2, 0x12, 0x10), 0x1FF9, header));
  EXPECT_FALSE(CNakedStreamContainer::AdtsHeader(AudioRecord(12345, 2, 0, 0), 10, header));
}

// Each raw output keeps its own stream; length-prefixed headers and frames
// become Annex-B with the long start code first.
TEST_F(MuxerTest, RawOutputsKeepTheirOwnStream) {
  const std::vector<uint8_t> aacFrame = {0x21, 0x10, 0x33};
  for (bool annexB : {false, true}) {
    const std::string videoPath = Path("v.264"), audioPath = Path("a.aac");
    CNakedStreamContainer video(CNakedStreamContainer::Stream::kVideo);
    CNakedStreamContainer audio(CNakedStreamContainer::Stream::kAudio);
    VideoStreamParams v = VideoRecord(64, 48, 25.0f, annexB);
    AudioStreamParams a = AudioRecord(44100, 2, 0x12, 0x10);
    Headers h(annexB);
    std::vector<uint8_t> frame = annexB ? AnnexB({kIdr, kP}) : Prefixed({kIdr, kP});
    for (CNakedStreamContainer* out : {&video, &audio}) {
      ASSERT_TRUE(out->Open(U16Path(out == &video ? videoPath : audioPath).c_str(), 0));
      ASSERT_TRUE(out->SetStreams(&v, &a));
      EXPECT_TRUE(out->SetVideoHeaders(h.Config()));
      EXPECT_TRUE(out->WritePacket(AudioPacket(0, aacFrame.data(), uint32_t(aacFrame.size()))));
      EXPECT_TRUE(out->WritePacket(VideoPacket(frame.data(), uint32_t(frame.size()), 0, 0)));
      EXPECT_TRUE(out->WritePacket(AudioPacket(23, nullptr, 0)));  // an empty frame adds nothing
      EXPECT_TRUE(out->Close());
    }
    const std::vector<uint8_t> want = Grouped({{kSps, kPps, kSei}, {kIdr, kP}}, annexB);
    EXPECT_EQ(ReadFileBytes(videoPath), want) << "annexB " << annexB;

    std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC};
    adts.insert(adts.end(), aacFrame.begin(), aacFrame.end());
    EXPECT_EQ(ReadFileBytes(audioPath), adts);
  }
}

// Real AAC frames in the raw output read back as ADTS with their rate and
// channels, and decode; a stream that already has ADTS headers is kept.
TEST_F(MuxerTest, RawAacReadsBackAsAdts) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
  } cases[] = {{44100, 2}, {22050, 1}};
  for (const Case& c : cases) {
    AacStream aac = EncodeAac(c.rate, c.channels, 1.0);
    ASSERT_FALSE(aac.frames.empty());
    const std::string path = Path("t.aac");
    CNakedStreamContainer out(CNakedStreamContainer::Stream::kAudio);
    ASSERT_TRUE(out.Open(U16Path(path).c_str(), 0));
    ASSERT_TRUE(out.SetStreams(nullptr, &aac.params));
    for (const auto& f : aac.frames) ASSERT_TRUE(out.WritePacket(AudioPacket(0, f.data(), uint32_t(f.size()))));
    ASSERT_TRUE(out.Close());
    std::string s = RunOut({"ffprobe", "-v", "error", "-f", "aac", "-count_packets", "-show_entries",
                            "stream=codec_name,profile,sample_rate,channels,nb_read_packets", "-of",
                            "default=noprint_wrappers=1", path});
    EXPECT_EQ(ProbeValue(s, "codec_name"), "aac");
    EXPECT_EQ(ProbeValue(s, "profile"), "LC");
    EXPECT_EQ(ProbeValue(s, "sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(ProbeValue(s, "channels"), std::to_string(c.channels));
    EXPECT_EQ(ProbeValue(s, "nb_read_packets"), std::to_string(aac.frames.size()));
    ExpectCleanDecode(path, {"-f", "aac"});
  }
  // Frames that carry ADTS already pass unchanged.
  AacStream aac = EncodeAac(44100, 2, 0.2);
  aac.params.adts = 1;
  const std::string path = Path("adts.aac");
  CNakedStreamContainer out(CNakedStreamContainer::Stream::kAudio);
  ASSERT_TRUE(out.Open(U16Path(path).c_str(), 0));
  ASSERT_TRUE(out.SetStreams(nullptr, &aac.params));
  ASSERT_TRUE(out.WritePacket(AudioPacket(0, aac.frames[0].data(), uint32_t(aac.frames[0].size()))));
  ASSERT_TRUE(out.Close());
  EXPECT_EQ(ReadFileBytes(path), aac.frames[0]);
}

// ---- FFmpeg's log -------------------------------------------------------------

// The AAC encoder prints "Qavg" at every close and the muxer may warn: none
// of it reaches standard error; errors and warnings land in our log.
TEST_F(MuxerTest, LibavLogGoesIntoOursAndStandardErrorStaysQuiet) {
  unsetenv("CASTDESK_DEBUG_OUTPUT");
  const std::string logPath = Path("ferrox.log");
  const std::string errPath = Path("stderr.txt");
  FerroxLog()->Open(U16Path(logPath).c_str());
  fflush(stderr);
  const int saved = dup(2);
  FILE* err = std::fopen(errPath.c_str(), "w");
  ASSERT_NE(err, nullptr);
  dup2(fileno(err), 2);

  AacStream aac = EncodeAac(44100, 2, 0.5);  // opened and closed
  av_log(nullptr, AV_LOG_INFO, "an info line\n");
  av_log(nullptr, AV_LOG_WARNING, "a warning ");
  av_log(nullptr, AV_LOG_WARNING, "in two pieces\n");
  av_log(nullptr, AV_LOG_ERROR, "an error\n");

  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(err);
  FerroxLog()->Close();
  FerroxLog()->m_fileSwitch = 0;
  FerroxLog()->m_timePrefix = 0;
  EXPECT_FALSE(aac.frames.empty());
  EXPECT_EQ(ReadFileBytes(errPath).size(), 0u);

  // The log is UTF-16LE; its text here is ASCII.
  const std::vector<uint8_t> bytes = ReadFileBytes(logPath);
  std::string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(char(bytes[i]));
  EXPECT_NE(text.find("libav warning: a warning in two pieces\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("libav error: an error\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Qavg"), std::string::npos) << text;
  EXPECT_EQ(text.find("info line"), std::string::npos) << text;

  struct Case {
    int level;
    const char* text;
    const char* line;
  } cases[] = {{AV_LOG_PANIC, "x", "libav error: x"},     {AV_LOG_FATAL, "x", "libav error: x"},
               {AV_LOG_ERROR, "x \r", "libav error: x"},  {AV_LOG_WARNING, "y", "libav warning: y"},
               {AV_LOG_INFO, "Qavg: 1", ""},              {AV_LOG_VERBOSE, "v", ""},
               {AV_LOG_DEBUG, "d", ""},                   {AV_LOG_WARNING, "  ", ""}};
  for (const Case& c : cases) EXPECT_EQ(ferrox::LibavLogLine(c.level, c.text), c.line) << c.level;
}
