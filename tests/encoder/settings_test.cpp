// The encoder object's setters, getters and their limits. The settings
// records are packed: their fields are read by value (unary +).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "encoder/ferrox_object.h"

namespace {

// Exercises how a CFerrox object stores, rounds, clamps or refuses settings, without ever starting
// an encode. Each test builds its own objects, calls setters that return 1 for accepted and 0 for
// refused, and reads the outcome through getters or the records behind GetVideoParams and
// GetAudioParams. CloudAnswer stands in for the host: registered as the user pointer of
// SetCallback, it counts URL queries and supplies the answer that SetSaveFile then accepts or
// refuses.
struct CloudAnswer {
  const char16_t* answer = nullptr;
  int queries = 0;
  // Static, so it fits a plain function pointer; the instance travels in user. Other events return
  // early, which keeps queries a count of URL requests alone. For this event param2 is the address
  // of a string pointer to fill in.
  static void Callback(int event, int, void* param2, void* user) {
    auto* self = static_cast<CloudAnswer*>(user);
    if (event != eEncQueryCloudUrl) return;
    ++self->queries;
    *static_cast<const char16_t**>(param2) = self->answer;
  }
};

}  // namespace

TEST(FerroxSettings, DefaultsOfANewObject) {
  CFerrox f;
  EXPECT_EQ(f.GetWidth(), 1280);
  EXPECT_EQ(f.GetHeight(), 720);
  EXPECT_FLOAT_EQ(f.GetFps(), 25.0f);
  EXPECT_EQ(f.GetSelectedEncoder(), eEncX264);
  EXPECT_EQ(f.GetPixelFormat(), eFmtI420);
  // The -1 start values expose a getter that leaves an output unwritten, since none of the
  // expected values is -1.
  int rc = -1, kbps = -1, peak = -1, vbv = -1;
  f.GetBitrate(&rc, &kbps, &peak, &vbv);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kbps, 1000);
  EXPECT_EQ(peak, 0);
  EXPECT_EQ(vbv, 0);
  EXPECT_EQ(f.GetProfile(0), 2);
  EXPECT_EQ(f.GetProfile(1), 1);
  EXPECT_EQ(f.GetPreset(0), 1);
  const AudioStreamParams* a = f.GetAudioParams();
  // EXPECT_EQ takes its arguments by reference, which suits packed fields badly; unary + passes a
  // promoted copy instead.
  EXPECT_EQ(+a->enabled, 0);
  EXPECT_EQ(+a->channels, 2);
  EXPECT_EQ(+a->bitsPerSample, 16);
  EXPECT_EQ(+a->sampleRate, 22050u);
  EXPECT_EQ(+a->kbps, 128);
  EXPECT_EQ(+f.GetVideoParams()->enabled, 1);
  EXPECT_EQ(f.IsRunning(), 0);
  EXPECT_NE(f.GetLogger(), nullptr);
}

TEST(FerroxSettings, EncoderKindsAndMasks) {
  // An empty driver folder: the NVIDIA kinds are unusable whatever this
  // machine has installed.
  char folder[] = "/tmp/no-nvidia-XXXXXX";
  // mkdtemp writes the real name over the X's, so folder must be a writable array, and it later
  // serves setenv and rmdir.
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Set before the object is constructed, so the override holds whether the variable is read at
  // construction or at a later query.
  setenv("FERROX_NVIDIA_DRIVER_DIR", folder, 1);
  CFerrox f;
  int profiles = 0, presets = 0, formats = 0;
  EXPECT_EQ(f.EncoderIsUsable(0, &profiles, &presets, &formats), 1);
  EXPECT_EQ(profiles, 15);
  EXPECT_EQ(presets, 0x3FF);
  // As bits, 0xEC7F has 0 to 6, 10, 11 and 13 to 15 set.
  EXPECT_EQ(formats, 0xEC7F);
  EXPECT_EQ(f.EncoderIsUsable(0, nullptr, nullptr, nullptr), 1);
  // No NVIDIA driver; other kinds never exist.
  for (int kind : {1, 2, 3, -1}) {
    EXPECT_EQ(f.EncoderIsUsable(kind, nullptr, nullptr, nullptr), 0) << kind;
    EXPECT_EQ(f.SelectEncoder(kind), 0) << kind;
  }
  EXPECT_EQ(f.SelectEncoder(0), 1);
  EXPECT_EQ(f.GetSelectedEncoder(), 0);
  // The environment belongs to the whole process, so the override must not leak into later tests.
  unsetenv("FERROX_NVIDIA_DRIVER_DIR");
  rmdir(folder);
}

