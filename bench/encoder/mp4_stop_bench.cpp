// What the MP4 stop costs on a long recording: our writer (fragments while
// recording, then one moov appended and the fragments' boxes turned 'free')
// against a plain libavformat mp4 mux of the same samples, whose stop writes
// its moov at the end: the way the writer stopped before it wrote fragments.
// Ten minutes of synthetic 25 fps video (a key picture every 2 s) and 44.1
// kHz AAC frames; only the stop is timed, the writing phase is a counter.
//   mp4_stop_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "encoder/mp4_container.h"
#include "encoder/packets.h"
#include "encoder/stream_fixture.h"
#include "encoder/stream_params.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 10;
constexpr int kFps = 25;
// 10 * 60 * 25 = 15000 pictures, of which every 50th, 300 in all, is a key picture.
constexpr int kFrames = kMinutes * 60 * kFps;
constexpr int kRate = 44100;

// Input shared by both benchmarks, so that they store the same payload in the same order. The
// pictures take about 97 MB: 300 of 30000 bytes and 14700 of 6000.
struct Stream {
  H264Stream headers = EncodeH264(1);
  std::vector<std::vector<uint8_t>> pictures;  // Annex-B, one key picture every 2 s
  std::vector<uint8_t> sound = std::vector<uint8_t>(371, 0x21);
  // Whole AAC frames of 1024 samples that fit the video's length: 15000 * 44100 / 25 / 1024 =
  // 25839.8, cut to 25839.
  int soundFrames = int(int64_t(kFrames) * kRate / kFps / 1024);

  Stream() {
    for (int i = 0; i < kFrames; ++i) {
      const bool key = i % (2 * kFps) == 0;
      // The fill byte runs from 0x40 to 0x5E and is never zero, so no start code can turn up
      // inside the payload.
      std::vector<uint8_t> unit(key ? 30000 : 6000, uint8_t(0x40 + i % 31));
      // A four-byte start code, then the NAL header: 0x65 is an IDR slice, 0x41 a non-IDR one. The
      // plain mux relies on the start code being four bytes long, as it overwrites it with a
      // length.
      unit[0] = 0, unit[1] = 0, unit[2] = 0, unit[3] = 1, unit[4] = key ? 0x65 : 0x41;
      pictures.push_back(std::move(unit));
    }
  }
  // Calls picture(i) and sound(j) in the order a recording hands them over.
  template <typename Picture, typename Sound>
  void Feed(Picture picture, Sound sound) const {
    int j = 0;
    for (int i = 0; i < kFrames; ++i) {
      picture(i);
      // Sends each sound frame that starts before picture i ends, compared by cross-multiplying to
      // stay in integers. After picture 0 the bound is j * 25600 < 44100, so frames 0 and 1 go
      // out; after picture 1 it is 88200, so 2 and 3 follow.
      for (; j < soundFrames && int64_t(j) * 1024 * kFps < int64_t(i + 1) * kRate; ++j) sound(j);
    }
  }
};

const Stream& Input() {
  // Built on the first call and kept for the process; both benchmarks call this before their
  // loops, so building it enters neither figure.
  static Stream stream;
  return stream;
}

// The process id keeps runs going on at the same time from writing to each other's file.
std::string BenchPath(const char* name) { return "/tmp/castdesk-mp4-stop-" + std::to_string(getpid()) + name; }

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void BM_Mp4WriterStop(benchmark::State& state) {
  const Stream& in = Input();
  const std::string path = BenchPath(".mp4");
  // Widens byte by byte, which is right only because the path is plain ASCII.
  const std::u16string path16(path.begin(), path.end());
  double writing = 0;
  for (auto _ : state) {
    CMp4Container mp4;
    const Clock::time_point start = Clock::now();
    VideoStreamParams v = VideoRecord(64, 48, float(kFps));
    AudioStreamParams a = AacStreamParams(kRate, 2, 0x12, 0x10);
    a.frameSamples = 2048;
    if (!mp4.Open(path16.c_str(), 0) || !mp4.SetStreams(&v, &a) || !mp4.SetVideoHeaders(in.headers.Headers())) {
      state.SkipWithError("open");
      break;
    }
    in.Feed(
        [&](int i) {
          const auto& p = in.pictures[size_t(i)];
          mp4.WritePacket(VideoPacket(p.data(), uint32_t(p.size()), i, i));
        },
        [&](int j) {
          // Milliseconds worked out afresh from j, so the truncation never adds up: frame 1 is at
          // 23, frame 100 at 2321. The product passes 32 bits on a recording this long, hence
          // int64_t.
          mp4.WritePacket(AudioPacket(int64_t(j) * 1024 * 1000 / kRate, in.sound.data(), uint32_t(in.sound.size())));
        });
    writing += Seconds(start);
    const Clock::time_point stop = Clock::now();
    // Closed explicitly rather than left to the destructor, so that the stop falls inside the
    // timed span and its result can be checked.
    if (!mp4.Close()) state.SkipWithError("close");
    state.SetIterationTime(Seconds(stop));
  }
  state.counters["write_s"] = writing / double(state.iterations());
  // Every iteration writes to the same path, so this is the size of the last file, in units of
  // 10^6 bytes.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    state.counters["file_MB"] = double(std::ftell(f)) / 1e6;
    std::fclose(f);
  }
  std::remove(path.c_str());
}

