// The relay movie: plays an RTMP stream or a local FLV/MP4 file with FFmpeg
// on its own thread at the media's pace and keeps the newest picture.
//
// Only what a relay needs is let through: addresses "rtmp://<host>..." over
// the rtmp and tcp protocols, everything else as a local file over the file
// protocol, and the flv and mov/mp4 demuxers. Every wait can be cut short
// by Close or Stop; connecting and a stalled stream give up after 10 s.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/flash/flash.h"
#include "platform/flash/sound_out.h"

namespace flash {
namespace {

using Clock = std::chrono::steady_clock;

// The host receives these as the number in OnStatusChanged, so the values are part of the
// interface. None is 0, which Run uses for an end that is not reported.
enum Status {
  kConnecting = 1, kConnectFailed = 2, kOpening = 3, kOpenFailed = 4, kOpened = 5, kPlayStarted = 6,
  kBuffering = 8, kBuffered = 9, kPlaying = 11, kPaused = 12, kEnded = 13, kStopped = 15,
  kClosed = 17, kDisconnected = 18, kDecodeFailed = 19
};

// Zero, negative and non-numeric settings all give the fallback, so a timeout is always positive
// if the fallback is.
int TimeoutMs(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// "rtmp://" followed by a host (letter case counts, as the relay panel's check does).
bool IsRtmpAddress(const std::string& url, bool* hasHost) {
  // Returns true for the scheme alone and tells through hasHost whether a host follows; hasHost is
  // left untouched when the result is false. "host:1935" yields "host", while ":1935" yields an
  // empty host.
  if (url.rfind("rtmp://", 0) != 0) return false;
  size_t end = url.find_first_of("/?#", 7);
  std::string authority = url.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority.substr(0, authority.rfind(':') == std::string::npos ? authority.size()
                                                                                   : authority.rfind(':'));
  *hasHost = !host.empty();
  return true;
}

// Surrogate pairs are joined before encoding: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
// written as F0 9F 98 80. An unpaired surrogate goes through the three-byte branch unchanged.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) out.push_back(char(c));
    else if (c < 0x800) { out.push_back(char(0xC0 | (c >> 6))); out.push_back(char(0x80 | (c & 63))); }
    else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12))); out.push_back(char(0x80 | ((c >> 6) & 63)));
      out.push_back(char(0x80 | (c & 63)));
    } else {
      out.push_back(char(0xF0 | (c >> 18))); out.push_back(char(0x80 | ((c >> 12) & 63)));
      out.push_back(char(0x80 | ((c >> 6) & 63))); out.push_back(char(0x80 | (c & 63)));
    }
  }
  return out;
}

// Open starts a worker thread in Run, which opens the media, waits for Start and then decodes at
// the media's pace. The host's calls talk to it through flags under m_lock and wake it with
// m_wake; results come back as reports to the site. A second thread inside Run carries the stop
// request over to FFmpeg's blocking calls.
class RtmpPlayerMovie : public Movie {
 public:
  explicit RtmpPlayerMovie(MovieSite& site)
      : m_site(site), m_connectMs(TimeoutMs("CASTDESK_RELAY_CONNECT_MS", 10000)),
        m_stallMs(TimeoutMs("CASTDESK_RELAY_STALL_MS", 10000)) {}
  ~RtmpPlayerMovie() override {
    // The worker must be joined before the picture is freed, because it writes to m_latest.
    Halt();
    av_frame_free(&m_latest);
    sws_freeContext(m_scaler);
  }

