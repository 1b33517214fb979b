/*
 * Decodes media files with FFmpeg, plays them against a steady clock, and shows the pictures in a
 * Qt widget. Play starts a thread in Run, which opens its own Decoder, mixes source sound with the
 * added clips and queues pictures to FramePanel on the GUI thread. The control methods steer that
 * thread through m_stop, m_paused and m_state. Join ends it and has to run before m_path or
 * m_durationMs change, as Run reads both without a lock; the clip lists are guarded by m_clipLock.
 */
#include "platform/lumaro/playback_core.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QMetaObject>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace lumaro {

namespace {

// Guards g_recording, which the playback thread extends while other threads may copy or clear it.
std::mutex g_recordLock;
std::vector<int16_t> g_recording;

// Also true when the machine has no audio output; the mix is then recorded in memory instead of
// played.
bool SimulatedSound() {
  const char* model = std::getenv("CASTDESK_AUDIO_MODEL");
  return (model && std::strcmp(model, "simulated") == 0) || QMediaDevices::defaultAudioOutput().isNull();
}

// One open file with its decoders (plain files only).
struct Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int videoIndex = -1, audioIndex = -1;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  // FFmpeg's free functions accept null, so this also cleans up after an Open that failed halfway.
  ~Decoder() {
    sws_freeContext(sws);
    swr_free(&swr);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&format);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }

  static AVCodecContext* OpenCodec(AVStream* s) {
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (avcodec_parameters_to_context(c, s->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
      avcodec_free_context(&c);
      return nullptr;
    }
    c->pkt_timebase = s->time_base;
    return c;
  }

  bool Open(const std::string& path, bool wantVideo) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The prefix makes a path such as "a:b.mp4" a file name rather than a protocol.
    std::string url = "file:" + path;
    int rc = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0 || avformat_find_stream_info(format, nullptr) < 0) return false;
    if (wantVideo) {
      videoIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
      if (videoIndex >= 0) video = OpenCodec(format->streams[videoIndex]);
      // An index without a working decoder returns to -1, so Step ignores its packets and a file
      // with undecodable video can still give its sound.
      if (!video) videoIndex = -1;
    }
    audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audioIndex >= 0) audio = OpenCodec(format->streams[audioIndex]);
    if (!audio) audioIndex = -1;
    if (audio) {
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      // Brings any source format to interleaved 16-bit stereo at kSampleRate, the one layout the
      // mixing in Run handles.
      if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, kSampleRate, &audio->ch_layout, audio->sample_fmt,
                              audio->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0)
        return false;
    }
    return videoIndex >= 0 || audioIndex >= 0;
  }

  // FFmpeg gives the duration in microseconds; an unknown one is negative and becomes 0.
  int64_t DurationMs() const { return format && format->duration > 0 ? format->duration / 1000 : 0; }

  // With stream -1 the target is in microseconds. The seek lands on a key frame at or before it,
  // so callers first receive frames earlier than ms. Flushing drops what the decoders still hold
  // from the old position.
  void SeekTo(int64_t ms) {
    av_seek_frame(format, -1, ms * 1000, AVSEEK_FLAG_BACKWARD);
    if (video) avcodec_flush_buffers(video);
    if (audio) avcodec_flush_buffers(audio);
  }

  // The picture in square pixels: a frame with another sample aspect gets
  // its display width.
  QImage ToImage(const AVFrame* f) {
    int width = f->width;
    // A width of 720 with sample aspect 16:15 becomes 768; the height stays as it is.
    const AVRational sar = f->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
      width = std::clamp(int(std::lround(double(f->width) * sar.num / sar.den)), 1, 8192);
    // Returns the same context while sizes and format are unchanged and otherwise frees it and
    // makes a new one, so the result has to replace sws.
    sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), width, f->height,
                               AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    QImage image(width, f->height, QImage::Format_RGB32);
    if (!sws || image.isNull()) return QImage();
    uint8_t* dst[1] = {image.bits()};
    int stride[1] = {int(image.bytesPerLine())};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
    return image;
  }

  // Gives -1 for a frame without a timestamp; 90000 in a time base of 1/90000 gives 1000.
  static int64_t Ms(const AVFrame* f, AVRational tb) {
    int64_t pts = f->best_effort_timestamp;
    return pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pts, tb, AVRational{1, 1000});
  }

  // Reads one packet and decodes it; false at the end of the file.
  template <class OnVideo, class OnAudio>
  bool Step(OnVideo onVideo, OnAudio onAudio) {
    int rc = av_read_frame(format, packet);
    if (rc < 0) return false;
    AVCodecContext* c = packet->stream_index == videoIndex ? video : packet->stream_index == audioIndex ? audio : nullptr;
    if (c && avcodec_send_packet(c, packet) >= 0) {
      // One packet may give no frame or several, so the decoder is drained before the next packet.
      while (avcodec_receive_frame(c, frame) >= 0) {
        AVRational tb = format->streams[packet->stream_index]->time_base;
        if (c == video) {
          onVideo(frame, Ms(frame, tb));
        } else {
          // This is an upper bound, so the buffer is cut to the count really converted. The factor
          // 2 stands for left and right.
          int out = swr_get_out_samples(swr, frame->nb_samples);
          std::vector<int16_t> pcm(size_t(std::max(out, 0)) * 2);
          uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(pcm.data())};
          int got = swr_convert(swr, dst, out, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
          if (got > 0) {
            pcm.resize(size_t(got) * 2);
            onAudio(pcm, Ms(frame, tb));
          }
        }
        av_frame_unref(frame);
      }
    }
    av_packet_unref(packet);
    // A packet that fails to decode still counts as a step, so one bad packet does not end the
    // file.
    return true;
  }
};

