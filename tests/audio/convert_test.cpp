// Sample conversion, speaker layouts and routes, limiter and resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/front/audio_format.h"
#include "audio/front/resample_stream.h"
#include "wave_format.h"

namespace {

// Builds wave formats by hand and checks how they are classified and refused, then runs samples
// through ResampleStream and compares values, channel routes, limiter gain and frame counts with
// worked numbers. The sample tests put the internal float format on one side, so each conversion
// is seen alone. A stream carries its limiter gain and resampling position from one Convert call
// to the next, so the limiter and long-run tests must feed a single stream in order. The last test
// fills a WAV writer to a small limit and reads the file's bytes back.
WAVEFORMATEXTENSIBLE Extensible(uint16_t channels, uint32_t rate, uint16_t bits, DWORD mask,
                                const GUID& sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format = PlainFormat(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
  // The extension after the plain header is 22 bytes: 2 for the valid bits, 4 for the channel mask
  // and 16 for the subformat GUID.
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = mask;
  f.SubFormat = sub;
  return f;
}

// Same width as ordinary 32-bit float, but the tag alone makes SampleKindOf answer KindInternal
// instead of KindF32.
WAVEFORMATEX Internal(uint16_t channels, uint32_t rate) { return PlainFormat(kInternalFloatTag, channels, rate, 32); }

}  // namespace

TEST(SampleKind, ClassifiesFormats) {
  // Puts a plain header into the larger structure so that both sorts fit in one table; the
  // extension stays zero.
  auto plain = [](const WAVEFORMATEX& f) {
    WAVEFORMATEXTENSIBLE e{};
    e.Format = f;
    return e;
  };
  struct Case {
    WAVEFORMATEXTENSIBLE format;
    ESampleKind kind;
  } cases[] = {
      {plain(PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 8)), KindU8},
      {plain(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16)), KindS16},
      {plain(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 24)), KindS24},
      {plain(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 32)), KindS32},
      {plain(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32)), KindF32},
      {plain(Internal(2, 48000)), KindInternal},
      {Extensible(2, 48000, 32, 3, KSDATAFORMAT_SUBTYPE_PCM), KindS32},
      {Extensible(2, 48000, 32, 3), KindF32},
      {Extensible(2, 48000, 16, 3, KSDATAFORMAT_SUBTYPE_PCM), KindS16},
  };
  // The two 32-bit extensible rows differ only in SubFormat, so SampleKindOf has to read past the
  // WAVEFORMATEX it is given. The header must therefore stay inside its full structure here; a
  // copied Format alone would lose the GUID.
  for (const Case& c : cases)
    EXPECT_EQ(SampleKindOf(c.format.Format), c.kind) << c.format.Format.wBitsPerSample;
}

TEST(SampleKind, RefusesFormatsWithoutFramesOrRate) {
  WAVEFORMATEX ok = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
  EXPECT_TRUE(IsUsableFormat(ok));
  WAVEFORMATEX noChannels = ok;
  noChannels.nChannels = 0;
  // Zeroed along with the channels, so the block size still agrees with them and the missing
  // channels are the only reason to refuse.
  noChannels.nBlockAlign = 0;
  // 4 Hz is refused and 5 Hz is accepted at the end of the test, which fixes the lowest rate.
  WAVEFORMATEX slow = PlainFormat(WAVE_FORMAT_PCM, 2, 4, 16);
  WAVEFORMATEX badBlock = ok;
  // Two 16-bit channels make 4 bytes a frame, so 3 contradicts the other fields.
  badBlock.nBlockAlign = 3;
  WAVEFORMATEX oddBits = PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 12);
  WAVEFORMATEX many = PlainFormat(WAVE_FORMAT_PCM, 19, 48000, 16);
  for (const WAVEFORMATEX& f : {noChannels, slow, badBlock, oddBits, many}) {
    EXPECT_FALSE(IsUsableFormat(f));
    // A refused format shows only in IsValid, not as an exception from the constructor, so a
    // caller has to ask before converting.
    ResampleStream stream(f, Internal(2, 48000));
    EXPECT_FALSE(stream.IsValid());
  }
  EXPECT_TRUE(IsUsableFormat(PlainFormat(WAVE_FORMAT_PCM, 1, 5, 16)));
}

