// The container base and the FLV writer on small synthetic access units.
#include <gtest/gtest.h>

#include <cstring>

#include "encoder/flv_container.h"
#include "encoder/flv_walker.h"
#include "encoder/packets.h"
#include "encoder/stream_params.h"
#include "encoder/test_util.h"
#include "platform/os/lasterror.h"

namespace {

// Checks the container base through a probe subclass, and the FLV writer through real files that
// are parsed again after Close. The helpers build usable stream parameters, so a test spoils one
// field or passes another argument to reach its case. Apart from the full-device case, writer
// tests go through Open, SetStreams, optionally SetVideoHeaders, then WritePacket and Close, and
// let Walk read the tags and metadata. Video packets are stamped in frame numbers and audio
// packets in milliseconds, and the expected tag times show both on one timeline.
VideoStreamParams Video(float fps = 25.0f, bool annexB = true) {
  VideoStreamParams v{};
  v.enabled = 1;
  v.annexB = annexB;
  v.encWidth = 1280;
  v.encHeight = 720;
  v.fps = fps;
  v.bitrate = 1000;
  return v;
}

AudioStreamParams Audio(uint32_t rate = 22050, uint16_t channels = 2) {
  return AacStreamParams(rate, channels, 0x13, 0x90);
}

// The three header entries as the encoder object hands them over.
struct Headers {
  std::vector<uint8_t> sps = AnnexB({kSps}), pps = AnnexB({kPps}), sei = AnnexB({kSei});
  VideoCodecConfig Config() const { return CodecConfig(sps, pps, sei); }
};

// Records what SetVideoHeaders received.
class ProbeContainer : public CBaseContainer {
 public:
  bool SetVideoHeaders(const VideoCodecConfig& config) override {
    GetHeaderBodies(config, bodies);
    ++calls;
    return true;
  }
  // Pointer and size go in by address because the scan moves both past the header units it
  // consumes.
  bool Scan(const uint8_t** data, uint32_t* size) { return ScanHeaders(data, size); }
  int64_t DtsMs() const { return m_dtsMs; }
  HeaderBody bodies[3] = {};
  int calls = 0;
};

class FlvWriterTest : public ::testing::Test {
 protected:
  std::string Path() { return m_folder.File("t.flv"); }
  std::u16string Path16() {
    // Widening byte by byte gives valid UTF-16 as long as the folder path is plain ASCII.
    std::string p = Path();
    return std::u16string(p.begin(), p.end());
  }
  FlvFile Walk() { return WalkFlv(ReadFileBytes(Path())); }
  TempFolder m_folder;
};

}  // namespace

TEST(ContainerBase, StreamsAreAcceptedOnlyWhenUsable) {
  ProbeContainer c;
  VideoStreamParams v = Video();
  // A zero width makes the video unusable: with no audio beside it the call fails, and the stored
  // flag reads 0 although v.enabled is 1.
  v.encWidth = 0;
  EXPECT_FALSE(c.SetStreams(&v, nullptr));
  EXPECT_EQ(+c.GetVideoParams()->enabled, 0);
  AudioStreamParams a = Audio();
  a.sampleRate = 0;
  EXPECT_FALSE(c.SetStreams(&v, &a));
  // The argument restores the audio before passing its address. The video is still broken, so one
  // usable stream is enough for success.
  EXPECT_TRUE(c.SetStreams(&v, &(a = Audio())));
  EXPECT_EQ(+c.GetVideoParams()->enabled, 0);
  EXPECT_EQ(+c.GetAudioParams()->enabled, 1);
}