// Mixed sums are held in 32 bits and limited here: 30000 + 10000 gives 32767 instead of wrapping
// to a negative sample.
int16_t Clamp16(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

}  // namespace

FramePanel::FramePanel(QWidget* parent) : QWidget(parent) {
  setObjectName("LumaroPanel");
  // paintEvent fills the whole widget, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Called by name through invokeMethod, so a change of its name or parameter type shows up only at
// run time.
void FramePanel::ShowFrame(const QImage& frame) {
  m_frame = frame;
  ++m_count;
  update();
}

// A 1920x1080 picture in an 800x600 box becomes 800x450, placed 75 below the top. An empty picture
// or box gives an empty rectangle.
QRect FitRect(QSize picture, QRect box) {
  if (picture.isEmpty() || box.isEmpty()) return QRect();
  const QSize fitted = picture.scaled(box.size(), Qt::KeepAspectRatio);
  return QRect(box.x() + (box.width() - fitted.width()) / 2, box.y() + (box.height() - fitted.height()) / 2,
               fitted.width(), fitted.height());
}

void FramePanel::paintEvent(QPaintEvent*) {
  // The picture in its own aspect, black bars beside or above it.
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!m_frame.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(FitRect(m_frame.size(), rect()), m_frame);
  }
}

bool DecodeAudioFile(const std::string& path, std::vector<int16_t>& pcm) {
  pcm.clear();
  Decoder d;
  if (!d.Open(path, false) || !d.audio) return false;
  // Step does all the work in the condition, appending each block until the end of the file; the
  // whole sound is held in memory.
  while (d.Step([](const AVFrame*, int64_t) {}, [&](const std::vector<int16_t>& s, int64_t) {
    pcm.insert(pcm.end(), s.begin(), s.end());
  })) {
  }
  return !pcm.empty();
}

std::vector<int16_t> SimulatedSinkRecording() {
  std::lock_guard<std::mutex> guard(g_recordLock);
  return g_recording;
}

void ClearSimulatedSinkRecording() {
  std::lock_guard<std::mutex> guard(g_recordLock);
  g_recording.clear();
}

PlaybackCore::PlaybackCore(QWidget* panelParent) : m_panel(new FramePanel(panelParent)) {
  m_panel->setGeometry(QRect(QPoint(0, 0), panelParent ? panelParent->size() : QSize(320, 240)));
  m_panel->show();
}

PlaybackCore::~PlaybackCore() {
  // The thread uses this object and its panel, so it must end before either is destroyed.
  Join();
  delete m_panel.data();
}

// Closes the old file first, so a failed open leaves none open. The decoder here only probes the
// file and its length; Run and BrowseFrame open their own.
bool PlaybackCore::Open(const std::string& path) {
  Close();
  Decoder d;
  if (!d.Open(path, true)) return false;
  m_path = path;
  m_durationMs = d.DurationMs();
  m_open = true;
  return true;
}

// The added clips stay and will be mixed into the next file unless ClearClips is called.
void PlaybackCore::Close() {
  Join();
  m_open = false;
  m_path.clear();
  m_durationMs = 0;
}

// Waits for Run to see m_stop, then resets the flags, since a leftover m_stop would end the next
// run at once. A run that ended by itself still needs this join, because assigning to a joinable
// std::thread terminates the program. Must not be called on the playback thread.
void PlaybackCore::Join() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_stop = false;
  m_paused = false;
  m_state = kStateStopped;
}