// One sample of each kind in, one internal float out, and back.
TEST(SampleConversion, EveryKindToFloatAndBack) {
  // Sample bytes are little-endian. For 8 bits the midpoint is 127 and the scale 127: 0 gives (0 -
  // 127) / 127 = -1, and 255 gives 128 / 127, slightly over full scale. For 16 bits, 00 C0 is
  // 0xC000 = -16384, divided by 32767.
  struct Case {
    WAVEFORMATEX format;
    std::vector<uint8_t> sample;
    float value;
  } cases[] = {
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 8), {127}, 0.0f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 8), {0}, -1.0f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 8), {255}, 128.0f / 127.0f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16), {0xFF, 0x7F}, 1.0f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16), {0x00, 0xC0}, -16384.0f / 32767.0f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 24), {0x00, 0x00, 0x40}, 0.5f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 24), {0x00, 0x00, 0x80}, -1.0f},
      {PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 32), {0x00, 0x00, 0x00, 0xC0}, -0.5f},
      {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 32), {0x00, 0x00, 0x40, 0x3F}, 0.75f},
  };
  for (const Case& c : cases) {
    ResampleStream in(c.format, Internal(1, 8000));
    ASSERT_TRUE(in.IsValid());
    // No case expects 99, so an output that was never written fails the comparison.
    float out = 99.0f;
    ASSERT_EQ(in.Convert(1, c.sample.data(), &out), 1u);
    EXPECT_FLOAT_EQ(out, c.value) << c.format.wBitsPerSample;

    // Back to the same kind gives the same bytes (8-bit -1.0 and 24/32-bit
    // full negative scale round-trip too).
    ResampleStream back(Internal(1, 8000), c.format);
    ASSERT_TRUE(back.IsValid());
    // The filler shows up in the comparison if the stream writes fewer bytes than the sample has.
    std::vector<uint8_t> bytes(c.sample.size(), 0xAA);
    // The 8-bit 255 comes in as 128 / 127; held to 1.0 it goes back as 254, not 255, which is why
    // the byte comparison below leaves that case out.
    float limited = std::fmin(out, 1.0f);
    ASSERT_EQ(back.Convert(1, &limited, bytes.data()), 1u);
    if (c.value <= 1.0f) {
      EXPECT_EQ(bytes, c.sample) << c.format.wBitsPerSample;
    }
  }
}

TEST(SampleConversion, FullScaleWritesTheLargestValue) {
  const float one = 1.0f;
  // The return values of Convert are not checked here; starting from zero makes a missing write
  // fail instead.
  uint8_t u8 = 0;
  int16_t s16 = 0;
  int32_t s32 = 0;
  ResampleStream toU8(Internal(1, 8000), PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 8));
  ResampleStream toS16(Internal(1, 8000), PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16));
  ResampleStream toS32(Internal(1, 8000), PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 32));
  toU8.Convert(1, &one, &u8);
  toS16.Convert(1, &one, &s16);
  toS32.Convert(1, &one, &s32);
  // 1.0 x 127 + 127 = 254, so 255 is never produced from full scale.
  EXPECT_EQ(u8, 254);
  EXPECT_EQ(s16, 32767);
  // A float cannot hold 2147483647 and rounds it to 2147483648, one more than int32_t can take, so
  // the conversion has to stop at the largest value explicitly.
  EXPECT_EQ(s32, 2147483647);
}

TEST(SpeakerLayout, MaskOrderFillAndCap) {
  // Shared by all the calls below; the count BuildLayout returns tells how many entries belong to
  // the latest one.
  ChannelEntry entries[kSpeakerPositions];
  // FC only, two channels: FC, then the first free position.
  auto fcOnly = Extensible(2, 48000, 32, 0x4);
  ASSERT_EQ(BuildLayout(fcOnly.Format, entries), 2u);
  EXPECT_EQ(entries[0].position, SpFC);
  EXPECT_EQ(entries[0].channel, 0u);
  EXPECT_EQ(entries[1].position, SpFL);
  EXPECT_EQ(entries[1].channel, 1u);
  // A mask naming more speakers than channels is cut to the channels.
  auto tooMany = Extensible(2, 48000, 32, 0x3F);
  EXPECT_EQ(BuildLayout(tooMany.Format, entries), 2u);
  // Mono without a mask, and plain stereo.
  EXPECT_EQ(BuildLayout(PlainFormat(WAVE_FORMAT_PCM, 1, 8000, 16), entries), 1u);
  // A single channel gets a position of its own rather than front left, so the routes can weight
  // it differently from the left half of a stereo pair.
  EXPECT_EQ(entries[0].position, SpMONO);
  // An extensible header with an empty mask must give the same layout as a plain mono header.
  auto monoNoMask = Extensible(1, 48000, 32, 0);
  EXPECT_EQ(BuildLayout(monoNoMask.Format, entries), 1u);
  EXPECT_EQ(entries[0].position, SpMONO);
}

