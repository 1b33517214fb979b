// Tables of the numeric rules: x264 parameters, the AAC bitrates, the
// letterbox geometry, the converter's band split, the AUD/SEI strip, the
// log form of RTMP URLs and the log rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "encoder/ferrox_object.h"
#include "encoder/frame_converter.h"
#include "encoder/letterbox.h"
#include "encoder/rtmp_url.h"
#include "encoder/test_util.h"
#include "encoder/x264_encoder.h"

namespace {

// Copies the defaults out by value, so they outlive the CFerrox that supplied them. gopMax and
// annexB are set on top, and each test changes only its own copy.
VideoStreamParams DefaultVideo() {
  CFerrox f;
  VideoStreamParams v = *f.GetVideoParams();
  v.gopMax = 100;
  v.annexB = 1;
  return v;
}

::testing::AssertionResult SameRect(const RECT& got, const RECT& want) {
  if (got.left == want.left && got.top == want.top && got.right == want.right && got.bottom == want.bottom)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "{" << got.left << ", " << got.top << ", " << got.right << ", "
                                       << got.bottom << "} is not {" << want.left << ", " << want.top << ", "
                                       << want.right << ", " << want.bottom << "}";
}

}  // namespace

// The four results agree with the smaller of cpus * 3 / 2 and height / 32, both rounded down: 720
// rows on 8 CPUs give min(12, 22) = 12, and 240 rows give min(12, 7) = 7. At 16 rows the result is
// 0, which leaves the choice to x264.
TEST(X264Params, ThreadFormula) {
  EXPECT_EQ(CX264Encoder::ThreadCount(720, 8), 12);
  EXPECT_EQ(CX264Encoder::ThreadCount(240, 8), 7);
  EXPECT_EQ(CX264Encoder::ThreadCount(1080, 2), 3);
  EXPECT_EQ(CX264Encoder::ThreadCount(16, 8), 0);
}

TEST(X264Params, FrameRateFraction) {
  struct Case {
    float fps;
    uint32_t num, den;
  } cases[] = {{25.0f, 25, 1}, {29.97f, 29969999, 1000000}, {12.5f, 25, 2}, {60.0f, 60, 1}};
  for (const Case& c : cases) {
    uint32_t num = 0, den = 0;
    // 29.97f is stored as about 29.9699993, so scaling by 1000000 and cutting to an integer gives
    // 29969999, which shares no factor with the denominator. 12.5 becomes 12500000/1000000 and
    // reduces to 25/2.
    CX264Encoder::FpsFraction(c.fps, &num, &den);
    EXPECT_EQ(num, c.num) << c.fps;
    EXPECT_EQ(den, c.den) << c.fps;
  }
}

TEST(X264Params, SettingsBecomeParameters) {
  x264_param_t p;
  VideoStreamParams v = DefaultVideo();
  v.profile[0] = 1;  // baseline, then B-frames on top
  v.bFrames = 2;
  v.gopMax = 50;
  v.gopMin = 50;
  ASSERT_TRUE(CX264Encoder::BuildParams(v, 8, &p));
  EXPECT_EQ(p.i_bframe, 2);
  EXPECT_EQ(p.i_keyint_max, 50);
  // gopMin is 50 as well, yet the minimum interval stays at 0, x264's automatic value.
  EXPECT_EQ(p.i_keyint_min, 0);
  EXPECT_EQ(p.i_threads, 12);
  EXPECT_EQ(p.b_sliced_threads, 1);
  EXPECT_EQ(p.i_csp, X264_CSP_I420);
  EXPECT_EQ(p.b_repeat_headers, 0);
  EXPECT_EQ(p.b_annexb, 1);
  EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
  EXPECT_EQ(p.rc.i_bitrate, 1000);
  EXPECT_EQ(p.analyse.b_psy, 0);
  EXPECT_EQ(p.i_timebase_num, 1u);
  EXPECT_EQ(p.i_timebase_den, 25u);

  v.lowLatency = 0;
  v.multiThread = 0;
  ASSERT_TRUE(CX264Encoder::BuildParams(v, 8, &p));
  EXPECT_EQ(p.b_sliced_threads, 0);

  // Rate-control modes; an unknown one keeps the preset's method and VBV.
  struct Case {
    int mode, method, peak, vbv;
  } cases[] = {{0, X264_RC_ABR, 0, 0}, {1, X264_RC_ABR, 3000, 2000}, {2, X264_RC_CRF, 3000, 2000},
               {3, X264_RC_CQP, 0, 0}, {5, X264_RC_CRF, 0, 0}};
  for (const Case& c : cases) {
    // Fresh parameters for each mode. Peak and buffer are filled in every time, so the zeros in
    // the table show that modes 0, 3 and 5 do not take them over.
    VideoStreamParams r = DefaultVideo();
    r.rateControl = c.mode;
    r.maxBitrate = 3000;
    r.vbvSize = 2000;
    ASSERT_TRUE(CX264Encoder::BuildParams(r, 4, &p));
    EXPECT_EQ(p.rc.i_rc_method, c.method) << c.mode;
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.peak) << c.mode;
    EXPECT_EQ(p.rc.i_vbv_buffer_size, c.vbv) << c.mode;
  }

  // Formats outside the colour-space mask, V210 included, are refused.
  for (int format : {7, 8, 9, 12, 16, 17, -1}) {
    VideoStreamParams r = DefaultVideo();
    r.pixelFormat = format;
    EXPECT_FALSE(CX264Encoder::BuildParams(r, 4, &p)) << format;
  }
  VideoStreamParams r = DefaultVideo();
  // x264 has ten presets, so 10 is the first index past the last.
  r.preset[0] = 10;
  EXPECT_FALSE(CX264Encoder::BuildParams(r, 4, &p));
}

