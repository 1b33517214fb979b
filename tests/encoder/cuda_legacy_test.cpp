// The legacy CUDA encoder through its real loading code, against the fake
// library: the choice of GPU, the masks, every parameter it sets, the
// callbacks and the length-prefixed output.
#include <gtest/gtest.h>

#include <map>

#include "encoder/cuda_legacy_encoder.h"
#include "encoder/ferrox.h"
#include "encoder/nvidia_fakes.h"

// Score = cores per multiprocessor x multiprocessors x clock (kHz).
TEST(LegacyProbe, BestScoreWinsAndTheFirstOnATie) {
  struct Case {
    std::vector<FakeLegacyGpu> gpus;
    int32_t chosen;  // -1 = not usable
  };
  // Cores follow from the first two arguments: 48 for (2, 1), 192 for (3, 0) and (3, 5), 8 for (1,
  // 3), 32 for (2, 0). In the second case 336000000 loses to 614400000. The third is the tie,
  // which index 0 keeps, and a clock of 0 makes a score of 0, which is not usable.
  const Case cases[] = {
      // 48 x 8 x 1500000 = 576000000 against 192 x 2 x 1000000 = 384000000
      {{NvidiaFakes::LegacyGpu(2, 1, 8, 1500000), NvidiaFakes::LegacyGpu(3, 0, 2, 1000000)}, 0},
      // 8 x 30 x 1400000 against 32 x 16 x 1200000
      {{NvidiaFakes::LegacyGpu(1, 3, 30, 1400000), NvidiaFakes::LegacyGpu(2, 0, 16, 1200000)}, 1},
      {{NvidiaFakes::LegacyGpu(3, 5, 4, 900000), NvidiaFakes::LegacyGpu(3, 0, 4, 900000)}, 0},
      {{NvidiaFakes::LegacyGpu(3, 0, 4, 0)}, -1},
      {{}, -1},
  };
  NvidiaFakes fakes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    fakes.ConfigureLegacy(c.gpus, NvidiaFakes::LegacyOptions());
    CCudaLegacyEncoder encoder;
    // Starting from -1 shows that Probe writes all three masks, with zeros when it finds no usable
    // GPU.
    int profiles = -1, presets = -1, formats = -1;
    EXPECT_EQ(encoder.Probe(&profiles, &presets, &formats), c.chosen >= 0);
    EXPECT_EQ(encoder.ChosenGpu().ordinal, c.chosen);
    if (c.chosen >= 0) {
      // Bits 1 to 3, numbered like the profile setting: baseline, main and high. 127 holds presets
      // 0 to 6, and 23 is bits 0, 1, 2 and 4.
      EXPECT_EQ(profiles, 0xE);
      EXPECT_EQ(presets, 127);
      EXPECT_EQ(formats, 23);
      EXPECT_EQ(encoder.ChosenGpu().multiprocessors, c.gpus[size_t(c.chosen)].multiprocessors);
    } else {
      EXPECT_EQ(profiles | presets | formats, 0);
    }
    // The temporary encoder of the probe is gone.
    EXPECT_EQ(fakes.LegacyReport().encodersLive, 0);
  }
}

TEST(LegacyProbe, CountFromTheCudaDriverAndCodecSupport) {
  NvidiaFakes fakes;
  const std::vector<FakeLegacyGpu> gpus = {NvidiaFakes::LegacyGpu(2, 0, 4, 1000000),
                                           NvidiaFakes::LegacyGpu(3, 0, 8, 1000000)};
  FakeLegacyOptions options = NvidiaFakes::LegacyOptions();
  options.gpuCountFails = 1;
  // The library does not count its GPUs: the CUDA driver says there is one.
  fakes.SetGpus({NvidiaFakes::Gpu(3, 0)});
  fakes.ConfigureLegacy(gpus, options);
  CCudaLegacyEncoder one;
  EXPECT_TRUE(one.Probe(nullptr, nullptr, nullptr));
  // GPU 1 has the higher score, so 0 shows that the driver's count of one kept it out. The null
  // mask pointers above are allowed.
  EXPECT_EQ(one.ChosenGpu().ordinal, 0);

  // Without H.264 a GPU is still chosen, with empty masks, and Open fails.
  options = NvidiaFakes::LegacyOptions();
  options.encodesH264 = 0;
  fakes.ConfigureLegacy(gpus, options);
  CCudaLegacyEncoder noH264;
  int profiles = -1, presets = -1, formats = -1;
  EXPECT_TRUE(noH264.Probe(&profiles, &presets, &formats));
  EXPECT_EQ(noH264.ChosenGpu().ordinal, 1);
  EXPECT_EQ(profiles | presets | formats, 0);
  VideoStreamParams v = TestVideoParams(320, 240, eFmtYV12, eEncCudaLegacy);
  RecordingOutput output(v);
  EXPECT_FALSE(noH264.Open(&output));
  EXPECT_EQ(fakes.LegacyReport().encodersLive, 0);
}

