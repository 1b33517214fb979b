// End-to-end runs of the encoder object: frames and PCM in, an FLV file out,
// read back by ffprobe, ffmpeg and our own walker.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "encoder/ferrox_fixture.h"
#include "encoder/flv_walker.h"

namespace {

struct RunSpec {
  int width = 640;
  int height = 360;
  float fps = 25.0f;
  int frames = 75;
  bool bgra = false;
  int sampleFormat = 0;
  int channels = 2;
  int sampleRate = 44100;
  double level = 0.5;  // -6 dBFS
  bool audio = true;
};

struct RunResult {
  std::string path;
  int framesPushed = 0;
  int64_t samplesPushed = 0;
};

RunResult RecordFlv(CFerrox& f, const RunSpec& spec, const std::string& path, EventLog* events = nullptr) {
  RunResult result;
  result.path = path;
  f.SetSize(spec.width, spec.height, eFmtI420);
  f.SetFps(spec.fps);
  f.SetPreset(eEncX264, 0);
  if (spec.audio) f.SetAudioParam(spec.channels, spec.sampleRate, spec.sampleFormat, 0, 128);
  else f.SetAudioParam(0, 0, 0, 0, 0);
  if (events) f.SetCallback(&EventLog::Callback, events);
  std::u16string target = U16(path);
  EXPECT_EQ(f.SetSaveFile(target.c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
  EXPECT_EQ(f.Start(1u << eOutFlvFile), 1) << GetLastError();
  std::vector<uint8_t> pixels;
  const int samplesPerFrame = int(spec.sampleRate / spec.fps);
  for (int i = 0; i < spec.frames; ++i) {
    if (spec.bgra) {
      MakeBgraFrame(pixels, spec.width, spec.height, i);
      EXPECT_EQ(f.PushVideoFrame(i, -1.0, eFmtBGRA, 0, pixels.data(), spec.width, spec.height), 1);
    } else {
      MakeI420Frame(pixels, spec.width, spec.height, i);
      EXPECT_EQ(f.PushVideoFrame(i, -1.0, eFmtI420, 0, pixels.data(), spec.width, spec.height), 1);
    }
    ++result.framesPushed;
    if (spec.audio) {
      auto pcm = MakeSine(spec.sampleFormat, spec.channels, spec.sampleRate, samplesPerFrame,
                          result.samplesPushed, spec.level);
      int ts = int(result.samplesPushed * 1000 / spec.sampleRate);
      EXPECT_EQ(f.PushAudio(ts, samplesPerFrame, pcm.data()), 1);
      result.samplesPushed += samplesPerFrame;
    }
  }
  f.Stop();
  return result;
}

class FerroxRun : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { FerroxEnvironment::TempRoot(); }
  TempFolder m_folder;
};

}  // namespace

// Each PCM sample format: streams, sizes, rate, duration, a clean decode and
// the tone's level.
TEST_P(FerroxRun, FlvReadsBackWithRightStreamsAndLevel) {
  RunSpec spec;
  spec.sampleFormat = GetParam();
  spec.bgra = true;
  CFerrox f;
  EventLog events;
  RunResult run = RecordFlv(f, spec, m_folder.File("run.flv"), &events);
  EXPECT_EQ(events.Count(eEncOutputError), 0);
  EXPECT_EQ(events.Count(eEncStopped), 1);

  std::string v = ProbeFile(run.path, {"-select_streams", "v:0", "-count_frames", "-show_entries",
                                   "stream=codec_name,width,height,r_frame_rate,nb_read_frames",
                                   "-of", "default=noprint_wrappers=1"});
  EXPECT_EQ(ProbeValue(v, "codec_name"), "h264");
  EXPECT_EQ(ProbeValue(v, "width"), "640");
  EXPECT_EQ(ProbeValue(v, "height"), "360");
  EXPECT_EQ(ProbeValue(v, "r_frame_rate"), "25/1");
  // Every frame pushed is in the file, the ones x264 held back included.
  EXPECT_EQ(ProbeValue(v, "nb_read_frames"), std::to_string(run.framesPushed));

  std::string a = ProbeFile(run.path, {"-select_streams", "a:0", "-show_entries",
                                   "stream=codec_name,sample_rate,channels", "-of",
                                   "default=noprint_wrappers=1"});
  EXPECT_EQ(ProbeValue(a, "codec_name"), "aac");
  EXPECT_EQ(ProbeValue(a, "sample_rate"), "44100");
  EXPECT_EQ(ProbeValue(a, "channels"), "2");

  std::string d = ProbeFile(run.path, {"-show_entries", "format=duration", "-of", "default=noprint_wrappers=1"});
  EXPECT_NEAR(std::stod(ProbeValue(d, "duration")), 3.0, 0.15);

  std::string out;
  EXPECT_EQ(RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i", run.path, "-f", "null", "-"}, &out, true), 0)
      << out;
  EXPECT_EQ(out, "");

  // The level away from the codec's onset and end: a -6 dBFS sine peaks at -6 dB and
  // has a mean of -9 dB.
  std::string level;
  RunProgram({"ffmpeg", "-hide_banner", "-nostats", "-ss", "0.5", "-t", "2", "-i", run.path, "-vn", "-af",
              "volumedetect", "-f", "null", "-"},
             &level, true);
  size_t peak = level.find("max_volume: ");
  size_t mean = level.find("mean_volume: ");
  ASSERT_NE(peak, std::string::npos) << level;
  ASSERT_NE(mean, std::string::npos) << level;
  // The codec's overshoot moves single peaks by up to a decibel; the mean is steadier.
  EXPECT_NEAR(std::stod(level.substr(peak + 12)), -6.0, 1.0) << level;
  EXPECT_NEAR(std::stod(level.substr(mean + 13)), -9.0, 0.6) << level;
}

INSTANTIATE_TEST_SUITE_P(SampleFormats, FerroxRun, ::testing::Values(0, 1, 2));

// Our own walk of the file: the tag chain, the metadata patched at close and
// the exact sequence headers.
TEST(FerroxFlvBytes, TagChainMetadataAndSequenceHeaders) {
  FerroxEnvironment::TempRoot();
  TempFolder folder;
  CFerrox f;
  RunSpec spec;
  RunResult run = RecordFlv(f, spec, folder.File("walk.flv"));
  std::vector<uint8_t> bytes = ReadFileBytes(run.path);
  FlvFile flv = WalkFlv(bytes);
  ASSERT_TRUE(flv.valid) << flv.error;
  EXPECT_EQ(flv.flags, 5);
  EXPECT_EQ(flv.metaCount, 11u);
  const std::vector<std::string> keys = {"width", "height", "framerate", "videocodecid", "duration",
                                         "filesize", "videodatarate", "audiodatarate", "audiosamplerate",
                                         "stereo", "audiocodecid"};
  EXPECT_EQ(flv.metaKeys, keys);
  EXPECT_DOUBLE_EQ(flv.meta["duration"], 75 / 25.0);
  EXPECT_DOUBLE_EQ(flv.meta["filesize"], double(bytes.size()));
  EXPECT_DOUBLE_EQ(flv.meta["audiosamplerate"], 44100);

  // The script tag first; each stream begins with its sequence header. Audio
  // that reaches the writer before the video headers (a loaded machine) comes
  // with its own sequence header ahead of the AVC one.
  ASSERT_GE(flv.tags.size(), 4u);
  EXPECT_EQ(flv.tags[0].type, 18);
  auto firstOf = [&](uint8_t type) {
    for (const FlvTag& t : flv.tags)
      if (t.type == type) return &t;
    return static_cast<const FlvTag*>(nullptr);
  };
  ASSERT_NE(firstOf(9), nullptr);
  ASSERT_NE(firstOf(8), nullptr);
  const FlvTag& avc = *firstOf(9);
  ASSERT_GE(avc.data.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(avc.data.begin(), avc.data.begin() + 6),
            (std::vector<uint8_t>{0x17, 0x00, 0, 0, 0, 0x01}));
  const uint32_t spsLength = Be(&avc.data[11], 2);
  ASSERT_GE(avc.data.size(), 13u + spsLength + 3);
  const uint8_t* sps = &avc.data[13];
  EXPECT_EQ(sps[0] & 0x1F, 7);
  EXPECT_EQ(avc.data[6], sps[1]);  // profile
  EXPECT_EQ(avc.data[7], sps[2]);  // compatibility
  EXPECT_EQ(avc.data[8], sps[3]);  // level
  EXPECT_EQ(avc.data[9], 0xFF);
  EXPECT_EQ(avc.data[10], 0xE1);
  EXPECT_EQ(avc.data[13 + spsLength], 1);
  const uint32_t ppsLength = Be(&avc.data[14 + spsLength], 2);
  EXPECT_EQ(avc.data.size(), 16u + spsLength + ppsLength);
  EXPECT_EQ(avc.data[16 + spsLength] & 0x1F, 8);

  const FlvTag& aac = *firstOf(8);
  EXPECT_EQ(aac.data, (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x10}));  // LC, 44100 Hz, stereo

  // The first frame is a key frame; all frames are NAL units with lengths.
  int video = 0;
  uint64_t videoBytes = 0;
  for (const FlvTag& t : flv.tags) {
    if (t.type != 9 || t.data[1] != 1) continue;
    if (video++ == 0) {
      EXPECT_EQ(t.data[0], 0x17);
    }
    videoBytes += t.data.size();
    uint32_t pos = 5;
    while (pos < t.data.size()) {
      ASSERT_LE(pos + 4, t.data.size());
      uint32_t length = Be(&t.data[pos], 4);
      ASSERT_GT(length, 0u);
      pos += 4 + length;
    }
    EXPECT_EQ(pos, t.data.size());
  }
  EXPECT_EQ(video, 75);
  EXPECT_NEAR(flv.meta["videodatarate"], double(videoBytes) * 8 / 3000.0, 1e-6);
  for (const FlvTag& t : flv.tags) {
    if (t.type == 8 && t.data[1] == 1) {
      EXPECT_EQ(t.data[0], 0xAF);
    }
  }
}

namespace {

// The first decoded picture of a file as I420 bytes.
// The encoder at that size and format in quality mode, where flat areas
// stay exact, writing an FLV file at path.
void ExactFlv(CFerrox& f, int width, int height, int32_t format, const std::string& path) {
  f.SetSize(width, height, format);
  f.SetBitrate(2, 4000, 0, 0);
  const std::u16string p16 = U16(path);
  f.SetSaveFile(p16.c_str(), nullptr, nullptr, 0, nullptr);
}

std::string FirstPicture(const std::string& path) {
  std::string raw;
  EXPECT_EQ(RunProgram({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                        "yuv420p", "-"},
                       &raw),
            0);
  return raw;
}

int Luma(const std::string& raw, int width, int x, int y) { return uint8_t(raw[size_t(y) * width + x]); }

void FillBgra(std::vector<uint8_t>& pixels, int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  pixels.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
}

}  // namespace

// Pictures of another size are fitted with black bars; an overlay reaching
// out of the frame shrinks the picture so that both fit; colours survive.
// Sound goes where its stamps put it. A tone in 200 ms chunks (not a whole
// number of codec frames), each stamped in whole ms (within one of where
// the sound so far ends, it goes on): the stamps of the sixth leave 100 ms
// after the fifth, which become silence, and those of the eleventh come
// 60 ms before the tenth ends, whose last 60 ms the eleventh's first
// samples give way to. Every packet's tag is on the run of its samples.
TEST(FerroxFlvBytes, SoundGoesWhereItsStampsPutIt) {
  FerroxEnvironment::TempRoot();
  TempFolder folder;
  CFerrox f;
  f.SetSize(64, 64, eFmtI420);  // no picture comes
  f.SetAudioParam(2, 44100, eSampleS16, 0, 128);
  const std::string path = folder.File("stamps.flv");
  ASSERT_EQ(f.SetSaveFile(U16(path).c_str(), nullptr, nullptr, eOutFlvFile, nullptr), 1);
  ASSERT_EQ(f.Start(1u << eOutFlvFile), 1) << GetLastError();
  constexpr int kChunk = 8820;  // 200 ms
  int64_t at = 44100;           // where a chunk's first sample is stamped, in samples
  for (int i = 0; i < 15; ++i) {
    if (i == 5) at += 4410;
    if (i == 10) at -= 2646;
    auto pcm = MakeSine(eSampleS16, 2, 44100, kChunk, at, 0.5);
    ASSERT_EQ(f.PushAudio(int((at * 1000 + 22050) / 44100), kChunk, pcm.data()), 1);
    at += kChunk;
  }
  f.Stop();
  FlvFile flv = WalkFlv(ReadFileBytes(path));
  ASSERT_TRUE(flv.valid) << flv.error;
  int64_t frame = 0;
  uint32_t first = 0;
  for (const FlvTag& t : flv.tags) {
    if (t.type != 8 || t.data.size() < 2 || t.data[1] != 1) continue;
    if (frame == 0) first = t.timeMs;
    EXPECT_EQ(t.timeMs - first, uint32_t((frame * 1024 * 1000 + 22050) / 44100)) << "frame " << frame;
    ++frame;
  }
  // Decoded, the sound follows the codec's 1024 samples of priming; in
  // 5 ms windows: the tone, the 100 ms of silence after the fifth chunk,
  // the tone again to the end of the last chunk (the stop keeps all of it).
  std::string decoded;
  RunProgram({"ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-f", "f32le", "-"}, &decoded);
  std::vector<float> samples(decoded.size() / 4);
  std::memcpy(samples.data(), decoded.data(), samples.size() * 4);
  constexpr size_t kWindow = 220, kPriming = 1024;
  std::string shape;  // one letter a window: t tone, s silence
  for (size_t from = kPriming; from + kWindow <= samples.size(); from += kWindow) {
    double energy = 0;
    for (size_t k = from; k < from + kWindow; ++k) energy += double(samples[k]) * samples[k];
    shape += std::sqrt(energy / kWindow) > 0.1 ? 't' : 's';
  }
  const size_t gapStart = shape.find('s');
  const size_t toneAgain = shape.find('t', gapStart);
  const size_t toneEnd = shape.find_last_of('t') + 1;
  ASSERT_NE(gapStart, std::string::npos) << shape;
  ASSERT_NE(toneAgain, std::string::npos) << shape;
  // Windows are 5 ms: each edge within one.
  EXPECT_NEAR(double(gapStart), 200.0, 1.0) << shape;
  EXPECT_NEAR(double(toneAgain - gapStart), 20.0, 1.0) << shape;
  EXPECT_NEAR(double(toneEnd), 608.0, 1.0) << shape;
  EXPECT_GE(shape.find('s', toneAgain), toneEnd) << shape;
}

TEST(FerroxPictures, LetterboxOverlayAndColours) {
  FerroxEnvironment::TempRoot();
  TempFolder folder;
  struct Case {
    const char* what;
    int inW, inH;
    bool overlay;
  } cases[] = {{"scaled 16:9", 1920, 1080, false}, {"letterboxed 5:4", 1280, 1024, false},
               {"overlay outside", 1280, 720, true}};
  for (const Case& c : cases) {
    CFerrox f;
    const std::string path = folder.File("pic.flv");
    ExactFlv(f, 1280, 720, eFmtYV12, path);
    std::vector<uint8_t> white;
    FillBgra(white, 400, 300, 255, 255, 255);
    OverlayPicture overlay{400, 300, 0, RECT{1000, 500, 1400, 800}, white.data()};
    if (c.overlay) {
      ASSERT_EQ(f.SetOverlay(&overlay), 1);
    }
    ASSERT_EQ(f.Start(1), 1) << GetLastError();
    std::vector<uint8_t> red;
    FillBgra(red, c.inW, c.inH, 0, 0, 255);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.PushVideoFrame(i, -1, eFmtBGRA, 0, red.data(), c.inW, c.inH), 1);
    f.Stop();
    std::string raw = FirstPicture(path);
    ASSERT_EQ(raw.size(), size_t(1280 * 720 * 3 / 2)) << c.what;
    const std::string what = c.what;
    EXPECT_NEAR(Luma(raw, 1280, 640, 100), 81, 3) << what;  // red
    const uint8_t* u = reinterpret_cast<const uint8_t*>(raw.data()) + 1280 * 720;
    const uint8_t* v = u + 640 * 360;
    EXPECT_NEAR(u[50 * 640 + 320], 90, 3) << what;
    EXPECT_NEAR(v[50 * 640 + 320], 239, 3) << what;
    if (what == "scaled 16:9") {
      EXPECT_NEAR(Luma(raw, 1280, 2, 2), 81, 3);
      EXPECT_NEAR(Luma(raw, 1280, 1277, 717), 81, 3);
    } else if (what == "letterboxed 5:4") {
      EXPECT_NEAR(Luma(raw, 1280, 100, 360), 16, 3);   // bar
      EXPECT_NEAR(Luma(raw, 1280, 1180, 360), 16, 3);  // bar
      EXPECT_NEAR(Luma(raw, 1280, 200, 360), 81, 3);   // picture from 190 on
    } else {
      EXPECT_NEAR(Luma(raw, 1280, 4, 360), 16, 3);      // the picture moved right by 10
      EXPECT_NEAR(Luma(raw, 1280, 1000, 600), 234, 3);  // overlay, white
      EXPECT_NEAR(Luma(raw, 1280, 1275, 600), 16, 3);   // right of the overlay
      EXPECT_NEAR(Luma(raw, 1280, 800, 690), 16, 3);    // below the shrunk picture
    }
  }
}