// The plain mux: samples length-prefixed once beforehand, written in the
// same order, moov at the end.
void BM_PlainMuxerStop(benchmark::State& state) {
  const Stream& in = Input();
  const std::string path = BenchPath("-plain.mp4");
  std::vector<std::vector<uint8_t>> samples;
  for (const auto& p : in.pictures) {
    std::vector<uint8_t> s = p;
    const uint32_t n = uint32_t(s.size() - 4);
    // The big-endian length takes the place of the start code, so the sample keeps its size: a
    // 6000-byte unit holds 5996 bytes of NAL and starts 00 00 17 6C.
    s[0] = uint8_t(n >> 24), s[1] = uint8_t(n >> 16), s[2] = uint8_t(n >> 8), s[3] = uint8_t(n);
    samples.push_back(std::move(s));
  }
  const H264Stream& h = in.headers;
  // Skips the first four bytes of each parameter set; both must be longer than that, or the
  // unsigned lengths would wrap.
  const std::vector<uint8_t> avcC = CMp4Container::BuildAvcC(h.sps.data() + 4, uint32_t(h.sps.size() - 4),
                                                             h.pps.data() + 4, uint32_t(h.pps.size() - 4));
  const uint8_t asc[2] = {0x12, 0x10};
  double writing = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    AVFormatContext* format = nullptr;
    avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
    // Creation order fixes the indexes the packets use below: video is 0, audio is 1.
    AVStream* video = avformat_new_stream(format, nullptr);
    AVStream* audio = avformat_new_stream(format, nullptr);
    video->time_base = {1, 90000};
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 64;
    video->codecpar->height = 48;
    // Must come from the av_malloc family, because avformat_free_context frees it; the zeroed
    // padding is what libavcodec asks for behind extradata.
    video->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(avcC.begin(), avcC.end(), video->codecpar->extradata);
    video->codecpar->extradata_size = int(avcC.size());
    audio->time_base = {1, kRate};
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = kRate;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->codecpar->frame_size = 1024;
    audio->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(asc, asc + 2, audio->codecpar->extradata);
    audio->codecpar->extradata_size = 2;
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "movie_timescale", 90000, 0);
    // avformat_write_header may replace a stream's time base. This holds the video track at 90000,
    // which matters because the packets are stamped in those units and never rescaled.
    av_dict_set_int(&options, "video_track_timescale", 90000, 0);
    if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(format, &options) < 0) {
      av_dict_free(&options);
      avformat_free_context(format);
      state.SkipWithError("open");
      break;
    }
    // avformat_write_header leaves the options it did not use in the dictionary, so it needs
    // freeing on success too.
    av_dict_free(&options);
    AVPacket* packet = av_packet_alloc();
    in.Feed(
        [&](int i) {
          packet->data = samples[size_t(i)].data();
          packet->size = int(samples[size_t(i)].size());
          packet->stream_index = 0;
          // 3600 ticks a picture, so picture 25 lands on 90000, one second. Decoding and display
          // times are equal as no picture is reordered.
          packet->pts = packet->dts = int64_t(i) * 90000 / kFps;
          packet->duration = 90000 / kFps;
          packet->flags = i % (2 * kFps) == 0 ? AV_PKT_FLAG_KEY : 0;
          // av_write_frame does no interleaving of its own, so the order of Feed is the order in
          // the file.
          av_write_frame(format, packet);
        },
        [&](int j) {
          packet->data = const_cast<uint8_t*>(in.sound.data());
          packet->size = int(in.sound.size());
          packet->stream_index = 1;
          packet->pts = packet->dts = int64_t(j) * 1024;
          packet->duration = 1024;
          packet->flags = AV_PKT_FLAG_KEY;
          av_write_frame(format, packet);
        });
    // The packet only borrowed its bytes from samples and in.sound, which are used again in the
    // next iteration.
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    writing += Seconds(start);
    const Clock::time_point stop = Clock::now();
    // The trailer is written through pb, so it has to come before the close; the close flushes
    // what is still buffered and so counts as part of the stop.
    av_write_trailer(format);
    avio_closep(&format->pb);
    state.SetIterationTime(Seconds(stop));
    avformat_free_context(format);
  }
  state.counters["write_s"] = writing / double(state.iterations());
  std::remove(path.c_str());
}

}  // namespace

// The count is fixed because each iteration writes a whole recording while only the short stop is
// reported; a count chosen from the reported time could run far longer.
BENCHMARK(BM_Mp4WriterStop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PlainMuxerStop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