TEST(LegacyOpen, ParameterIdsAndValues) {
  NvidiaFakes fakes;
  // Both have the same cores and multiprocessors, so the clock decides and the GPU at index 1 is
  // opened.
  fakes.ConfigureLegacy({NvidiaFakes::LegacyGpu(3, 0, 8, 1000000, 16), NvidiaFakes::LegacyGpu(3, 5, 8, 1100000, 16)},
                        NvidiaFakes::LegacyOptions());
  VideoStreamParams v = TestVideoParams(1280, 720, eFmtYV12, eEncCudaLegacy);
  v.rateControl = eRcAbrVbv;
  // Bit rates are set in kbit/s and passed on in bit/s, 2500 becoming 2500000.
  v.bitrate = 2500;
  v.maxBitrate = 3000;
  v.vbvSize = 2000;
  v.gopMax = 100;
  // A gopMin of 200 above the gopMax of 100 goes with 1 in parameter 6, while the static GOP case
  // below gets 0.
  v.gopMin = 200;
  v.profile[eEncCudaLegacy] = 3;
  v.preset[eEncCudaLegacy] = 4;
  v.lowLatency = 1;
  CCudaLegacyEncoder encoder;
  RecordingOutput output(v);
  ASSERT_TRUE(encoder.Open(&output));
  // Keys are the library's parameter ids. Parameter 2 starts with the picture size reduced to
  // 16:9, and 15 ends in the H.264 profile number, 0x64 being 100 for high.
  const std::map<uint32_t, std::vector<int32_t>> expected = {
      {43, {1}},        {38, {16}},       {1, {1280, 720}}, {21, {1280, 720}}, {2, {16, 9, 0}}, {3, {0}},
      {4, {3}},         {5, {100}},       {6, {1}},         {7, {1}},          {8, {2500000}},  {9, {3000000}},
      {10, {25}},       {11, {28}},       {12, {31}},       {13, {25, 1}},     {14, {0}},       {15, {0xFF64}},
      {16, {0}},        {17, {0}},        {18, {0}},        {19, {1}},         {20, {4}},       {34, {0}},
      {35, {4}},        {36, {0}},        {46, {1}},        {37, {4}},
  };
  for (const auto& [id, values] : expected) EXPECT_EQ(fakes.LegacyParam(id), values) << "parameter " << id;
  FakeLegacyReport r = fakes.LegacyReport();
  EXPECT_EQ(r.codec, kNvcCodecH264);
  // With each table entry matched above, equal counts mean that nothing beyond the table was set.
  EXPECT_EQ(r.paramCount, int32_t(expected.size()));
  EXPECT_EQ(r.callbacksRegistered, 1);
  EXPECT_EQ(r.hwEncoderCreated, 1);
  const NvcFrameParams& f = encoder.FrameParams();
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.height, 720);
  EXPECT_EQ(f.pitch, 1280);
  EXPECT_EQ(f.surfaceFormat, kNvcYv12);
  EXPECT_EQ(f.pictureStructure, 3);
  EXPECT_EQ(f.topFieldFirst, 0);
  EXPECT_EQ(f.progressive, 0);
  EXPECT_EQ(f.lastFrame, 0);
  encoder.Close();
  EXPECT_EQ(fakes.LegacyReport().encodersLive, 0);
}