bool PlaybackCore::Play(int64_t fromMs) {
  if (!m_open) return false;
  Join();
  m_positionMs = std::max<int64_t>(0, fromMs);
  // Set before the thread starts; set afterwards, it could overwrite the stopped state of a run
  // that failed at once.
  m_state = kStatePlaying;
  m_thread = std::thread([this, fromMs] { Run(std::max<int64_t>(0, fromMs)); });
  return true;
}

// Restarts the run at the new position, so a paused or stopped player is playing afterwards.
bool PlaybackCore::Seek(int64_t ms) { return Play(ms); }

void PlaybackCore::Pause() {
  if (m_state == kStatePlaying) {
    m_paused = true;
    m_state = kStatePaused;
  }
}

void PlaybackCore::Continue() {
  if (m_state == kStatePaused) {
    m_paused = false;
    m_state = kStatePlaying;
  }
}

bool PlaybackCore::Stop() {
  if (m_state == kStateStopped) return false;
  Join();
  return true;
}

int64_t PlaybackCore::CurrentMs() const { return m_positionMs; }

// Works only while stopped, as a running thread would send its own pictures to the panel. Each
// decoded frame replaces the last until one is at or past ms: with frames at 0, 40 and 80, asking
// for 50 shows 80. If the file ends earlier, its last decoded frame is shown.
bool PlaybackCore::BrowseFrame(int64_t ms) {
  if (!m_open || m_state != kStateStopped) return false;
  Decoder d;
  if (!d.Open(m_path, true) || !d.video) return false;
  d.SeekTo(ms);
  QImage shown;
  bool done = false;
  while (!done && d.Step(
                      [&](const AVFrame* f, int64_t at) {
                        shown = d.ToImage(f);
                        if (at >= ms) done = true;
                      },
                      [](const std::vector<int16_t>&, int64_t) {})) {
  }
  if (shown.isNull()) return false;
  QMetaObject::invokeMethod(m_panel, "ShowFrame", Qt::QueuedConnection, Q_ARG(QImage, shown));
  m_positionMs = ms;
  return true;
}

bool PlaybackCore::AddClip(bool dubbing, const std::string& path, int64_t startMs, int64_t endMs, double volume) {
  Clip clip{{}, startMs, endMs, std::clamp(volume, 0.0, 1.0)};
  // The times are checked before the costly decoding, and decoding happens before the lock is
  // taken, so a starting Run is not held up by it.
  if (endMs <= startMs || startMs < 0 || !DecodeAudioFile(path, clip.pcm)) return false;
  std::lock_guard<std::mutex> guard(m_clipLock);
  (dubbing ? m_dubbing : m_music).push_back(std::move(clip));
  return true;
}

void PlaybackCore::ClearClips(bool dubbing) {
  std::lock_guard<std::mutex> guard(m_clipLock);
  (dubbing ? m_dubbing : m_music).clear();
}