namespace {

struct Term {
  uint32_t channel;
  float weight;
};

// One inner list per route, and one route per output channel. The terms are copied out because the
// stream, which holds the routes, ends with this function.
std::vector<std::vector<Term>> RoutesOf(const WAVEFORMATEX& in, const WAVEFORMATEX& out) {
  ResampleStream stream(in, out);
  std::vector<std::vector<Term>> routes;
  for (uint32_t k = 0; k < stream.RouteCount(); ++k) {
    routes.emplace_back();
    const ChannelRoute& r = stream.Route(k);
    for (uint32_t t = 0; t < r.count; ++t) routes.back().push_back({r.terms[t].channel, r.terms[t].weight});
  }
  return routes;
}

void ExpectRoutes(const std::vector<std::vector<Term>>& got, const std::vector<std::vector<Term>>& want) {
  // Sizes are asserted before any indexing. A failed ASSERT leaves only this helper, so the
  // calling test goes on to its next comparison.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got[k].size(), want[k].size()) << "route " << k;
    for (size_t t = 0; t < want[k].size(); ++t) {
      EXPECT_EQ(got[k][t].channel, want[k][t].channel) << "route " << k << " term " << t;
      EXPECT_NEAR(got[k][t].weight, want[k][t].weight, 1e-5) << "route " << k << " term " << t;
    }
  }
}

}  // namespace

TEST(ChannelRoutes, SpeakerLayoutsThroughTheWeights) {
  const WAVEFORMATEX stereo = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
  const WAVEFORMATEX mono = PlainFormat(WAVE_FORMAT_PCM, 1, 48000, 16);
  const auto surround = Extensible(6, 48000, 32, 0x3F);  // FL FR FC LFE BL BR
  // Weights are not scaled to a sum of 1: two full-scale channels give 1.0 + 0.8 = 1.8 here, above
  // full scale.
  ExpectRoutes(RoutesOf(stereo, mono), {{{0, 1.0f}, {1, 0.8f}}});
  ExpectRoutes(RoutesOf(mono, stereo), {{{0, 0.5f}}, {{0, 0.5f}}});
  // Centre and LFE, channels 2 and 3, feed both sides, while each back channel feeds only its own
  // side.
  ExpectRoutes(RoutesOf(surround.Format, stereo),
               {{{0, 1.0f}, {2, 0.3f}, {3, 0.2f}, {4, 0.4f}},
                {{1, 1.0f}, {2, 0.3f}, {3, 0.2f}, {5, 0.4f}}});
  ExpectRoutes(RoutesOf(stereo, stereo), {{{0, 1.0f}}, {{1, 1.0f}}});
}

TEST(ChannelRoutes, DirectPathOnlyBetweenEqualChannelCounts) {
  // 16-bit input to internal float still counts as direct: the property is about channels, not
  // about the sample kind.
  EXPECT_TRUE(ResampleStream(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16), Internal(2, 48000)).IsDirect());
  EXPECT_FALSE(ResampleStream(PlainFormat(WAVE_FORMAT_PCM, 1, 48000, 16), Internal(2, 48000)).IsDirect());
  // FL FR and a top-back-centre channel that no stereo route takes: the
  // routes look like the identity, but the frames differ in size.
  const auto three = Extensible(3, 48000, 32, 0x10003);
  ResampleStream stream(three.Format, Internal(2, 48000));
  ASSERT_TRUE(stream.IsValid());
  EXPECT_FALSE(stream.IsDirect());
  // The 0.9 in the third channel is a marker. Were the frames copied straight through, out[2]
  // would be 0.9 instead of the second frame's 0.3.
  const float in[2 * 3] = {0.1f, 0.2f, 0.9f, 0.3f, 0.4f, 0.9f};
  float out[2 * 2 + 2] = {};
  ASSERT_EQ(stream.Convert(2, in, out), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.1f);
  EXPECT_FLOAT_EQ(out[1], 0.2f);
  EXPECT_FLOAT_EQ(out[2], 0.3f);
  EXPECT_FLOAT_EQ(out[3], 0.4f);
}