// The values that depend on the settings, one case a line.
TEST(LegacyOpen, ValuesThatFollowTheSettings) {
  struct Case {
    const char* what;
    // Lambdas that capture nothing convert to this plain function pointer. Each changes a fresh
    // copy of the base settings.
    void (*change)(VideoStreamParams&);
    uint32_t id;
    std::vector<int32_t> values;  // empty: not set
  };
  // Rate control 3 is passed on as 3 when a maximum bit rate and a VBV size are given, with 3000
  // becoming 3000000; without the VBV it turns into 0 and the peak is 1000000 despite the 3000.
  // 29.97f is really about 29.9699993, so cutting it to whole millionths gives 29969999. Main ends
  // in 0x4D, 77, and baseline in 0x42, 66.
  const Case cases[] = {
      {"ABR", [](VideoStreamParams& v) { v.rateControl = 0; }, 7, {1}},
      {"ABR peak", [](VideoStreamParams& v) { v.rateControl = 0; }, 9, {0}},
      {"quality", [](VideoStreamParams& v) { v.rateControl = 2; }, 7, {2}},
      {"quality peak", [](VideoStreamParams& v) { v.rateControl = 2; }, 9, {1000000}},
      {"CQP with VBV", [](VideoStreamParams& v) { v.rateControl = 3; v.maxBitrate = 3000; v.vbvSize = 100; }, 7, {3}},
      {"CQP with VBV peak", [](VideoStreamParams& v) { v.rateControl = 3; v.maxBitrate = 3000; v.vbvSize = 100; }, 9, {3000000}},
      {"CQP without VBV", [](VideoStreamParams& v) { v.rateControl = 3; v.maxBitrate = 3000; }, 7, {0}},
      {"CQP without VBV peak", [](VideoStreamParams& v) { v.rateControl = 3; v.maxBitrate = 3000; }, 9, {1000000}},
      {"main", [](VideoStreamParams& v) { v.profile[1] = 2; }, 15, {0xFF4D}},
      {"baseline", [](VideoStreamParams& v) { v.profile[1] = 1; }, 15, {0xFF42}},
      {"preset outside the mask", [](VideoStreamParams& v) { v.preset[1] = 9; }, 20, {2}},
      {"one thread", [](VideoStreamParams& v) { v.multiThread = 0; }, 38, {8}},
      {"not low latency", [](VideoStreamParams& v) { v.lowLatency = 0; }, 46, {}},
      {"no slices", [](VideoStreamParams& v) { v.lowLatency = 0; }, 37, {}},
      {"start codes", [](VideoStreamParams& v) { v.annexB = 1; }, 35, {0}},
      {"static GOP", [](VideoStreamParams& v) { v.gopMin = 10; }, 6, {0}},
      {"29.97 fps", [](VideoStreamParams& v) { v.fps = 29.97f; }, 13, {29969999, 1000000}},
      {"4:3", [](VideoStreamParams& v) { v.encWidth = 640; v.encHeight = 480; }, 2, {4, 3, 0}},
  };
  NvidiaFakes fakes;
  FakeLegacyOptions options = NvidiaFakes::LegacyOptions();
  options.profileMask = 0x6;  // baseline and main, no high
  fakes.ConfigureLegacy({NvidiaFakes::LegacyGpu(3, 0, 8, 1000000, 16)}, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoStreamParams v = TestVideoParams(1280, 720, eFmtYV12, eEncCudaLegacy);
    // Set in the base so that the cases for ids 46 and 37 have something to switch off.
    v.lowLatency = 1;
    v.profile[eEncCudaLegacy] = 3;  // high is not accepted: baseline
    c.change(v);
    CCudaLegacyEncoder encoder;
    RecordingOutput output(v);
    ASSERT_TRUE(encoder.Open(&output));
    // An id that was not set reads as an empty list, which the two empty cases expect.
    EXPECT_EQ(fakes.LegacyParam(c.id), c.values);
    // The cases for id 15 pick their own profile; the others must show the fallback from high to
    // baseline.
    if (c.id != 15) {
      EXPECT_EQ(fakes.LegacyParam(15), std::vector<int32_t>{0xFF42});
    }
  }
  // Surface formats, and a format outside the mask.
  const std::pair<int32_t, int32_t> surfaces[] = {
      {eFmtI420, kNvcIyuv}, {eFmtYV12, kNvcYv12}, {eFmtNV12, kNvcNv12}, {eFmtI422, kNvcYv12}};
  // I422 has no surface format of its own here and goes out as YV12. NV12 alone among the four is
  // marked progressive.
  for (auto [format, surface] : surfaces) {
    CCudaLegacyEncoder encoder;
    RecordingOutput output(TestVideoParams(320, 240, format, eEncCudaLegacy));
    ASSERT_TRUE(encoder.Open(&output)) << format;
    EXPECT_EQ(encoder.FrameParams().surfaceFormat, surface);
    EXPECT_EQ(encoder.FrameParams().progressive, surface == kNvcNv12 ? 1 : 0);
  }
  CCudaLegacyEncoder encoder;
  RecordingOutput output(TestVideoParams(320, 240, eFmtBGRA, eEncCudaLegacy));
  EXPECT_FALSE(encoder.Open(&output));
  // The encoders in the loops went out of scope without Close, so 0 shows that destruction
  // releases them too.
  EXPECT_EQ(fakes.LegacyReport().encodersLive, 0);
}

