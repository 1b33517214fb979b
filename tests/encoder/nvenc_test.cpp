// The NVENC encoder through its real loading code, against the fake driver
// libraries: device choice, masks, the configuration that reaches the
// driver, buffers, output order and timestamps, flush and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "encoder/ferrox_object.h"
#include "encoder/nvenc_encoder.h"
#include "encoder/nvidia_fakes.h"
#include "encoder/test_util.h"

// An absolute folder setting replaces the search list outright, while a relative one is dropped.
// The lookup then joins a bare library name to the folder in use and reports failure as an empty
// string.
TEST(NvidiaDriver, FolderSettingAndAbsolutePaths) {
  {
    DriverFolder folder("/opt/drivers");
    EXPECT_EQ(NvidiaDriverFolders(), std::vector<std::string>{"/opt/drivers"});
  }
  {
    // A relative folder is ignored: the system's folders are searched.
    DriverFolder folder("drivers");
    std::vector<std::string> folders = NvidiaDriverFolders();
    // The loop below would pass on an empty list without checking anything, so the list must first
    // be shown to hold at least one folder.
    ASSERT_FALSE(folders.empty());
    for (const auto& f : folders) EXPECT_EQ(f[0], '/') << f;
  }
  NvidiaFakes fakes;
  EXPECT_EQ(NvidiaDriverPath("libcuda.so.1"), fakes.Folder() + "/libcuda.so.1");
  EXPECT_EQ(NvidiaDriverPath("libnvidia-encode.so.1"), fakes.Folder() + "/libnvidia-encode.so.1");
  EXPECT_EQ(NvidiaDriverPath("libmissing.so"), "");
  // A name that climbs out of the folder is refused even though it ends in a library name that was
  // found above. It gives the same empty result as a missing or an empty name.
  EXPECT_EQ(NvidiaDriverPath("../fake-nvidia/libcuda.so.1"), "");
  EXPECT_EQ(NvidiaDriverPath(""), "");
}

// The last usable GPU is kept; compute capability below 3.0 has no NVENC.
TEST(NvencProbe, LastUsableDeviceWins) {
  struct Case {
    std::vector<std::pair<int, int>> capabilities;
    int32_t device;  // -1 = not usable
  };
  // With {2.1, 5.2} device 0 is too old and device 1 is kept; with {5.2, 6.1} both qualify and the
  // later one wins; with {5.2, 2.1} the old last GPU does not displace device 0.
  const Case cases[] = {
      {{{2, 1}, {5, 2}}, 1}, {{{5, 2}, {6, 1}}, 1}, {{{5, 2}, {2, 1}}, 0},
      {{{3, 0}}, 0},         {{{2, 1}}, -1},        {{}, -1},
  };
  NvidiaFakes fakes;
  for (const Case& c : cases) {
    std::vector<FakeGpu> gpus;
    for (auto [major, minor] : c.capabilities) gpus.push_back(NvidiaFakes::Gpu(major, minor));
    fakes.SetGpus(gpus);
    // The encoder remembers the device it found, so each case needs a new object; a reused one
    // would answer for the GPUs of the case before.
    CNvencEncoder encoder;
    // Starting at -1 makes a failed probe prove that it wrote the masks: the OR of the three is 0
    // only if every one of them was set to 0.
    int profiles = -1, presets = -1, formats = -1;
    EXPECT_EQ(encoder.Probe(&profiles, &presets, &formats), c.device >= 0) << c.device;
    EXPECT_EQ(encoder.DeviceId(), c.device);
    if (c.device < 0) {
      EXPECT_EQ(profiles | presets | formats, 0);
    }
    EXPECT_EQ(fakes.LiveContexts(), 0);
    // The device is known from now on: the GPUs are not asked again.
    fakes.SetGpus({});
    // The GPU list is now empty, so a true result can only come from the remembered device. The
    // call also shows that the mask pointers may be null.
    EXPECT_EQ(encoder.Probe(nullptr, nullptr, nullptr), c.device >= 0);
  }
}