// Packed 4:2:2 input that needs conversion keeps its colours: the left half
// red, the right half blue (BT.601 limited range), at the encoded size and
// scaled up, in both byte orders.
TEST(FerroxPictures, PackedYuv422ColoursSurvive) {
  FerroxEnvironment::TempRoot();
  TempFolder folder;
  struct Yuv {
    uint8_t y, u, v;
  };
  const Yuv red{81, 90, 240}, blue{41, 240, 110};
  for (int format : {int(eFmtYUY2), int(eFmtUYVY)}) {
    for (int width : {640, 320}) {
      const int height = width * 9 / 16;
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(width));
      std::vector<uint8_t> packed(size_t(width) * height * 2);
      for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; x += 2) {
          const Yuv& c = x < width / 2 ? red : blue;
          uint8_t* pair = packed.data() + size_t(row) * width * 2 + size_t(x) * 2;
          const uint8_t yuy2[4] = {c.y, c.u, c.y, c.v}, uyvy[4] = {c.u, c.y, c.v, c.y};
          std::memcpy(pair, format == eFmtYUY2 ? yuy2 : uyvy, 4);
        }
      CFerrox f;
      const std::string path = folder.File("packed.flv");
      ExactFlv(f, 640, 360, eFmtI420, path);
      ASSERT_EQ(f.Start(1), 1) << GetLastError();
      for (int i = 0; i < 3; ++i) ASSERT_EQ(f.PushVideoFrame(i, -1, format, 0, packed.data(), width, height), 1);
      f.Stop();
      const std::string raw = FirstPicture(path);
      ASSERT_EQ(raw.size(), size_t(640 * 360 * 3 / 2));
      const uint8_t* u = reinterpret_cast<const uint8_t*>(raw.data()) + 640 * 360;
      const uint8_t* v = u + 320 * 180;
      for (const auto& [x, c] : {std::pair{100, red}, std::pair{540, blue}}) {
        EXPECT_NEAR(Luma(raw, 640, x, 180), c.y, 3) << x;
        EXPECT_NEAR(u[90 * 320 + x / 2], c.u, 3) << x;
        EXPECT_NEAR(v[90 * 320 + x / 2], c.v, 3) << x;
      }
    }
  }
}

