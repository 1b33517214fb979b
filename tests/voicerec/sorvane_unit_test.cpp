// The recorder's encoding path without a device: the configuration record,
// buffers of any size, and the encoder's tail written at the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <filesystem>

#include "tests/encoder/test_util.h"
#include "tests/voicerec/mp3_check.h"
#include "voicerec/be_config.h"
#include "voicerec/lame_adapter.h"
#include "voicerec/record_audio.h"

namespace fs = std::filesystem;
using namespace mp3check;
using namespace sorvane;

namespace {

// Runs the recorder's encoding without a sound device: SetUp loads LAME, Encode pushes PCM through
// the capture callback into an MP3 in a temporary folder, and the tests read that file back with
// WalkFrames and ProbeFile.
class EncodingPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_temp.Path().empty());
    // Cleared before the load, so a value inherited from the environment cannot reach it.
    unsetenv(kLameFolderSetting);
    ASSERT_TRUE(LoadLameEncoder());
  }
  // Encodes the stereo PCM as the capture callback gets it, buffer by buffer.
  fs::path Encode(const std::string& name, const std::vector<int16_t>& pcm, size_t bufferFrames, bool flush) {
    RecorderRecord record;
    record.encoder = std::make_unique<EncoderState>();
    EXPECT_TRUE(InitEncoder(record));
    const fs::path path = m_dir / name;
    record.file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(record.file, nullptr);
    // The PCM is interleaved stereo, so size() / 2 counts frames. The last buffer may be short:
    // 352800 frames in buffers of 220500 give 220500, then 132300. A bufferFrames of 0 would never
    // end the loop.
    for (size_t frame = 0; frame < pcm.size() / 2; frame += bufferFrames) {
      const size_t frames = std::min(bufferFrames, pcm.size() / 2 - frame);
      // Offsets count samples, two per frame; the length counts bytes, four per frame, so 8820
      // frames are 35280 bytes. The record travels as the user value.
      CaptureCallback(0, 0, 0, pcm.data() + frame * 2, uint32_t(frames * 4), reinterpret_cast<intptr_t>(&record));
    }
    // Comes before the release, while the record still has its encoder and open file.
    if (flush) FlushEncoder(record);
    ReleaseRecording(record);
    return path;
  }

  static std::vector<int16_t> Tone(size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i)
      pcm[2 * i] = pcm[2 * i + 1] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440 * double(i) / 44100)));
    return pcm;
  }

  // Declared before m_dir, which is initialised from it.
  TempFolder m_temp{"sorvane-unit"};
  const fs::path m_dir{m_temp.Path()};
};