  // The answer is the call's XML result; unreadable XML and unknown names both give
  // "<undefined/>". For Open, true means only that the attempt was made, and a failure arrives as
  // a status.
  std::u16string Call(const std::u16string& xml) override {
    std::u16string name;
    std::vector<Value> args;
    if (!ParseInvoke(xml, name, args)) return u"<undefined/>";
    auto number = [&](size_t i) { return i < args.size() && args[i].kind == Value::Kind::Number ? args[i].number : 0.0; };
    if (name == u"Open") {
      if (args.empty() || args[0].kind != Value::Kind::String) return EncodeValue(Value::Boolean(false));
      return EncodeValue(Value::Boolean(Open(Utf8(args[0].text))));
    }
    // Halt has joined the worker before the report goes out, so no status from the old run can
    // follow kClosed. Stop works in the same way.
    if (name == u"Close") { Halt(); m_site.Report(u"OnStatusChanged", {Value::Number(kClosed)}); return u"<true/>"; }
    if (name == u"Start") return EncodeValue(Value::Boolean(Start(number(0))));
    if (name == u"Stop") { Halt(); m_site.Report(u"OnStatusChanged", {Value::Number(kStopped)}); return u"<true/>"; }
    if (name == u"Pause") { SetPaused(true); m_site.Report(u"OnStatusChanged", {Value::Number(kPaused)}); return u"<true/>"; }
    if (name == u"Resume") { SetPaused(false); m_site.Report(u"OnStatusChanged", {Value::Number(kPlaying)}); return u"<true/>"; }
    if (name == u"Volume") {
      int volume = int(number(0));
      bool mute = args.size() > 1 && (args[1].kind == Value::Kind::Boolean ? args[1].boolean : number(1) != 0);
      m_sound.SetVolume(volume < 0 ? 0 : volume > 100 ? 100 : volume, mute);
      return u"<true/>";
    }
    // Locked only from here on, because the commands above take m_lock themselves and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(m_lock);
    if (name == u"GetVideoWidth") return EncodeValue(Value::Number(m_videoWidth));
    if (name == u"GetVideoHeight") return EncodeValue(Value::Number(m_videoHeight));
    return u"<undefined/>";
  }

  bool Changed() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_changed;
  }

  // Scales the newest picture into dst, which must hold width * height * 4 bytes of BGRA without
  // row padding. The scaler is rebuilt only when a size or the format changes. m_changed is
  // cleared only after a picture was drawn, and the picture stays available after Halt.
  bool Draw(uint8_t* dst, int width, int height) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_latest || width <= 0 || height <= 0) return false;
    m_scaler = sws_getCachedContext(m_scaler, m_latest->width, m_latest->height, AVPixelFormat(m_latest->format),
                                    width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler) return false;
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {width * 4, 0, 0, 0};
    sws_scale(m_scaler, m_latest->data, m_latest->linesize, 0, m_latest->height, planes, strides);
    m_changed = false;
    return true;
  }

 private:
  bool Open(const std::string& path) {
    // The earlier worker has to be gone before m_network and m_url change, as it reads both
    // without a lock.
    Halt();
    bool hasHost = false;
    m_network = IsRtmpAddress(path, &hasHost);
    if (m_network && !hasHost) {
      m_site.Report(u"OnStatusChanged", {Value::Number(kConnectFailed)});
      return true;
    }
    m_url = m_network ? path : "file:" + path;  // a path never names another protocol
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_videoWidth = m_videoHeight = 0;
      m_openDone = false;
      m_startAsked = false;
      m_paused = false;
      // Halt leaves m_stop set. It must be cleared before the thread starts, or the new run would
      // be cut short at once.
      m_stop = false;
    }
    m_thread = std::thread([this] { Run(); });
    if (!m_network) {
      // A file opens within the call, so the host sees "opened" before Open returns.
      std::unique_lock<std::mutex> lock(m_lock);
      // Run sets m_openDone on success through FinishOpen and on failure through endRun, so this
      // wait ends either way.
      m_wake.wait(lock, [this] { return m_openDone; });
    }
    return true;
  }

  // Only records the request and wakes Run, which may still be connecting; the flag is then found
  // set when Run gets to its wait. A negative position counts as 0.
  bool Start(double seconds) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) return false;
    m_startAsked = true;
    m_startSeconds = seconds > 0 ? seconds : 0;
    m_wake.notify_all();
    return true;
  }

  void SetPaused(bool paused) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_paused = paused;
    m_wake.notify_all();
  }

  // May be called repeatedly and with no worker running. The lock is released before the join,
  // since the worker needs it to finish. The sound is stopped after the join because Decode uses
  // the resampler on the worker thread.
  void Halt() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
      m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    m_sound.Stop();
  }

  bool Stopping() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
  }

  // FFmpeg calls this during blocking input and gives up when it returns 1. It reads only atomics,
  // so it does not wait for m_lock.
  static int Interrupt(void* opaque) {
    auto* self = static_cast<RtmpPlayerMovie*>(opaque);
    if (self->m_stopFlag.load()) return 1;
    return Clock::now() > self->m_deadline.load() ? 1 : 0;
  }

  void Report(int status) { m_site.Report(u"OnStatusChanged", {Value::Number(status)}); }

  void FinishOpen() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_openDone = true;
    m_wake.notify_all();
  }

  void SetDeadline(int ms) { m_deadline = Clock::now() + std::chrono::milliseconds(ms); }

  void Run();

  MovieSite& m_site;
  const int m_connectMs, m_stallMs;
  std::string m_url;
  bool m_network = false;
  std::thread m_thread;
  // Copy of m_stop for Interrupt, raised by the watcher thread in Run.
  std::atomic<bool> m_stopFlag{false};
  std::atomic<Clock::time_point> m_deadline{Clock::time_point::max()};

  std::mutex m_lock;  // everything below
  std::condition_variable m_wake;
  bool m_stop = false, m_openDone = false, m_startAsked = false, m_paused = false, m_changed = false;
  double m_startSeconds = 0;
  int m_videoWidth = 0, m_videoHeight = 0;
  AVFrame* m_latest = nullptr;
  SwsContext* m_scaler = nullptr;
  SoundOut m_sound;
};