TEST(Limiter, GainStepsTowardsTheTarget) {
  // Blocks are a tenth of a second: 10 frames at 100 Hz.
  const uint32_t rate = 100;
  ResampleStream stream(Internal(1, rate), PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, rate, 32));
  ASSERT_TRUE(stream.IsValid());
  std::vector<float> in(10, 0.1f), out(11);
  // One peak of 2.0 in the block sets the target gain to 1 / 2.0 = 0.5. From 1.0 the gain falls by
  // at most 0.2 a block, so it passes 0.8 and 0.6 and then stops at 0.5 without overshooting to
  // 0.4.
  in[3] = 2.0f;
  const float expected[] = {0.8f, 0.6f, 0.5f, 0.5f};
  for (float gain : expected) {
    ASSERT_EQ(stream.Convert(10, in.data(), out.data()), 10u);
    EXPECT_FLOAT_EQ(stream.LimiterGain(), gain);
    // The gain covers the whole block, so a quiet frame ahead of the peak is lowered too.
    EXPECT_FLOAT_EQ(out[0], 0.1f * gain);
    EXPECT_FLOAT_EQ(out[3], 1.0f);  // 2.0 x gain, held within full scale
  }
  std::vector<float> quiet(10, 0.5f);
  stream.Convert(10, quiet.data(), out.data());
  // Going up is not stepped by 0.2: a single block without an over-range peak takes the gain from
  // 0.5 back to 1.0.
  EXPECT_FLOAT_EQ(stream.LimiterGain(), 1.0f);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
}

TEST(Limiter, TinyRatesStillEnd) {
  // A tenth of a second at 5 Hz is half a frame, which integer division turns into 0. A limiter
  // block of no frames would never advance, so blocks need at least one frame for Convert to
  // return.
  ResampleStream stream(Internal(1, 5), PlainFormat(WAVE_FORMAT_PCM, 1, 5, 16));
  ASSERT_TRUE(stream.IsValid());
  float in[5] = {3.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  int16_t out[6];
  EXPECT_EQ(stream.Convert(5, in, out), 5u);
  EXPECT_EQ(out[0], 32767);
}

// Output frame n must be input frame floor(n x in / out): feed numbered frames
// in uneven packets for a long run and check every output frame and the count.
TEST(Resampler, ExactPositionsAndLengthOverLongRuns) {
  struct Case {
    uint32_t in, out;
  } cases[] = {{44100, 48000}, {48000, 44100}, {22050, 48000}, {48000, 8000},
               {96000, 44100}, {11025, 44100}, {48000, 48000}, {8000, 192000}};
  for (const Case& c : cases) {
    ResampleStream stream(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 1, c.in, 32), Internal(1, c.out));
    ASSERT_TRUE(stream.IsValid());
    const uint64_t seconds = 40;
    // Whole seconds make the final count easy to check: 44100 to 48000 takes 1,764,000 frames in
    // and gives 1,920,000 out.
    const uint64_t total = c.in * seconds;
    std::vector<float> packet(c.in);
    std::vector<float> out(c.out * 2 + 2);
    uint64_t fed = 0, produced = 0;
    // Packets of 1 and 7 frames end between output positions, so the fraction has to survive to
    // the next call. Going from 48000 to 8000, a single frame may yield nothing; from 8000 to
    // 192000 it yields 24.
    const uint32_t sizes[] = {c.in / 100, c.in / 5, 1, c.in, 7, c.in / 3 + 1};
    for (size_t i = 0; fed < total; ++i) {
      uint32_t n = uint32_t(std::min<uint64_t>(sizes[i % 6], total - fed));
      // Whole numbers below 65536 are exact in a float, so outputs can be compared for equality.
      for (uint32_t f = 0; f < n; ++f) packet[f] = float((fed + f) % 65536);
      const uint32_t written = stream.Convert(n, packet.data(), out.data());
      for (uint32_t k = 0; k < written; ++k) {
        // Computed from the totals since the start, so a rounding error that builds up inside the
        // stream cannot hide. For 44100 to 48000, output 1 is floor(0.92) = 0, a repeat of frame
        // 0, and output 12 is floor(11.03) = 11.
        const uint64_t source = (produced + k) * c.in / c.out;
        ASSERT_EQ(out[k], float(source % 65536)) << c.in << "->" << c.out << " frame " << produced + k;
      }
      fed += n;
      produced += written;
    }
    // Every output frame whose source frame arrived, no more, no less.
    EXPECT_EQ(produced, (total * c.out + c.in - 1) / c.in) << c.in << "->" << c.out;
  }
}