TEST(FerroxSettings, SetSizeRoundsByFormat) {
  // Rounding goes up to even and depends on the format: 1281x719 becomes 1282x720 for format 1,
  // 1282x719 for 4 and 9, and stays as it is for 10 and 15. Either side may be 4096 but not 4097.
  struct Case {
    int width, height, format, result, encW, encH;
  } cases[] = {
      {1281, 719, 1, 1, 1282, 720},  {1281, 719, 4, 1, 1282, 719}, {1281, 719, 15, 1, 1281, 719},
      {4097, 10, 0, 0, 0, 0},        {10, 4097, 0, 0, 0, 0},       {4096, 4096, 0, 1, 4096, 4096},
      {1281, 719, 9, 1, 1282, 719},  {1281, 719, 10, 1, 1281, 719},
  };
  for (const Case& c : cases) {
    CFerrox f;
    EXPECT_EQ(f.SetSize(c.width, c.height, c.format), c.result) << c.width << "x" << c.height << " " << c.format;
    if (!c.result) continue;
    EXPECT_EQ(+f.GetVideoParams()->encWidth, c.encW);
    EXPECT_EQ(+f.GetVideoParams()->encHeight, c.encH);
    // The getters return the size as requested, 1281, while encWidth holds the rounded 1282.
    EXPECT_EQ(f.GetWidth(), c.width);
    EXPECT_EQ(f.GetHeight(), c.height);
    EXPECT_EQ(f.GetPixelFormat(), c.format);
  }
  CFerrox f;
  // A zero width is accepted and turns video off.
  EXPECT_EQ(f.SetSize(0, 720, 0), 1);
  EXPECT_EQ(+f.GetVideoParams()->enabled, 0);
}

TEST(FerroxSettings, FpsLimits) {
  struct Case {
    float fps;
    int result;
  } cases[] = {{0.5f, 0}, {61.0f, 0}, {60.0f, 1}, {1.0f, 1}, {29.97f, 1}, {-1.0f, 0}};
  for (const Case& c : cases) {
    CFerrox f;
    EXPECT_EQ(f.SetFps(c.fps), c.result) << c.fps;
    // The range is 1 to 60 inclusive; a refused rate leaves the default 25.
    EXPECT_FLOAT_EQ(f.GetFps(), c.result ? c.fps : 25.0f);
  }
}

TEST(FerroxSettings, BitrateAndFrameParamsClampNegatives) {
  CFerrox f;
  EXPECT_EQ(f.SetBitrate(1, 2500, -5, -7), 1);
  int rc, kbps, peak, vbv;
  f.GetBitrate(&rc, &kbps, &peak, &vbv);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(kbps, 2500);
  EXPECT_EQ(peak, 0);
  EXPECT_EQ(vbv, 0);
  // Every output is optional, so a call with all nulls must simply return.
  f.GetBitrate(nullptr, nullptr, nullptr, nullptr);
  // Negatives become 0 rather than failing the call, and a gopMin of 5 above the resulting gopMax
  // of 0 is kept.
  EXPECT_EQ(f.SetFrameParams(-1, 5, -2, 3), 1);
  int gopMax, gopMin, ref, bf;
  f.GetFrameParams(&gopMax, &gopMin, &ref, &bf);
  EXPECT_EQ(gopMax, 0);
  EXPECT_EQ(gopMin, 5);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(bf, 3);
}

TEST(FerroxSettings, AudioParamChannelsAndDisabling) {
  CFerrox f;
  EXPECT_EQ(f.SetAudioParam(2, 44100, 2, 0, 96), 1);
  // Fetched once and reread after each later setter, so the test relies on this pointer showing
  // the live record, not a snapshot.
  const AudioStreamParams* a = f.GetAudioParams();
  EXPECT_EQ(+a->enabled, 1);
  EXPECT_EQ(+a->bitsPerSample, 32);
  EXPECT_EQ(+a->sampleFormat, 2);
  // Three channels are refused and change nothing.
  EXPECT_EQ(f.SetAudioParam(3, 48000, 0, 0, 64), 0);
  EXPECT_EQ(+a->sampleRate, 44100u);
  EXPECT_EQ(+a->kbps, 96);
  // High bits of the channel count are ignored by the test.
  EXPECT_EQ(f.SetAudioParam(0x10001, 48000, 0, 0, 64), 1);
  // Only the low 16 bits count: 0x10001 is stored as 1 channel.
  EXPECT_EQ(+a->channels, 1);
  EXPECT_EQ(+a->bitsPerSample, 16);
  // Zero channels or a zero sample rate is a valid way to switch audio off, so the call returns 1.
  EXPECT_EQ(f.SetAudioParam(0, 44100, 0, 0, 64), 1);
  EXPECT_EQ(+a->enabled, 0);
  EXPECT_EQ(f.SetAudioParam(2, 0, 0, 0, 64), 1);
  EXPECT_EQ(+a->enabled, 0);
}