TEST(ContainerBase, TimingStepStartsAtTheFirstIdr) {
  struct Case {
    float fps;
    // Times follow from the frame count and are rounded to the nearest millisecond: at 30 fps
    // frame 2 is 66.67 and gives 67, where adding a rounded 33 twice would give 66.
    int64_t expected[3];
  } cases[] = {{25.0f, {0, 40, 80}}, {30.0f, {0, 33, 67}}};
  for (const Case& c : cases) {
    ProbeContainer box;
    VideoStreamParams v = Video(c.fps);
    box.SetStreams(&v, nullptr);
    auto p = AnnexB({kP});
    auto idr = AnnexB({kIdr});
    EXPECT_FALSE(box.WritePacket(VideoPacket(p.data(), uint32_t(p.size()), 7, 7)));  // no IDR yet
    for (int i = 0; i < 3; ++i) {
      auto& unit = i == 0 ? idr : p;
      // The stamps 10, 11 and 12 count frames, and the IDR's 10 becomes time zero; the refused
      // packet stamped 7 leaves no trace.
      EXPECT_TRUE(box.WritePacket(VideoPacket(unit.data(), uint32_t(unit.size()), 10 + i, 10 + i)));
      EXPECT_EQ(box.DtsMs(), c.expected[i]) << c.fps << " frame " << i;
    }
  }
}

TEST(ContainerBase, AnnexBWithoutStartCodeIsRefused) {
  ProbeContainer box;
  VideoStreamParams v = Video();
  box.SetStreams(&v, nullptr);
  std::vector<uint8_t> bare = kIdr;
  EXPECT_FALSE(box.WritePacket(VideoPacket(bare.data(), uint32_t(bare.size()), 0, 0)));
}

TEST(ContainerBase, ScanJoinsContiguousPpsAndStopsAtTheSlice) {
  ProbeContainer box;
  VideoStreamParams v = Video(25.0f, false);
  box.SetStreams(&v, nullptr);
  std::vector<uint8_t> pps2 = {0x68, 0xAA};
  // Length-prefixed units this time. The low five bits of the first byte are the NAL type: 0x68
  // gives 8, a PPS, and 0x65 gives 5, an IDR slice.
  auto unit = Prefixed({kSps, kPps, pps2, kIdr});
  const uint8_t* data = unit.data();
  uint32_t size = uint32_t(unit.size());
  EXPECT_TRUE(box.Scan(&data, &size));
  EXPECT_EQ(box.calls, 1);
  EXPECT_EQ(box.bodies[0].size, kSps.size());
  // Both PPS units, the second with its length prefix, as one entry.
  EXPECT_EQ(box.bodies[1].size, kPps.size() + 4 + pps2.size());
  EXPECT_EQ(box.bodies[2].data, nullptr);
  EXPECT_EQ(size, kIdr.size() + 4);
  EXPECT_EQ(data[4], 0x65);

  // Annex-B: SEI before the slice, no PPS: nothing handed over.
  VideoStreamParams va = Video();
  box.SetStreams(&va, nullptr);
  auto annexB = AnnexB({kSps, kSei, kIdr});
  data = annexB.data();
  size = uint32_t(annexB.size());
  // The result is false for want of a PPS, yet data has still moved past the SPS and SEI to the
  // slice.
  EXPECT_FALSE(box.Scan(&data, &size));
  EXPECT_EQ(data[4], 0x65);
}