TEST(Resampler, RepeatsAndSkips) {
  // 44.1 -> 48 kHz repeats about one input frame in eleven; 48 -> 44.1 skips one in twelve.
  ResampleStream up(PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16), Internal(2, 48000));
  // The vectors count samples, two to a frame, while Convert takes and returns frames.
  std::vector<int16_t> in(44100 * 2, 0);
  std::vector<float> out(48000 * 2 + 4);
  EXPECT_EQ(up.Convert(44100, in.data(), out.data()), 48000u);
  ResampleStream down(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16), Internal(2, 44100));
  std::vector<int16_t> in48(48000 * 2, 0);
  EXPECT_EQ(down.Convert(48000, in48.data(), out.data()), 44100u);
}

TEST(Meter, SampledPositivePeak) {
  std::vector<float> block(9600 * 2, 0.0f);
  EXPECT_EQ(MeterLevel(block.data(), 9600, 2), 0.0f);
  block[0] = 0.25f;
  // A peak of 0.25 reads as 0.5, its square root, and 0.5 x 65535 = 32767.5 is cut to 32767.
  EXPECT_EQ(unsigned(MeterLevel(block.data(), 9600, 2) * 65535.0f), 32767u);
  // Only sampled positions count: index 1 is skipped (step is 48 x 2 + 1).
  std::fill(block.begin(), block.end(), 0.0f);
  block[1] = 0.9f;
  // Index 194 is a sampled position, but its value is negative and must not count. The odd step of
  // 97 makes the samples alternate between the two channels.
  block[2 * 97] = -1.0f;
  EXPECT_EQ(MeterLevel(block.data(), 9600, 2), 0.0f);
  block[97] = 4.0f;
  EXPECT_EQ(MeterLevel(block.data(), 9600, 2), 1.0f);
}

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "audio/front/wav_file_writer.h"

// The 32-bit sizes end the copy at their limit, with sizes that still hold.
TEST(WavFileWriter, EndsCleanlyAtTheSizeLimit) {
  // The process id keeps test processes running at the same time off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("wav-limit-" + std::to_string(getpid()) + ".wav");
  const std::string narrow = path.string();
  const std::u16string name(narrow.begin(), narrow.end());
  const WAVEFORMATEX format = PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
  // Room for 38 + 1000 bytes of RIFF size: 250 frames; a 1002-byte limit cuts a frame short.
  WavFileWriter writer(20 + 18 + 1002);
  ASSERT_TRUE(writer.Open(name.c_str(), format));
  // A second Open on an open writer is refused and must leave the first file intact, as the sizes
  // checked below show.
  EXPECT_FALSE(writer.Open(name.c_str(), format));
  std::vector<uint8_t> block(600, 0x11);
  EXPECT_EQ(writer.Write(block.data(), 600), 600u);
  // 1002 - 600 = 402 bytes remain, and 4-byte frames cut that to 400.
  EXPECT_EQ(writer.Write(block.data(), 600), 400u);  // whole frames up to the limit
  EXPECT_TRUE(writer.LimitReached());
  EXPECT_EQ(writer.Write(block.data(), 600), 0u);
  writer.Close();
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before the assertions, so a failing one leaves no file behind.
  std::filesystem::remove(path);
  // The header takes 46 bytes: 12 for RIFF and WAVE, 8 + 18 for the format chunk and 8 for the
  // data chunk's header.
  ASSERT_EQ(bytes.size(), 46u + 1000);
  auto u32 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24; };
  // The RIFF size leaves out the first 8 bytes of the file: 1046 - 8 = 1038.
  EXPECT_EQ(u32(4), 20u + 18 + 1000);
  EXPECT_EQ(u32(42), 1000u);
  // The real limit: 4 GiB less the header.
  EXPECT_EQ(WavFileWriter::kRiffLimit, 0xFFFFFFFFull);
}