// libFerrox.so opened as a host opens it, and its two exports.
class FerroxExports : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("CASTDESK_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    library = dlopen((std::string(bin) + "/libFerrox.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    create = reinterpret_cast<IFerrox* (*)()>(dlsym(library, "CreateFerrox"));
    destroy = reinterpret_cast<void (*)(IFerrox*)>(dlsym(library, "DestroyFerrox"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
  }
  void TearDown() override {
    if (library) dlclose(library);
  }

  void* library = nullptr;
  IFerrox* (*create)() = nullptr;
  void (*destroy)(IFerrox*) = nullptr;
};

// The export of libFerrox.so makes a working object.
TEST_F(FerroxExports, CreateAndDestroyThroughTheLibrary) {
  IFerrox* f = create();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetWidth(), 1280);
  EXPECT_NE(f->GetLogger(), nullptr);
  destroy(f);
  destroy(nullptr);
}

// One last-error slot per thread for the whole process: the codes that
// libFerrox.so sets are read here, in another module, and by a host that
// looks the function up by name.
TEST_F(FerroxExports, LastErrorIsOneSlotForTheProcess) {
  auto byName = reinterpret_cast<uint32_t (*)()>(dlsym(RTLD_DEFAULT, "GetLastError"));
  ASSERT_NE(byName, nullptr) << "GetLastError is not exported";
  IFerrox* f = create();
  ASSERT_NE(f, nullptr);
  SetLastError(0);
  EXPECT_EQ(f->Start(0), 0);
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(byName(), uint32_t(ERROR_INVALID_PARAMETER));
  // Each thread has its own value.
  std::thread([&] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(f->Start(1u << eOutFlvFile), 0);  // no path set
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_NAME));
  destroy(f);
}