// Goes through CFerrox rather than the encoder class, so it covers the way from the public query
// down to the session's lists, and checks that a usable encoder can then be selected.
TEST(NvencProbe, MasksComeFromTheSessionsLists) {
  NvidiaFakes fakes;
  FakeGpu small = NvidiaFakes::Gpu(6, 1);
  small.inputFormatMask = kFakeNv12;
  // Presets 0 and 5 give 0x21, and profiles 0 and 2 give 0x5. The gap between the bits shows that
  // positions are kept and not packed together.
  small.presetMask = (1u << 0) | (1u << 5);
  small.profileMask = (1u << 0) | (1u << 2);
  struct Case {
    FakeGpu gpu;
    int profiles, presets, formats;
  };
  const Case cases[] = {
      // IYUV, YV12, NV12, YUV444, AYUV, ARGB, ARGB10 -> bits 0, 1, 2, 10, 12, 15, 16
      {NvidiaFakes::Gpu(5, 2), 0xF, 0x1FF, 0x19407},
      {small, 0x5, 0x21, 0x4},
  };
  for (const Case& c : cases) {
    fakes.SetGpus({c.gpu});
    CFerrox f;
    int profiles = 0, presets = 0, formats = 0;
    EXPECT_EQ(f.EncoderIsUsable(eEncNvenc, &profiles, &presets, &formats), 1);
    EXPECT_EQ(profiles, c.profiles);
    EXPECT_EQ(presets, c.presets);
    EXPECT_EQ(formats, c.formats);
    EXPECT_EQ(f.SelectEncoder(eEncNvenc), 1);
    EXPECT_EQ(f.GetSelectedEncoder(), eEncNvenc);
  }
}

// Opens a session with known stream parameters and reads back what the fake driver received. A
// changed default in the encoder's configuration shows up here first.
TEST(NvencOpen, ConfigurationReachesTheDriver) {
  NvidiaFakes fakes;
  fakes.SetGpus({NvidiaFakes::Gpu(6, 1)});
  VideoStreamParams v = TestVideoParams(1280, 720, eFmtYV12, eEncNvenc);
  v.profile[eEncNvenc] = 3;
  v.preset[eEncNvenc] = 5;
  v.gopMax = 75;
  // The expected numerator 29969999 is odd and above 2^24, where a 32-bit float holds only even
  // integers. The product with 1000000 therefore has to be formed in a wider type and then cut
  // off, not rounded to 29970000.
  v.fps = 29.97f;
  CNvencEncoder encoder;
  RecordingOutput output(v);
  ASSERT_TRUE(encoder.Open(&output));
  FakeNvencReport r = fakes.Report();
  EXPECT_EQ(r.initialized, 1);
  EXPECT_EQ(r.presetIndex, 5);
  EXPECT_EQ(r.profileIndex, 3);
  EXPECT_EQ(r.encodeWidth, 1280u);
  EXPECT_EQ(r.encodeHeight, 720u);
  EXPECT_EQ(r.darWidth, 1280u);
  EXPECT_EQ(r.darHeight, 720u);
  EXPECT_EQ(r.maxEncodeWidth, 1280u);
  EXPECT_EQ(r.maxEncodeHeight, 720u);
  // 29.97 as a 32-bit float is 29.9699993...
  EXPECT_EQ(r.frameRateNum, 29969999u);
  EXPECT_EQ(r.frameRateDen, 1000000u);
  EXPECT_EQ(r.enableEncodeAsync, 1u);
  EXPECT_EQ(r.enablePTD, 1u);
  EXPECT_EQ(r.reportSliceOffsets, 1u);
  EXPECT_EQ(r.enableSubFrameWrite, 1u);
  // Both the GOP length and the IDR period follow gopMax, so every GOP starts with an IDR picture.
  EXPECT_EQ(r.gopLength, 75u);
  EXPECT_EQ(r.idrPeriod, 75u);
  EXPECT_EQ(r.frameIntervalP, 2);
  EXPECT_EQ(r.frameFieldMode, uint32_t(NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME));
  EXPECT_EQ(r.mvPrecision, uint32_t(NV_ENC_MV_PRECISION_QUARTER_PEL));
  // 1 is the H.264 code for 4:2:0 chroma; the second Open below expects 3, the code for 4:4:4.
  EXPECT_EQ(r.chromaFormatIDC, 1u);
  EXPECT_EQ(r.enableIntraRefresh, 1u);
  EXPECT_EQ(r.intraRefreshPeriod, 8u);
  EXPECT_EQ(r.intraRefreshCnt, 10u);
  EXPECT_EQ(r.maxNumRefFrames, 16u);
  EXPECT_EQ(r.enableVFR, 0u);
  EXPECT_EQ(r.outputBufferingPeriodSEI, 1u);
  EXPECT_EQ(r.apiVersion, uint32_t(NVENCAPI_VERSION));
  EXPECT_EQ(r.inputBufferFormat, uint32_t(NV_ENC_BUFFER_FORMAT_YV12));
  EXPECT_EQ(r.memoryHeap, uint32_t(NV_ENC_MEMORY_HEAP_SYSMEM_CACHED));
  EXPECT_EQ(r.bitstreamSize, 0x200000u);
  // The same encoder object is opened again below, so this also checks that a closed encoder can
  // take a new configuration.
  encoder.Close();

  // Reference frames as set; 4:4:4 input codes 4:4:4.
  v.refFrames = 3;
  v.pixelFormat = eFmtI444;
  RecordingOutput output444(v);
  ASSERT_TRUE(encoder.Open(&output444));
  r = fakes.Report();
  EXPECT_EQ(r.maxNumRefFrames, 3u);
  EXPECT_EQ(r.chromaFormatIDC, 3u);
  EXPECT_EQ(r.inputBufferFormat, uint32_t(NV_ENC_BUFFER_FORMAT_YUV444));
}