TEST(FerroxSettings, SaveFileTargetsAndRtmpUrls) {
  CFerrox f;
  // Indices 4 to 6 need an rtmp URL with both host and path; the scheme's case is ignored, and a
  // login, port and query are allowed. Index 9 cannot be set directly, though GetSaveFile can read
  // it.
  struct Case {
    int index;
    const char16_t* target;
    int result;
  } cases[] = {
      {5, u"http://live.example.com/app/key", 0},
      {5, u"rtmp:///app/key", 0},
      {4, u"rtmp://live.example.com", 0},
      {6, u"RTMP://live.example.com/app/key", 1},
      {4, u"rtmp://user:pw@live.example.com:1935/app/key?x=1", 1},
      {0, u"/tmp/a.flv", 1},
      {9, u"/tmp/a.flv", 0},
      {-1, u"/tmp/a.flv", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.SetSaveFile(c.target, nullptr, nullptr, c.index, nullptr), c.result)
        << c.index << " " << std::u16string(c.target).size();

  const int64_t offset = 1234;
  EXPECT_EQ(f.SetSaveFile(u"/tmp/b.flv", u"two", nullptr, 0, &offset), 1);
  int64_t got = 0;
  const char16_t* text2 = nullptr;
  const char16_t* text3 = nullptr;
  EXPECT_EQ(std::u16string(f.GetSaveFile(0, &got, &text2, &text3)), u"/tmp/b.flv");
  EXPECT_EQ(got, 1234);
  EXPECT_EQ(std::u16string(text2), u"two");
  // A text passed as null reads back as an empty string.
  EXPECT_EQ(std::u16string(text3), u"");
  // Null marks an index out of range; an unset slot such as 2 gives an empty string.
  EXPECT_EQ(f.GetSaveFile(10, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(std::u16string(f.GetSaveFile(2, nullptr, nullptr, nullptr)), u"");
}

TEST(FerroxSettings, CloudOutputAsksTheHostForItsUrl) {
  CFerrox f;
  // Without a callback the user id is kept and the URL stays empty.
  EXPECT_EQ(f.SetSaveFile(u"user-1", nullptr, nullptr, 3, nullptr), 1);
  EXPECT_EQ(std::u16string(f.GetSaveFile(9, nullptr, nullptr, nullptr)), u"");
  EXPECT_EQ(std::u16string(f.GetSaveFile(3, nullptr, nullptr, nullptr)), u"user-1");

  CloudAnswer host;
  f.SetCallback(&CloudAnswer::Callback, &host);
  host.answer = u"rtmp://push.example.com/live/abc";
  EXPECT_EQ(f.SetSaveFile(u"user-2", nullptr, nullptr, 3, nullptr), 1);
  // One query per call; the earlier call, made before the callback was set, is not counted.
  EXPECT_EQ(host.queries, 1);
  EXPECT_EQ(std::u16string(f.GetSaveFile(9, nullptr, nullptr, nullptr)), u"rtmp://push.example.com/live/abc");
  EXPECT_EQ(std::u16string(f.GetSaveFile(3, nullptr, nullptr, nullptr)), u"user-2");

  // No answer, an empty one or a URL that is not rtmp fails the whole call. The cast gives the
  // list a single element type.
  for (const char16_t* bad : {static_cast<const char16_t*>(nullptr), u"", u"http://push.example.com/live/abc"}) {
    host.answer = bad;
    EXPECT_EQ(f.SetSaveFile(u"user-3", nullptr, nullptr, 3, nullptr), 0);
  }
}

TEST(FerroxSettings, OverlayPictureChecks) {
  CFerrox f;
  uint32_t pixels[4] = {};
  OverlayPicture p{};
  p.width = 2;
  p.height = 2;
  p.area = RECT{10, 10, 20, 20};
  p.pixels = pixels;
  EXPECT_EQ(f.SetOverlay(&p), 1);
  // Each bad picture starts as a fresh copy of the accepted one, so a refusal has one possible
  // cause.
  OverlayPicture bad = p;
  bad.area.right = bad.area.left;
  EXPECT_EQ(f.SetOverlay(&bad), 0);
  bad = p;
  bad.pixels = nullptr;
  EXPECT_EQ(f.SetOverlay(&bad), 0);
  bad = p;
  bad.height = 0;
  EXPECT_EQ(f.SetOverlay(&bad), 0);
  // Null is a valid argument, not an error.
  EXPECT_EQ(f.SetOverlay(nullptr), 1);
}