// A neutral grey stays neutral through conversion, x264 and a reader: the
// planes hold chroma 128 and ffmpeg's RGB has no cast, whether the picture
// is copied at its size or scaled.
TEST(FerroxPictures, GreysStayNeutralInTheFile) {
  FerroxEnvironment::TempRoot();
  TempFolder folder;
  for (const int inW : {1280, 1920}) {
    const int inH = inW * 9 / 16;
    CFerrox f;
    const std::string path = folder.File("grey.flv");
    ExactFlv(f, 1280, 720, eFmtI420, path);
    ASSERT_EQ(f.Start(1), 1) << GetLastError();
    std::vector<uint8_t> grey;
    FillBgra(grey, inW, inH, 53, 53, 53);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.PushVideoFrame(i, -1, eFmtBGRA, 0, grey.data(), inW, inH), 1);
    f.Stop();
    const std::string raw = FirstPicture(path);
    ASSERT_EQ(raw.size(), size_t(1280 * 720 * 3 / 2)) << inW;
    const uint8_t* u = reinterpret_cast<const uint8_t*>(raw.data()) + 1280 * 720;
    const uint8_t* v = u + 640 * 360;
    EXPECT_EQ(Luma(raw, 1280, 640, 360), 62) << inW;
    EXPECT_EQ(u[180 * 640 + 320], 128) << inW;
    EXPECT_EQ(v[180 * 640 + 320], 128) << inW;
    std::string rgb;
    ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-"},
                         &rgb),
              0);
    ASSERT_EQ(rgb.size(), size_t(1280 * 720 * 3));
    const uint8_t* centre = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(360) * 1280 + 640) * 3;
    EXPECT_EQ(centre[0], centre[1]) << inW;
    EXPECT_EQ(centre[1], centre[2]) << inW;
    EXPECT_NEAR(centre[1], 53, 1) << inW;
  }
}