// Coded pictures come back through the callbacks, held back by the library,
// each stamped with the id of the oldest frame still waiting.
TEST(LegacyEncode, CallbacksAndLengthPrefixedOutput) {
  // 0 delivers pictures inside the encode call, 1 from a thread of the library, which makes
  // arrival times uncertain and the waits below necessary.
  for (int thread : {0, 1}) {
    SCOPED_TRACE(thread ? "library thread" : "inside the encode call");
    NvidiaFakes fakes;
    FakeLegacyOptions options = NvidiaFakes::LegacyOptions();
    options.callbackThread = thread;
    fakes.ConfigureLegacy({NvidiaFakes::LegacyGpu(3, 0, 8, 1000000)}, options);
    VideoStreamParams v = TestVideoParams(320, 240, eFmtYV12, eEncCudaLegacy);
    CCudaLegacyEncoder encoder;
    RecordingOutput output(v);
    ASSERT_TRUE(encoder.Open(&output));
    EXPECT_FALSE(encoder.WritesAnnexB());
    const int frames = 12;
    for (int i = 0; i < frames; ++i) {
      ASSERT_TRUE(EncodePattern(encoder, i, 500 + 3 * i));
      // The library holds back two pictures, so two submitted frames yield nothing and the third
      // yields the first, stamped 500 although frame 2 carries 506.
      if (i == 1 && !thread) {
        EXPECT_EQ(output.Units().size(), 0u);
      }
      if (i == 2) {
        // The first coded picture after three submitted frames carries the first id.
        ASSERT_TRUE(output.WaitForUnits(1));
        EXPECT_EQ(output.Units()[0].pts, 500);
      }
    }
    // Ten of the twelve arrive without Close, which then has to deliver the two held back.
    EXPECT_TRUE(output.WaitForUnits(frames - 2));
    encoder.Close();
    std::vector<RecordingOutput::Unit> units = output.Units();
    ASSERT_EQ(units.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ(units[size_t(i)].pts, 500 + 3 * i);
      EXPECT_EQ(units[size_t(i)].dts, units[size_t(i)].pts);
      // False reads the bytes as length-prefixed units. Type 7 is the SPS that leads the first
      // picture, and 5 or 1 is the slice that ends each one.
      std::vector<int> types = NalTypes(units[size_t(i)].bytes, false);
      ASSERT_FALSE(types.empty()) << "unit " << i << " is not length-prefixed";
      if (i == 0) {
        EXPECT_EQ(types[0], 7);
      }
      EXPECT_TRUE(types.back() == 5 || types.back() == 1) << types.back();
    }
    FakeLegacyReport r = fakes.LegacyReport();
    EXPECT_EQ(r.frames, frames);
    EXPECT_EQ(r.devicePointerNull, 1);
    EXPECT_EQ(r.flags, 0u);
    if (thread) {
      EXPECT_GT(r.deliveredOnLibraryThread, 0);
    } else {
      EXPECT_EQ(r.deliveredOnLibraryThread, 0);
    }
  }
}

// A frame the library refuses takes its id back, so the pictures after it
// keep their own stamps.
TEST(LegacyEncode, RefusedFrameKeepsTheOthersStamps) {
  NvidiaFakes fakes;
  FakeLegacyOptions options = NvidiaFakes::LegacyOptions();
  // Frames are counted from 1, so this refuses the one pushed with i == 2.
  options.failsAtFrame = 3;
  fakes.ConfigureLegacy({NvidiaFakes::LegacyGpu(3, 0, 8, 1000000)}, options);
  VideoStreamParams v = TestVideoParams(320, 240, eFmtYV12, eEncCudaLegacy);
  CCudaLegacyEncoder encoder;
  RecordingOutput output(v);
  ASSERT_TRUE(encoder.Open(&output));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(EncodePattern(encoder, i, 10 * i), i != 2) << i;
  }
  // Close delivers the pictures still held back, so the stamps are read after it.
  encoder.Close();
  std::vector<int64_t> stamps;
  for (const auto& u : output.Units()) stamps.push_back(u.pts);
  // The 20 alone is missing. Had its id stayed in the queue, the picture of frame 3 would come out
  // stamped 20 and each later one a frame behind.
  EXPECT_EQ(stamps, (std::vector<int64_t>{0, 10, 30, 40, 50, 60, 70}));
}