// Once the watcher runs, every way out must go through endRun, which joins it and frees the FFmpeg
// objects.
void RtmpPlayerMovie::Run() {
  m_stopFlag = false;
  AVFormatContext* format = avformat_alloc_context();
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int endStatus = 0;
  int videoIndex = -1, audioIndex = -1;
  // Watches the stop flag for the interrupt callback.
  std::thread watcher;
  // Works at any stage of opening, as these FFmpeg functions accept pointers that are still null.
  auto cleanup = [&] {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
    av_packet_free(&packet);
    av_frame_free(&frame);
  };
  // Set on a context allocated beforehand, so that connecting inside avformat_open_input can be
  // interrupted too.
  format->interrupt_callback = {&RtmpPlayerMovie::Interrupt, this};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", m_network ? "rtmp,tcp" : "file", 0);
  av_dict_set(&options, "format_whitelist", "flv,mov,mp4,m4a,3gp,3g2,mj2", 0);
  if (m_network) av_dict_set(&options, "rtmp_live", "live", 0);
  SetDeadline(m_connectMs);
  // Sleeps until Halt or endRun sets m_stop, then raises the atomic flag that Interrupt reads.
  auto stopWatch = [this] {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) m_wake.wait(lock);
    m_stopFlag = true;
  };
  watcher = std::thread(stopWatch);
  // The order matters: the status goes out before m_openDone releases a waiting Open, so the host
  // has the failure when Open returns. Setting m_stop lets the watcher end, and the join happens
  // outside the lock because the watcher needs it to wake.
  auto endRun = [&](int status) {
    if (status) Report(status);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_openDone = true;
      m_stop = true;
      m_wake.notify_all();
    }
    watcher.join();
    cleanup();
  };

  int result = avformat_open_input(&format, m_url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (result < 0) {
    // avformat_open_input has already freed the context on failure, so cleanup must not see it.
    // After a stop the status is 0, since Close and Stop send their own.
    format = nullptr;
    return endRun(m_stopFlag ? 0 : (m_network ? kConnectFailed : kOpenFailed));
  }
  if (avformat_find_stream_info(format, nullptr) < 0) return endRun(m_stopFlag ? 0 : kOpenFailed);
  videoIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  auto openDecoder = [](AVStream* stream) -> AVCodecContext* {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (avcodec_parameters_to_context(context, stream->codecpar) < 0 ||
        avcodec_open2(context, codec, nullptr) < 0) {
      avcodec_free_context(&context);
    }
    return context;
  };
  // A picture stream with a working decoder is required. Sound is optional: without a decoder for
  // it, audio stays null and its packets are dropped.
  if (videoIndex < 0 || !(video = openDecoder(format->streams[videoIndex]))) return endRun(kOpenFailed);
  if (audioIndex >= 0) audio = openDecoder(format->streams[audioIndex]);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_videoWidth = video->width;
    m_videoHeight = video->height;
  }
  // The relay thread waits only while connecting and then starts at once,
  // so it must never see "opening" without "opened" behind it.
  m_site.ReportTogether({{u"OnStatusChanged", {Value::Number(kOpening)}},
                         {u"OnVideoSize", {Value::Number(video->width), Value::Number(video->height)}},
                         {u"OnStatusChanged", {Value::Number(kOpened)}}});
  FinishOpen();
  // Waiting for Start has no time limit; the read loop sets a deadline again.
  m_deadline = Clock::time_point::max();

  {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait(lock, [this] { return m_stop || m_startAsked; });
    if (m_stop) {
      // endRun takes m_lock itself, so it has to be released first.
      lock.unlock();
      return endRun(0);
    }
  }
  if (!m_network && m_startSeconds > 0) {
    // With stream -1 the position is in microseconds, so 2.5 s becomes 2500000. The backward flag
    // picks a seek point at or before it.
    av_seek_frame(format, -1, int64_t(m_startSeconds * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
  }
  Report(kPlayStarted);
  Report(kBuffering);
  if (audio) m_sound.Start(audio);

  AVStream* videoStream = format->streams[videoIndex];
  bool playing = false;
  // The timestamp firstPts belongs to the moment base, and each later picture is timed from this
  // pair.
  int64_t firstPts = AV_NOPTS_VALUE;
  Clock::time_point base;
  int decodeErrors = 0;
  // Shows each decoded picture when its time has come.
  auto present = [&] {
    while (avcodec_receive_frame(video, frame) == 0) {
      decodeErrors = 0;
      int64_t pts = frame->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE) {
        if (firstPts == AV_NOPTS_VALUE) {
          firstPts = pts;
          base = Clock::now();
        }
        // With a time base of 1/1000, a picture at 1040 after a first one at 1000 is due 40000
        // microseconds after base. A picture already late is shown without waiting.
        auto due = base + std::chrono::microseconds(
                              av_rescale_q(pts - firstPts, videoStream->time_base, AVRational{1, 1000000}));
        std::unique_lock<std::mutex> lock(m_lock);
        if (due - Clock::now() < std::chrono::seconds(5)) {
          // Waiting on m_wake gives up the lock, so Draw can run meanwhile and a stop ends the
          // wait early.
          m_wake.wait_until(lock, due, [this] { return m_stop; });
        } else {
          base = Clock::now();  // a jump in the timestamps: follow it
          firstPts = pts;
        }
      }
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stop) return;
        if (!m_latest) m_latest = av_frame_alloc();
        av_frame_unref(m_latest);
        // Takes a reference to the decoder's buffers without copying pixels. The previous picture
        // is released first because av_frame_ref expects an empty target.
        av_frame_ref(m_latest, frame);
        m_changed = true;
      }
      av_frame_unref(frame);
      if (!playing) {
        playing = true;
        Report(kBuffered);
        Report(kPlaying);
      }
    }
  };
  SetDeadline(m_stallMs);
  while (!endStatus) {
    {
      // Paused: the clock stands still.
      std::unique_lock<std::mutex> lock(m_lock);
      if (m_paused) {
        auto pausedAt = Clock::now();
        m_wake.wait(lock, [this] { return m_stop || !m_paused; });
        // Moves the anchor by the length of the pause: after 3 s paused, each later picture is due
        // 3 s later, so they do not all rush out at once. Before the first picture this has no
        // effect, as base is set then.
        base += Clock::now() - pausedAt;
      }
      if (m_stop) break;
    }
    // Renewed for each read, so time spent paused or waiting in present does not count as a stall.
    SetDeadline(m_stallMs);
    result = av_read_frame(format, packet);
    if (result < 0) {
      if (m_stopFlag) break;
      if (result == AVERROR_EOF || (!m_network && avio_feof(format->pb))) {
        // A null packet puts the decoder into draining mode, and present then shows the rest at
        // the normal pace. A stop during that time suppresses kEnded.
        avcodec_send_packet(video, nullptr);  // the pictures the decoder still holds
        present();
        endStatus = m_stopFlag ? 0 : kEnded;
      } else {
        endStatus = m_network ? kDisconnected : kDecodeFailed;
      }
      break;
    }
    if (packet->stream_index == audioIndex && audio) {
      m_sound.Decode(audio, packet);
    } else if (packet->stream_index == videoIndex) {
      // The count rises only on a refused packet and present resets it with each decoded picture,
      // so it takes 51 refusals with no picture between them to give up.
      if (avcodec_send_packet(video, packet) < 0 && ++decodeErrors > 50) endStatus = kDecodeFailed;
      present();
    }
    av_packet_unref(packet);
  }
  m_sound.Drain();
  endRun(endStatus);
}

}  // namespace

std::unique_ptr<Movie> MakeRtmpPlayerMovie(MovieSite& site) { return std::make_unique<RtmpPlayerMovie>(site); }

}  // namespace flash