// An unset audio bitrate becomes a tenth of the video bitrate, held between 32 and 256: 100 / 10 =
// 10 rises to 32 and 5000 / 10 = 500 falls to 256. A video bitrate of 0 gives 64.
TEST(AacRules, BitrateWhenUnsetAndPerChannelCeiling) {
  struct Kbps {
    int video, audio;
  } kbps[] = {{2500, 250}, {5000, 256}, {100, 32}, {0, 64}, {1000, 100}};
  for (const Kbps& c : kbps) EXPECT_EQ(CFerrox::DefaultAudioKbps(c.video), c.audio) << c.video;
  // A kilobit counts as 1024 bits: 128 * 1024 / 2 channels = 65536. At 8000 Hz a ceiling of 6 bits
  // a sample decides, so the result is 48000 and not 131072.
  EXPECT_EQ(CFerrox::AacBitRatePerChannel(128, 2, 44100), 65536u);
  EXPECT_EQ(CFerrox::AacBitRatePerChannel(128, 1, 8000), 48000u);
  EXPECT_EQ(CFerrox::AacBitRatePerChannel(64, 1, 44100), 65536u);
}

TEST(Letterbox, FitAndCentre) {
  struct Case {
    int w, h, fw, fh;
    RECT area;
  } cases[] = {
      {1920, 1080, 1280, 720, {0, 0, 1279, 719}},
      {1280, 1024, 900, 720, {190, 0, 1089, 719}},
      {640, 480, 960, 720, {160, 0, 1119, 719}},
      {2560, 720, 1280, 360, {0, 180, 1279, 539}},
      {0, 480, 1280, 720, {0, 0, 1279, 719}},
  };
  for (const Case& c : cases) {
    int fw, fh;
    // 1280x1024 is limited by its height: 1280 * 720 / 1024 = 900 wide, left edge (1280 - 900) / 2
    // = 190, right edge 190 + 900 - 1 = 1089, as RECT edges are inclusive here. A width of 0 has
    // no aspect ratio and gets the whole frame.
    FitIntoRequested(c.w, c.h, 1280, 720, &fw, &fh);
    EXPECT_EQ(fw, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(fh, c.fh) << c.w << "x" << c.h;
    EXPECT_TRUE(SameRect(CentredArea(fw, fh, 1280, 720), c.area)) << c.w << "x" << c.h;
  }
}

TEST(Letterbox, OverlayOutsideShrinksBothTogether) {
  RECT main = CentredArea(1280, 720, 1280, 720);
  RECT overlay{};
  LayoutWithOverlay(1280, 720, 1280, 720, 1280, 720, RECT{1000, 500, 1400, 800}, &main, &overlay);
  // 1400 x 800 of content fitted into 1280 x 720: scale 0.9, centred.
  EXPECT_TRUE(SameRect(main, RECT{10, 0, 1161, 647}));
  // The left margin is (1280 - 1400 * 0.9) / 2 = 10, so the overlay runs from 10 + 900 = 910 to 10
  // + 1260 - 1 = 1269.
  EXPECT_TRUE(SameRect(overlay, RECT{910, 450, 1269, 719}));

  // Inside the frame the main picture keeps its area.
  RECT keep = CentredArea(1280, 720, 1280, 720);
  LayoutWithOverlay(1280, 720, 1280, 720, 1280, 720, RECT{100, 50, 300, 150}, &keep, &overlay);
  EXPECT_EQ(keep.right, 1279);
  EXPECT_EQ(overlay.left, 100);
  // The requested overlay area excludes its right and bottom edges and the laid-out one includes
  // them, so 300 becomes 299.
  EXPECT_EQ(overlay.right, 299);
  EXPECT_EQ(overlay.bottom, 149);
}

TEST(FrameConverterRules, WorkerCountAndBands) {
  struct Case {
    int cpus, srcH, dstW, dstH, workers, band;
  } cases[] = {
      {8, 720, 1280, 720, 5, 144},  {8, 1024, 1280, 1024, 5, 206}, {8, 360, 640, 360, 3, 120},
      {8, 240, 320, 240, 0, 0},     {1, 1080, 1920, 1080, 0, 0},   {8, 8, 1280, 720, 2, 360},
  };
  for (const Case& c : cases) {
    int n = CEncFrameConverter::WorkerCountFor(c.cpus, c.srcH, c.dstW, c.dstH);
    EXPECT_EQ(n, c.workers) << c.dstW << "x" << c.dstH;
    // Rows per worker are rounded up to an even number: 1024 / 5 = 204.8 becomes 206. With 0
    // workers the band has to be 0 instead of a division by zero.
    EXPECT_EQ(CEncFrameConverter::BandRows(c.dstH, n), c.band) << c.dstW << "x" << c.dstH;
  }
}

TEST(FanOutRules, LeadingAudAndSeiAreStripped) {
  // SkipLeadingAudSei moves the pointer and shortens the length in place. The remaining bytes are
  // copied out before the vector that owns them is destroyed.
  auto strip = [](bool annexB, std::vector<uint8_t> in) {
    const uint8_t* d = in.data();
    uint32_t n = uint32_t(in.size());
    bool ok = CFerrox::SkipLeadingAudSei(annexB, &d, &n);
    return std::make_pair(ok, std::vector<uint8_t>(d, d + n));
  };
  using V = std::vector<uint8_t>;
  EXPECT_EQ(strip(true, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88}).second,
            (V{0, 0, 0, 1, 0x65, 0x88}));
  // Type 25 (0x19) and 22 (0x16) are not AUD or SEI: five bits decide.
  EXPECT_EQ(strip(true, {0, 0, 1, 0x19, 0x01, 0, 0, 1, 0x65}).second, (V{0, 0, 1, 0x19, 0x01, 0, 0, 1, 0x65}));
  EXPECT_EQ(strip(true, {0, 0, 1, 0x06, 0x05}).second, V{});
  // Without Annex B each unit carries a 4-byte big-endian length. The first is one byte long and
  // of type 9, so five bytes go and the 2-byte unit stays.
  EXPECT_EQ(strip(false, {0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x65, 0x88}).second, (V{0, 0, 0, 2, 0x65, 0x88}));
  EXPECT_EQ(strip(false, {0, 0, 0, 2, 0x16, 0x00}).second, (V{0, 0, 0, 2, 0x16, 0x00}));
  EXPECT_FALSE(strip(false, {0, 0, 0, 9, 0x06, 0x05}).first);  // length past the end
}