TEST(ConfigRecord, FilledAsTheRecorderAsks) {
  static_assert(sizeof(BE_CONFIG) == 331);
  RecorderRecord record;
  BE_CONFIG c;
  // A non-zero fill makes any byte FillConfig leaves untouched show up in the checks below.
  std::memset(&c, 0xAB, sizeof(c));
  FillConfig(record, c);
  const auto& l = c.format.LHV1;
  EXPECT_EQ(c.dwConfig, 256u);
  EXPECT_EQ(l.dwStructVersion, 1u);
  EXPECT_EQ(l.dwStructSize, 331u);
  EXPECT_EQ(l.dwSampleRate, 44100u);
  EXPECT_EQ(l.dwReSampleRate, 0u);
  EXPECT_EQ(l.nMode, 1);
  EXPECT_EQ(l.dwBitrate, 128u);
  EXPECT_EQ(l.nPreset, 12);
  EXPECT_EQ(l.dwMpegVersion, 1u);
  EXPECT_EQ(l.bPrivate, 1);
  EXPECT_EQ(l.bCRC, 0);
  EXPECT_EQ(l.bCopyright, 1);
  EXPECT_EQ(l.bOriginal, 1);
  EXPECT_EQ(l.bWriteVBRHeader, 0);
  EXPECT_EQ(l.bEnableVBR, 0);
  EXPECT_EQ(l.bNoRes, 1);
  EXPECT_EQ(l.nQuality, 0);
  // Everything past the fields is zero.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
  // The + 2 steps over nQuality's own two bytes.
  for (size_t i = offsetof(BE_CONFIG, format.LHV1.nQuality) + 2; i < sizeof(c); ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The MPEG version follows the bitrate: 128 gave 1 above, 32 gives 0.
  record.bitrate = 32;
  FillConfig(record, c);
  EXPECT_EQ(c.format.LHV1.dwMpegVersion, 0u);
}

TEST_F(EncodingPath, RefusesRecordsItCannotHonour) {
  RecorderRecord record;
  BE_CONFIG c;
  DWORD samples = 0, size = 0;
  HBE_STREAM stream = 0;
  FillConfig(record, c);
  // The unchanged record is accepted, so each refusal below comes from the one field its case
  // changes.
  ASSERT_EQ(beInitStream(&c, &samples, &size, &stream), BE_ERR_SUCCESSFUL);
  // Samples count both channels: 1152 per channel times 2.
  EXPECT_EQ(samples, 2304u);
  EXPECT_EQ(size, EncodeBoundBytes(1152));
  beCloseStream(stream);
  struct Case {
    const char* what;
    void (*change)(BE_CONFIG&);
    BE_ERR expected;
  } cases[] = {
      {"another kind", [](BE_CONFIG& x) { x.dwConfig = 0; }, BE_ERR_INVALID_FORMAT},
      {"short record", [](BE_CONFIG& x) { x.format.LHV1.dwStructSize = 100; }, BE_ERR_INVALID_FORMAT},
      {"MPEG-2 at 44100 Hz", [](BE_CONFIG& x) { x.format.LHV1.dwMpegVersion = 0; }, BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"VBR", [](BE_CONFIG& x) { x.format.LHV1.bEnableVBR = 1; }, BE_ERR_INVALID_FORMAT_PARAMETERS},
      {"mode 7", [](BE_CONFIG& x) { x.format.LHV1.nMode = 7; }, BE_ERR_INVALID_FORMAT_PARAMETERS},
  };
  for (const Case& k : cases) {
    // Refilled each time, so one case's change does not carry into the next.
    FillConfig(record, c);
    k.change(c);
    // Starts non-zero to prove that a refused call resets the handle itself.
    stream = 1;
    EXPECT_EQ(beInitStream(&c, &samples, &size, &stream), k.expected) << k.what;
    EXPECT_EQ(stream, 0u) << k.what;
  }
}

// A buffer larger than one encoder output holds is encoded in pieces, whole.
TEST_F(EncodingPath, AnyBufferSizeKeepsAllAudio) {
  const std::vector<int16_t> pcm = Tone(44100 * 8);
  struct Case {
    const char* name;
    size_t bufferFrames;
  } cases[] = {{"small.mp3", 441}, {"200ms.mp3", 8820}, {"5s.mp3", 44100 * 5}, {"whole.mp3", 44100 * 8}};
  std::vector<size_t> sizes;
  for (const Case& c : cases) {
    const fs::path path = Encode(c.name, pcm, c.bufferFrames, true);
    std::string why;
    EXPECT_GT(WalkFrames(path, &why), 0) << c.name << ": " << why;
    // A missing duration reads as an empty string, which atof turns into 0, so the check fails.
    EXPECT_NEAR(std::atof(ProbeFile(path).Get("duration").c_str()), 8.0, 0.1) << c.name;
    sizes.push_back(fs::file_size(path));
  }
  // The same stream of samples makes the same number of frames however it is cut.
  for (size_t s : sizes) EXPECT_EQ(s, sizes[0]);
}

// The encoder keeps up to a frame and more inside; the flush writes it.
TEST_F(EncodingPath, TailWrittenByTheFlush) {
  const std::vector<int16_t> pcm = Tone(44100);
  const fs::path with = Encode("with.mp3", pcm, 8820, true);
  const fs::path without = Encode("without.mp3", pcm, 8820, false);
  std::string why;
  // A failed walk gives -1 and cannot pass: as framesWith it is not greater than framesWithout,
  // and as framesWithout it becomes a huge size_t below.
  const int framesWith = WalkFrames(with, &why), framesWithout = WalkFrames(without, &why);
  EXPECT_GT(framesWith, framesWithout);
  // 44100 samples and the encoder's delay fit in the frames written.
  EXPECT_GE(size_t(framesWith) * 1152, 44100u + 576u);
  // 44676 / 1152 is about 38.8, so the flushed file needs at least 39 frames and the unflushed one
  // may hold at most 38.
  EXPECT_LT(size_t(framesWithout) * 1152, 44100u + 576u);
}

}  // namespace