// Each row pairs the stream's settings with the mode and figures the driver must get. Stream rates
// are in thousands, so 2500 arrives as 2500000. The outcome also depends on the bitrate, the VBV
// size and the preset, not on rateControl alone.
TEST(NvencOpen, RateControlMapping) {
  struct Case {
    int32_t rateControl, bitrate, maxBitrate, vbv, preset;
    uint32_t mode, average, peak, buffer, delay;
    uint32_t constQp;  // P, B and I alike
    bool initialQp;    // 28, 36, 22
  };
  const uint32_t kVbrMinQp = uint32_t(NV_ENC_PARAMS_RC_VBR_MINQP);
  // The initial delay is nine tenths of the buffer: 2000000 gives 1800000. CBR ignores the VBV
  // setting of 3000 and uses one second of the bitrate, 2500000, as buffer. Mode 3 is constant QP
  // with a VBV size but variable rate with a minimum QP without one, and mode 0 with no bitrate
  // ends as constant QP 28.
  const Case cases[] = {
      {0, 2500, 3000, 3000, 0, NV_ENC_PARAMS_RC_VBR, 2500000, 0, 0, 0, 0, true},
      {1, 2500, 3000, 2000, 0, NV_ENC_PARAMS_RC_VBR, 2500000, 3000000, 2000000, 1800000, 0, true},
      {2, 2500, 3000, 3000, 0, NV_ENC_PARAMS_RC_CBR, 2500000, 2500000, 2500000, 2250000, 0, false},
      {3, 2500, 3000, 3000, 0, NV_ENC_PARAMS_RC_CONSTQP, 2500000, 0, 0, 0, 28, false},
      {3, 2500, 3000, 0, 0, kVbrMinQp, 2500000, 3000000, 0, 0, 0, true},
      {3, 2500, 3000, 3000, 8, NV_ENC_PARAMS_RC_CONSTQP, 2500000, 0, 0, 0, 0, false},  // lossless HP
      {5, 2500, 3000, 3000, 0, NV_ENC_PARAMS_RC_CONSTQP, 0, 0, 0, 0, 28, false},
      {0, 0, 0, 0, 0, NV_ENC_PARAMS_RC_CONSTQP, 0, 0, 0, 0, 28, false},
  };
  NvidiaFakes fakes;
  fakes.SetGpus({NvidiaFakes::Gpu(6, 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rateControl " << c.rateControl << " vbv " << c.vbv << " preset " << c.preset);
    VideoStreamParams v = TestVideoParams(640, 360, eFmtYV12, eEncNvenc);
    v.rateControl = c.rateControl;
    v.bitrate = c.bitrate;
    v.maxBitrate = c.maxBitrate;
    v.vbvSize = c.vbv;
    v.preset[eEncNvenc] = c.preset;
    CNvencEncoder encoder;
    RecordingOutput output(v);
    ASSERT_TRUE(encoder.Open(&output));
    FakeNvencReport r = fakes.Report();
    EXPECT_EQ(r.rateControlMode, c.mode);
    // A mode without bitrate or peak leaves the preset's bitrate.
    if (c.mode != NV_ENC_PARAMS_RC_CONSTQP || c.average != 0) {
      EXPECT_EQ(r.averageBitRate, c.average);
      EXPECT_EQ(r.maxBitRate, c.peak);
      EXPECT_EQ(r.vbvBufferSize, c.buffer);
      EXPECT_EQ(r.vbvInitialDelay, c.delay);
    }
    // Constant QP is 28 for the three picture types, except with the lossless preset 8, where it
    // has to be 0.
    if (c.mode == NV_ENC_PARAMS_RC_CONSTQP) {
      EXPECT_EQ(r.constQpP, c.constQp);
      EXPECT_EQ(r.constQpB, c.constQp);
      EXPECT_EQ(r.constQpI, c.constQp);
    }
    // The starting QPs belong to the variable-rate modes; CBR and constant QP must leave the flag
    // off.
    EXPECT_EQ(r.enableInitialRCQP, c.initialQp ? 1u : 0u);
    if (c.initialQp) {
      EXPECT_EQ(r.initialQpP, 28u);
      EXPECT_EQ(r.initialQpB, 36u);
      EXPECT_EQ(r.initialQpI, 22u);
    }
  }
}

// A preset or profile the GPU does not list falls back to the default preset
// and the automatic profile.
TEST(NvencOpen, PresetAndProfileFallBack) {
  NvidiaFakes fakes;
  FakeGpu gpu = NvidiaFakes::Gpu(6, 1);
  fakes.SetGpus({gpu});
  VideoStreamParams v = TestVideoParams(640, 360, eFmtYV12, eEncNvenc);
  v.preset[eEncNvenc] = 4;
  v.profile[eEncNvenc] = 3;
  CNvencEncoder encoder;
  // Probing now stores masks that still hold preset 4 and profile 3. The GPU is changed
  // afterwards, so the later Open meets a session that offers less than the encoder remembers.
  ASSERT_TRUE(encoder.Probe(nullptr, nullptr, nullptr));
  // The session of the Open no longer lists the low-latency default preset.
  gpu.presetMask &= ~(1u << 4);
  gpu.profileMask &= ~(1u << 3);
  fakes.SetGpus({gpu});
  RecordingOutput output(v);
  // The high profile is still in the probe's mask, and the session refuses it.
  EXPECT_FALSE(encoder.Open(&output));
  // The refused Open has to end the session it had already started, as no Close follows before the
  // next Open.
  EXPECT_EQ(fakes.Report().sessionsLive, 0);
  // Profile 2 is still listed by the session, so Open gets past the profile and the missing preset
  // 4 can be seen falling back to 0.
  v.profile[eEncNvenc] = 2;
  RecordingOutput output2(v);
  ASSERT_TRUE(encoder.Open(&output2));
  EXPECT_EQ(fakes.Report().presetIndex, 0);
  EXPECT_EQ(fakes.Report().profileIndex, 2);
  encoder.Close();

  // Settings outside the masks of the probe.
  CNvencEncoder fresh;
  v.preset[eEncNvenc] = 4;
  v.profile[eEncNvenc] = 3;
  RecordingOutput output3(v);
  ASSERT_TRUE(fresh.Open(&output3));
  EXPECT_EQ(fakes.Report().presetIndex, 0);
  EXPECT_EQ(fakes.Report().profileIndex, 0);
}

TEST(NvencOpen, RefusesFormatsOutsideTheInputMask) {
  NvidiaFakes fakes;
  FakeGpu gpu = NvidiaFakes::Gpu(6, 1);
  // NV12 is refused here purely because of this mask; the buffer count test opens the same format
  // on an unrestricted GPU.
  gpu.inputFormatMask = kFakeYv12 | kFakeIyuv;
  fakes.SetGpus({gpu});
  for (int32_t format : {int32_t(eFmtNV12), int32_t(eFmtI422), int32_t(eFmtBGRA)}) {
    CNvencEncoder encoder;
    VideoStreamParams v = TestVideoParams(320, 240, format, eEncNvenc);
    RecordingOutput output(v);
    EXPECT_FALSE(encoder.Open(&output)) << format;
    // The encoder is still alive at this point, so the context must have been released by the
    // failing Open itself and not by the destructor.
    EXPECT_EQ(fakes.LiveContexts(), 0);
  }
}

// 1280x720 has 3600 macroblocks, 1920x1080 8160, 3840x2160 32400.
TEST(NvencOpen, BufferCountsByMacroblocksAndRelease) {
  struct Case {
    int width, height, bFrames;
    int32_t buffers;
  };
  // Larger pictures get fewer buffers, which limits memory. Two B-frames bring 1280x720 down from
  // 32 buffers to 6, while 200 B-frames count as zero and give 32 again.
  const Case cases[] = {{1280, 720, 0, 32}, {1920, 1080, 0, 16}, {3840, 2160, 0, 8},
                        {1280, 720, 2, 6},  {1280, 720, 200, 32}};  // B-frames beyond the GOP are none
  NvidiaFakes fakes;
  fakes.SetGpus({NvidiaFakes::Gpu(6, 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " b " << c.bFrames);
    VideoStreamParams v = TestVideoParams(c.width, c.height, eFmtNV12, eEncNvenc);
    v.bFrames = c.bFrames;
    CNvencEncoder encoder;
    RecordingOutput output(v);
    ASSERT_TRUE(encoder.Open(&output));
    EXPECT_EQ(encoder.BufferCount(), c.buffers);
    FakeNvencReport r = fakes.Report();
    EXPECT_EQ(r.inputBuffersCreated, c.buffers);
    EXPECT_EQ(r.bitstreamBuffersCreated, c.buffers);
    EXPECT_EQ(r.eventsLive, c.buffers + 1);  // and the end of stream
    EXPECT_EQ(fakes.LiveContexts(), 1);
    // Counts are read after Close with the encoder still in scope, so the release cannot be
    // credited to its destructor.
    encoder.Close();
    r = fakes.Report();
    EXPECT_EQ(r.inputBuffersLive, 0);
    EXPECT_EQ(r.bitstreamBuffersLive, 0);
    EXPECT_EQ(r.eventsLive, 0);
    EXPECT_EQ(r.sessionsLive, 0);
    EXPECT_EQ(fakes.LiveContexts(), 0);
  }
  // 4096x4096 is 256 x 256 = 65536 macroblocks. 1920x1072 is 120 x 67 = 8040 and keeps 32 buffers,
  // whereas 1080 lines round up to 68 rows, 8160 macroblocks, and get 16; the limit lies between
  // the two.
  EXPECT_EQ(CNvencEncoder::BufferCountFor(4096, 4096, 0), 4);
  EXPECT_EQ(CNvencEncoder::BufferCountFor(1920, 1072, 0), 32);  // 8040 macroblocks
}

// Pictures complete late on the driver's thread; each buffer is written out
// when it is needed again or at the flush, in order, and the presentation
// times follow the pictures coded in them.
TEST(NvencEncode, OutputInOrderWithLateCompletion) {
  // The same expectations hold with and without completion events, so output order and timestamps
  // must not depend on how completion is learned.
  for (int async : {1, 0}) {
    SCOPED_TRACE(async ? "completion events" : "synchronous");
    NvidiaFakes fakes;
    FakeGpu gpu = NvidiaFakes::Gpu(6, 1);
    gpu.asyncEncode = async;
    gpu.completionDelayMs = 2;
    fakes.SetGpus({gpu});
    VideoStreamParams v = TestVideoParams(320, 240, eFmtYV12, eEncNvenc);
    // 45 pictures with a GOP of 25 run past a GOP boundary, so the timestamps are also checked
    // across the start of a second GOP.
    v.gopMax = 25;
    CNvencEncoder encoder;
    RecordingOutput output(v);
    ASSERT_TRUE(encoder.Open(&output));
    EXPECT_EQ(encoder.UsesCompletionEvents(), async == 1);
    ASSERT_EQ(encoder.BufferCount(), 32);
    std::vector<int64_t> ids;
    for (int i = 0; i < 45; ++i) {
      // The timestamps run from 1000 to 1088 in steps of 2, so a unit stamped with its picture
      // index would not match.
      ids.push_back(1000 + 2 * i);
      ASSERT_TRUE(EncodePattern(encoder, i, ids.back()));
      // Nothing comes out until every buffer is in flight.
      if (i == 31) {
        EXPECT_EQ(output.Units().size(), 0u);
      }
    }
    // The first 32 pictures fill the buffers, and each of the other 13 must first write out the
    // buffer it takes over: 45 - 32 = 13. The remaining 32 units come from the flush.
    EXPECT_EQ(output.Units().size(), 13u);
    ASSERT_EQ(encoder.Flush(), NV_ENC_SUCCESS);
    encoder.Release();
    std::vector<RecordingOutput::Unit> units = output.Units();
    ASSERT_EQ(units.size(), ids.size());
    std::vector<int> first = NalTypes(units[0].bytes, true);
    // SPS and PPS alone would be two units; the third is needed for the access unit to hold
    // anything beyond them.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], 7);  // the parameter sets lead the first access unit
    EXPECT_EQ(first[1], 8);
    std::vector<int64_t> presented;
    for (size_t k = 0; k < units.size(); ++k) {
      // Decoding may not come later than presentation, and decode times must strictly rise.
      // Presentation times may step back between units because of the B-frames.
      EXPECT_LE(units[k].dts, units[k].pts) << k;
      if (k > 0) {
        EXPECT_GT(units[k].dts, units[k - 1].dts) << k;
      }
      presented.push_back(units[k].pts);
    }
    // With B-frames the coded order differs, but every frame is presented once.
    EXPECT_NE(presented, ids);
    std::sort(presented.begin(), presented.end());
    EXPECT_EQ(presented, ids);
    FakeNvencReport r = fakes.Report();
    EXPECT_EQ(r.enableEncodeAsync, uint32_t(async));
    EXPECT_EQ(r.pictures, 45);
    EXPECT_EQ(r.endOfStreams, 1);
    // One lock per picture: no bitstream is read twice, and the end of stream adds none.
    EXPECT_EQ(r.bitstreamsLocked, 45);
  }
}

// A picture the driver refuses leaves its buffer free: the flush then has
// nothing to wait for that will never come.
TEST(NvencEncode, RefusedPictureLeavesItsBufferFree) {
  NvidiaFakes fakes;
  FakeGpu gpu = NvidiaFakes::Gpu(6, 1);
  // Pictures 0 to 5 are accepted, and 6 and 7 are refused. The two failures must be reported by
  // the encode call while the six earlier pictures still come out at the flush.
  gpu.failsAfterPictures = 6;
  fakes.SetGpus({gpu});
  VideoStreamParams v = TestVideoParams(320, 240, eFmtYV12, eEncNvenc);
  CNvencEncoder encoder;
  RecordingOutput output(v);
  ASSERT_TRUE(encoder.Open(&output));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(EncodePattern(encoder, i, i), i < 6) << i;
  }
  EXPECT_EQ(encoder.Flush(), NV_ENC_SUCCESS);
  encoder.Release();
  std::vector<RecordingOutput::Unit> units = output.Units();
  ASSERT_EQ(units.size(), 6u);
  // Six units and a set of six different times together show that no picture was lost or written
  // twice.
  std::set<int64_t> presented;
  for (const auto& u : units) presented.insert(u.pts);
  EXPECT_EQ(presented, (std::set<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fakes.Report().sessionsLive, 0);
}

// When the driver never signals the end of stream, Flush must still return, with an error, after
// waiting out its limit. The pictures already coded are delivered in both cases.
TEST(NvencFlush, EndOfStreamWaitIsBounded) {
  for (int signals : {1, 0}) {
    NvidiaFakes fakes;
    FakeGpu gpu = NvidiaFakes::Gpu(6, 1);
    gpu.signalsEndOfStream = signals;
    fakes.SetGpus({gpu});
    VideoStreamParams v = TestVideoParams(320, 240, eFmtYV12, eEncNvenc);
    CNvencEncoder encoder;
    RecordingOutput output(v);
    ASSERT_TRUE(encoder.Open(&output));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(EncodePattern(encoder, i, i));
    }
    // The steady clock cannot jump with changes to the system time, so the measured wait is
    // reliable as a lower bound.
    const auto begin = std::chrono::steady_clock::now();
    const NVENCSTATUS status = encoder.Flush();
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(output.Units().size(), 5u);
    if (signals) {
      EXPECT_EQ(status, NV_ENC_SUCCESS);
    } else {
      EXPECT_EQ(status, NV_ENC_ERR_GENERIC);
      EXPECT_GE(waited, std::chrono::milliseconds(CNvencEncoder::kEndOfStreamWaitMs));
    }
    // Release has to close the session even after a flush that ended in an error.
    encoder.Release();
    EXPECT_EQ(fakes.Report().sessionsLive, 0);
  }
}

// Each chroma row is copied at its own width into the driver's pitch; the
// rest of the driver's row stays as it was and nothing past the frame's
// planes is read (the planes end where the allocation ends).
TEST(NvencCopy, ChromaRowsAreCopiedAtTheirOwnWidth) {
  struct Case {
    int32_t format;
    NV_ENC_BUFFER_FORMAT buffer;
    int chromaRows, chromaBytes, chromaPitchDiv, planes;
  };
  // The width of 66 makes a 4:2:0 chroma row 33 bytes, an odd number well short of the driver's
  // chroma pitch of 128, so copying by pitch or by luma width would show.
  const int w = 66, h = 10;
  const uint32_t pitch = 256;
  const Case cases[] = {
      {eFmtYV12, NV_ENC_BUFFER_FORMAT_YV12, h / 2, w / 2, 2, 2},
      {eFmtI420, NV_ENC_BUFFER_FORMAT_IYUV, h / 2, w / 2, 2, 2},
      {eFmtNV12, NV_ENC_BUFFER_FORMAT_NV12, h / 2, w, 1, 1},
      {eFmtI444, NV_ENC_BUFFER_FORMAT_YUV444, h, w, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    PictureLayout layout;
    ASSERT_TRUE(DescribePicture(c.format, w, h, 0, &layout));
    std::vector<uint8_t> pixels(size_t(layout.size));
    // Since 7 is odd, the pattern repeats only after 256 bytes, so rows taken from a wrong offset
    // are unlikely to match.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 1);
    EncoderFrame frame{};
    frame.pixelFormat = c.format;
    frame.width = w;
    frame.height = h;
    frame.planeCount = layout.planes;
    for (int p = 0; p < 3; ++p) {
      frame.stride[p] = layout.stride[p];
      // A stride of 0 marks a plane the format does not have, such as the third one of NV12, and
      // its pointer stays null.
      frame.plane[p] = layout.stride[p] ? pixels.data() + layout.offset[p] : nullptr;
    }
    // Three full planes of 256 x 10 bytes are enough for 4:4:4, the largest case. The 0xEE fill
    // marks bytes the copy has not touched.
    std::vector<uint8_t> target(size_t(pitch) * h * 3, 0xEE);
    CNvencEncoder::CopyToInputBuffer(frame, c.buffer, h, target.data(), pitch);
    for (int y = 0; y < h; ++y)
      ASSERT_EQ(0, std::memcmp(&target[size_t(y) * pitch], frame.plane[0] + y * frame.stride[0], w)) << y;
    const uint32_t chromaPitch = pitch / c.chromaPitchDiv;
    uint8_t* chroma = target.data() + size_t(pitch) * h;
    for (int p = 0; p < c.planes; ++p) {
      // Chroma planes follow the luma rows without a gap. For YV12 the first starts at 256 x 10 =
      // 2560 and the second at 2560 + 128 x 5 = 3200. They keep the frame's plane order, with no
      // swap between YV12 and I420.
      uint8_t* plane = chroma + size_t(p) * chromaPitch * c.chromaRows;
      for (int y = 0; y < c.chromaRows; ++y) {
        const uint8_t* row = plane + size_t(y) * chromaPitch;
        EXPECT_EQ(0, std::memcmp(row, frame.plane[1 + p] + y * frame.stride[1 + p], size_t(c.chromaBytes)))
            << "plane " << p << " row " << y;
        EXPECT_EQ(row[c.chromaBytes], 0xEE) << "plane " << p << " row " << y;
      }
    }
  }
}