TEST(RtmpUrls, ValidityAndLogForm) {
  EXPECT_TRUE(IsValidRtmpUrl(u"rtmp://a.example.com/live/KEY"));
  EXPECT_TRUE(IsValidRtmpUrl(u"RtMp://a.example.com:1935/live"));
  EXPECT_FALSE(IsValidRtmpUrl(u"rtmps://a.example.com/live"));
  EXPECT_FALSE(IsValidRtmpUrl(u"rtmp://a.example.com/"));
  EXPECT_FALSE(IsValidRtmpUrl(nullptr));
  EXPECT_EQ(LoggableRtmpUrl(u"rtmp://user:pw@a.example.com:1935/live/KEY?token=T").ToU16(),
            u"rtmp://a.example.com/live");
  EXPECT_EQ(LoggableRtmpUrl(u"rtmp://a.example.com/live?KEY").ToU16(), u"rtmp://a.example.com/live");
  // With no scheme the text may be nothing but a key, so the log form is empty.
  EXPECT_EQ(LoggableRtmpUrl(u"KEY-without-scheme").ToU16(), u"");
}

TEST(LogFiles, RotationKeepsTheNewest) {
  TempFolder folder;
  for (const char* name : {"2020-01-06 000000.log", "2020-01-01 000000.log", "2020-01-03 000000.LOG",
                           "2020-01-05 000000.log", "2020-01-02 000000.log", "2020-01-04 000000.log",
                           "notes.txt"})
    std::ofstream(folder.File(name)) << "x";
  // Six log names, the one in .LOG included, compete for four places. They were created out of
  // date order, so the date in the name has to decide; notes.txt is neither counted nor removed.
  CFerrox::RotateLogFiles(GString::FromUtf8(folder.Path()), 4);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder.Path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2020-01-03 000000.LOG", "2020-01-04 000000.log",
                                            "2020-01-05 000000.log", "2020-01-06 000000.log", "notes.txt"}));
}