TEST(ContainerBase, FlushAndOpenRules) {
  TempFolder folder;
  ProbeContainer box;
  EXPECT_FALSE(box.Flush());
  std::string p = folder.File("x.bin");
  std::u16string p16(p.begin(), p.end());
  EXPECT_TRUE(box.Open(p16.c_str(), -5));
  EXPECT_TRUE(box.Flush());
  EXPECT_FALSE(box.Open(p16.c_str(), 0));
  EXPECT_TRUE(box.Close());
  EXPECT_TRUE(box.Close());
  EXPECT_FALSE(box.Open(u"/nonexistent-folder/x.bin", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FlvAudioFlags, RateSizeAndTypeBits) {
  struct Case {
    uint32_t rate;
    uint16_t channels, bits;
    // High nibble 10 is AAC, then come two rate bits, one bit for 16-bit samples and one for
    // stereo. 22050 Hz stereo gives 0xA0 + 2 * 4 + 2 + 1 = 0xAB. Rates between steps fall to the
    // lower one, so 22049 counts as 11025, and 32-bit samples set the same size bit as 16-bit.
    uint8_t flags;
  } cases[] = {{22050, 2, 16, 0xAB}, {44100, 2, 16, 0xAF}, {48000, 2, 16, 0xAF}, {8000, 1, 16, 0xA2},
               {11025, 1, 8, 0xA4},  {22049, 2, 32, 0xA7}, {44099, 1, 16, 0xAA}};
  for (const Case& c : cases) {
    AudioStreamParams a = Audio(c.rate, c.channels);
    a.bitsPerSample = c.bits;
    EXPECT_EQ(CFlvContainer::AudioTagFlags(a), c.flags) << c.rate;
  }
}

TEST_F(FlvWriterTest, VideoAndAudioFileLayout) {
  CFlvContainer flv;
  ASSERT_TRUE(flv.Open(Path16().c_str(), 0));
  VideoStreamParams v = Video();
  AudioStreamParams a = Audio();
  ASSERT_TRUE(flv.SetStreams(&v, &a));
  Headers h;
  ASSERT_TRUE(flv.SetVideoHeaders(h.Config()));
  uint64_t videoData = 0;
  for (int i = 0; i < 250; ++i) {
    auto unit = AnnexB({i % 50 == 0 ? kIdr : kP});
    ASSERT_TRUE(flv.WritePacket(VideoPacket(unit.data(), uint32_t(unit.size()), i, i)));
    // Five bytes of video tag header, then a four-byte length in place of the start code. The
    // sequence header is left out of the sum that videodatarate is compared with.
    videoData += 5 + 4 + (i % 50 == 0 ? kIdr.size() : kP.size());
    if (i % 2 == 0) {
      uint8_t frame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
      ASSERT_TRUE(flv.WritePacket(AudioPacket(1000 + i * 46, frame, sizeof(frame))));
    }
  }
  ASSERT_TRUE(flv.Close());
  FlvFile f = Walk();
  ASSERT_TRUE(f.valid) << f.error;
  EXPECT_EQ(f.flags, 5);
  EXPECT_EQ(f.metaCount, 11u);
  EXPECT_DOUBLE_EQ(f.meta["duration"], 10.0);
  EXPECT_DOUBLE_EQ(f.meta["filesize"], double(f.fileSize));
  EXPECT_DOUBLE_EQ(f.meta["videodatarate"], double(videoData) * 8 / 10000.0);
  EXPECT_DOUBLE_EQ(f.meta["framerate"], 25.0);  // not patched: constant frame rate
  // Key frame and AVC in 0x17, packet type 0, a zero composition offset, then the decoder
  // configuration: 0xFF for four-byte lengths, one SPS of 6 bytes and one PPS of 4. The SEI handed
  // over in Headers is not part of it.
  EXPECT_EQ(f.tags[1].data, (std::vector<uint8_t>{0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 6,
                                                  0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01, 1, 0, 4, 0x68, 0xCE,
                                                  0x3C, 0x80}));
  EXPECT_EQ(f.tags[2].data, (std::vector<uint8_t>{0xAB, 0x00, 0x13, 0x90}));
  // Audio tags carry the flags byte and their time on the pictures'
  // timeline: the first picture is 0, the sound stamped a second after it
  // stands a second in.
  const FlvTag* firstAudio = nullptr;
  for (const FlvTag& t : f.tags)
    if (t.type == 8 && t.data[1] == 1) {
      firstAudio = firstAudio ? firstAudio : &t;
      EXPECT_EQ(t.data[0], 0xAB);
    }
  ASSERT_NE(firstAudio, nullptr);
  EXPECT_EQ(firstAudio->timeMs, 1000u);
  EXPECT_EQ(f.Count(9), 251);
}

TEST_F(FlvWriterTest, AudioOnlyHasNoDurationAndNothingPatched) {
  CFlvContainer flv;
  ASSERT_TRUE(flv.Open(Path16().c_str(), 0));
  AudioStreamParams a = Audio();
  ASSERT_TRUE(flv.SetStreams(nullptr, &a));
  uint8_t frame[4] = {1, 2, 3, 4};
  ASSERT_TRUE(flv.WritePacket(AudioPacket(500, frame, 4)));
  // Being dropped still counts as success. The 400 also leaves the origin at 500, so 546 is
  // written as 46.
  ASSERT_TRUE(flv.WritePacket(AudioPacket(400, frame, 4)));  // before the first: dropped
  ASSERT_TRUE(flv.WritePacket(AudioPacket(546, frame, 4)));
  EXPECT_FALSE(flv.WritePacket(VideoPacket(frame, 4, 0, 0)));
  ASSERT_TRUE(flv.Close());
  FlvFile f = Walk();
  ASSERT_TRUE(f.valid) << f.error;
  EXPECT_EQ(f.flags, 4);
  EXPECT_EQ(f.metaCount, 4u);
  EXPECT_EQ(f.meta.count("duration"), 0u);
  EXPECT_EQ(f.meta.count("filesize"), 0u);
  // Without video headers the AAC configuration still comes first.
  ASSERT_EQ(f.tags.size(), 4u);
  EXPECT_EQ(f.tags[1].data, (std::vector<uint8_t>{0xAB, 0x00, 0x13, 0x90}));
  EXPECT_EQ(f.tags[2].timeMs, 0u);
  EXPECT_EQ(f.tags[3].timeMs, 46u);
}

TEST_F(FlvWriterTest, HeaderScanWhenNoHeadersWereHandedOver) {
  CFlvContainer flv;
  ASSERT_TRUE(flv.Open(Path16().c_str(), 0));
  VideoStreamParams v = Video();
  ASSERT_TRUE(flv.SetStreams(&v, nullptr));
  auto unit = AnnexB({kSps, kPps, kIdr});
  ASSERT_TRUE(flv.WritePacket(VideoPacket(unit.data(), uint32_t(unit.size()), 0, 0)));
  ASSERT_TRUE(flv.Close());
  FlvFile f = Walk();
  ASSERT_TRUE(f.valid) << f.error;
  ASSERT_EQ(f.tags.size(), 3u);
  EXPECT_EQ(f.tags[1].data[1], 0);  // sequence header
  // 0x17 and 1 for a key frame carrying NAL units, three zero bytes of offset, then the slice's
  // length in four bytes. SPS and PPS have moved to the sequence header.
  std::vector<uint8_t> frame = {0x17, 1, 0, 0, 0, 0, 0, 0, uint8_t(kIdr.size())};
  frame.insert(frame.end(), kIdr.begin(), kIdr.end());
  EXPECT_EQ(f.tags[2].data, frame);
  EXPECT_EQ(flv.HeaderTags().Count(), 2);  // kept for replay until the next Open
}

TEST_F(FlvWriterTest, NegativeCompositionOffsetAndShortStartCodes) {
  CFlvContainer flv;
  ASSERT_TRUE(flv.Open(Path16().c_str(), 0));
  VideoStreamParams v = Video();
  ASSERT_TRUE(flv.SetStreams(&v, nullptr));
  Headers h;
  flv.SetVideoHeaders(h.Config());
  auto idr = AnnexB({kIdr}, false);
  ASSERT_TRUE(flv.WritePacket(VideoPacket(idr.data(), uint32_t(idr.size()), 2, 1)));
  auto p = AnnexB({kP, kP}, false);
  // The first picture's dts of 1 is the origin, so dts 2 lands at 40 ms and the offset is (1 - 2)
  // * 40 = -40, stored as 0x1000000 - 40 = 0xFFFFD8.
  ASSERT_TRUE(flv.WritePacket(VideoPacket(p.data(), uint32_t(p.size()), 1, 2)));  // pts before dts
  ASSERT_TRUE(flv.Close());
  FlvFile f = Walk();
  ASSERT_TRUE(f.valid) << f.error;
  const FlvTag& last = f.tags.back();
  EXPECT_EQ(last.timeMs, 40u);
  EXPECT_EQ(std::vector<uint8_t>(last.data.begin(), last.data.begin() + 5),
            (std::vector<uint8_t>{0x27, 1, 0xFF, 0xFF, 0xD8}));  // -40 in 24 bits
  EXPECT_EQ(last.data.size(), 5 + 2 * (4 + kP.size()));
}

TEST_F(FlvWriterTest, DiskFullKeepsTheBytesAndReports112) {
  CFlvContainer flv;
  // On Linux this device opens normally and refuses each write with ENOSPC, so the failure first
  // shows when SetStreams writes.
  ASSERT_TRUE(flv.Open(u"/dev/full", 0));
  VideoStreamParams v = Video();
  SetLastError(0);
  EXPECT_FALSE(flv.SetStreams(&v, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_FALSE(flv.Close());
}