void PlaybackCore::Run(int64_t fromMs) {
  Decoder d;
  // The file is opened anew and may have gone since Open, in which case the run ends as stopped.
  if (!d.Open(m_path, true)) {
    m_state = kStateStopped;
    return;
  }
  if (fromMs > 0) d.SeekTo(fromMs);
  std::vector<Clip> clips;
  {
    // Copies the clips so that mixing needs no lock; clips added or cleared during playback take
    // effect at the next Play or Seek.
    std::lock_guard<std::mutex> guard(m_clipLock);
    clips = m_music;
    clips.insert(clips.end(), m_dubbing.begin(), m_dubbing.end());
  }
  const bool muted = m_sourceMuted;
  // A start beyond the duration gives endMs equal to fromMs and no sound to write, instead of a
  // negative length.
  const int64_t endMs = std::max<int64_t>(m_durationMs, fromMs);
  const int64_t totalFrames = (endMs - fromMs) * kSampleRate / 1000;

  std::unique_ptr<QAudioSink> sink;
  QIODevice* device = nullptr;
  const bool simulated = SimulatedSound();
  if (!simulated) {
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    sink = std::make_unique<QAudioSink>(QMediaDevices::defaultAudioOutput(), format);
    device = sink->start();
  }

  std::deque<std::pair<int64_t, QImage>> frames;
  std::vector<int16_t> source;  // source sound from frame sourceBase on
  // Sample frames are counted from fromMs, not from the start of the file.
  int64_t sourceBase = 0;
  bool eof = false;
  int64_t written = 0;  // sample frames sent to the sink
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  auto pausedAt = Clock::time_point();
  bool wasPaused = false;

  while (!m_stop) {
    if (m_paused) {
      if (!wasPaused) pausedAt = Clock::now(), wasPaused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Moves the clock's start by the length of the pause: paused at 3000 ms for 5000 ms, elapsedMs
    // goes on from 3000.
    if (wasPaused) started += Clock::now() - pausedAt, wasPaused = false;
    const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const int64_t nowMs = fromMs + elapsedMs;
    m_positionMs = std::min(nowMs, endMs);
    // Keep 200 ms of sound and a frame ahead of the clock.
    const int64_t wantFrames = std::min(totalFrames, (elapsedMs + 200) * kSampleRate / 1000);
    while (!eof && (sourceBase + int64_t(source.size() / 2) < wantFrames || frames.size() < 2) && !m_stop) {
      eof = !d.Step(
          [&](const AVFrame* f, int64_t at) {
            // Skips the pictures between the key frame and the start, but keeps those up to 40 ms
            // before it so one can show at once: from 1000, a frame at 960 stays and one at 920
            // goes.
            if (at >= fromMs - 40 && frames.size() < 8) frames.emplace_back(at, d.ToImage(f));
          },
          [&](const std::vector<int16_t>& pcm, int64_t at) {
            // Places the block by its timestamp. With have at 1000, a block starting at 900 loses
            // its first 100 frames, and one starting at 1100 gets 100 frames of silence before it.
            // A block wholly before the start is dropped.
            int64_t first = (at - fromMs) * kSampleRate / 1000;  // frame index of pcm[0]
            int64_t have = sourceBase + int64_t(source.size() / 2);
            size_t skip = first < have ? size_t(std::min<int64_t>(have - first, int64_t(pcm.size() / 2))) : 0;
            if (first > have) source.insert(source.end(), size_t(first - have) * 2, 0);
            source.insert(source.end(), pcm.begin() + long(skip * 2), pcm.end());
          });
      // Without a sound stream source never reaches wantFrames, so eight waiting pictures end the
      // reading and limit memory.
      if (frames.size() >= 8) break;
    }
    // Sound up to the wanted point: the source (unless muted) plus the clips.
    if (written < wantFrames) {
      std::vector<int16_t> chunk(size_t(wantFrames - written) * 2);
      for (int64_t i = 0; i < wantFrames - written; ++i) {
        const int64_t frame = written + i;
        const int64_t idx = frame - sourceBase;
        int32_t l = 0, r = 0;
        // Outside the decoded range the source counts as silence, so clips are still heard when
        // the file has no sound.
        if (!muted && idx >= 0 && idx < int64_t(source.size() / 2)) l = source[size_t(idx * 2)], r = source[size_t(idx * 2 + 1)];
        for (const Clip& c : clips) {
          // The clip repeats over [start, end) of the video's time.
          const int64_t first = (c.startMs - fromMs) * kSampleRate / 1000;
          const int64_t last = (c.endMs - fromMs) * kSampleRate / 1000;
          if (frame < first || frame >= last || c.pcm.empty()) continue;
          // For a clip of 1000 frames, 2300 frames after its start gives position 300. A clip that
          // began before fromMs has a negative first and so resumes midway.
          const int64_t at = (frame - first) % int64_t(c.pcm.size() / 2);
          l += int32_t(c.pcm[size_t(at * 2)] * c.volume);
          r += int32_t(c.pcm[size_t(at * 2 + 1)] * c.volume);
        }
        chunk[size_t(i * 2)] = Clamp16(l);
        chunk[size_t(i * 2 + 1)] = Clamp16(r);
      }
      if (device) device->write(reinterpret_cast<const char*>(chunk.data()), qint64(chunk.size() * 2));
      if (simulated) {
        std::lock_guard<std::mutex> guard(g_recordLock);
        g_recording.insert(g_recording.end(), chunk.begin(), chunk.end());
      }
      written = wantFrames;
      // Drop source sound already played.
      const int64_t drop = std::min<int64_t>(written - sourceBase, int64_t(source.size() / 2));
      // Erasing at the front moves all remaining samples, so it waits until more than a second has
      // been played. sourceBase grows by the same amount to keep frame numbers valid.
      if (drop > kSampleRate) {
        source.erase(source.begin(), source.begin() + long(drop * 2));
        sourceBase += drop;
      }
    }
    // The newest frame that is due.
    QImage due;
    // When several pictures are due only the last is shown, so a slow run skips pictures and
    // catches up with the clock.
    while (!frames.empty() && frames.front().first <= nowMs) {
      due = frames.front().second;
      frames.pop_front();
    }
    if (!due.isNull() && m_panel) QMetaObject::invokeMethod(m_panel, "ShowFrame", Qt::QueuedConnection, Q_ARG(QImage, due));
    // Sound is written up to 200 ms ahead, so the clock must reach the end too, or the last sound
    // would be cut off.
    if (eof && frames.empty() && written >= totalFrames && nowMs >= endMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (sink) sink->stop();
  m_state = kStateStopped;
}

}  // namespace lumaro
