/*
 * Decoded audio passes between two threads here: the decoding thread resamples each frame and
 * appends the bytes to a queue, and a Qt thread moves them to the audio sink every 10 ms. The
 * queue has its own lock, while m_lock guards the volume settings and the handover of the device.
 * Start must come before Decode; when it finds no usable output it leaves no device behind, and
 * Decode then does nothing. Stop ends the Qt thread before the resampler is freed.
 */
#include "platform/flash/sound_out.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace flash {

constexpr int kRate = 44100;
// A stereo frame of 16-bit samples takes 4 bytes, so the limit is 44100 * 4 * 2 = 352800 bytes.
constexpr size_t kMaxQueuedBytes = kRate * 4 * 2;  // two seconds; older sound is dropped

// The Qt side: a thread with an event loop that owns the sink.
struct SoundOut::Device {
  QThread thread;
  QAudioSink* sink = nullptr;
  QIODevice* io = nullptr;
  QTimer* timer = nullptr;
  std::mutex lock;
  std::deque<char> pending;
  float volume = 1.0f;

  // The blocking call makes the Qt thread build the sink and waits for it, which is why ok can be
  // captured by reference and the pointers are set when Open returns.
  bool Open() {
    thread.start();
    bool ok = false;
    QObject* anchor = new QObject;
    // Sink and timer are created as children of this object on the Qt thread, so they live there
    // and are deleted along with it.
    anchor->moveToThread(&thread);
    QMetaObject::invokeMethod(anchor, [this, anchor, &ok] {
      QAudioFormat format;
      format.setSampleRate(kRate);
      format.setChannelCount(2);
      format.setSampleFormat(QAudioFormat::Int16);
      QAudioDevice output = QMediaDevices::defaultAudioOutput();
      if (!output.isNull() && output.isFormatSupported(format)) {
        sink = new QAudioSink(output, format, anchor);
        sink->setVolume(volume);
        io = sink->start();
        timer = new QTimer(anchor);
        QObject::connect(timer, &QTimer::timeout, anchor, [this] { Feed(); });
        timer->start(10);
        ok = io != nullptr;
      }
      if (!ok) {
        delete anchor;
        sink = nullptr;
        io = nullptr;
        timer = nullptr;
        return;
      }
      // QThread emits finished from the ending thread itself, so the sink is stopped and deleted
      // on the thread that owns it.
      QObject::connect(&thread, &QThread::finished, anchor, [this, anchor] {
        sink->stop();
        delete anchor;
      });
    }, Qt::BlockingQueuedConnection);
    if (!ok) {
      thread.quit();
      thread.wait();
    }
    return ok;
  }

  void Feed() {
    std::lock_guard<std::mutex> guard(lock);
    if (!io || pending.empty()) return;
    qint64 room = sink->bytesFree();
    // Rounds down to whole stereo frames: room for 1026 bytes gives 1024. A split frame would swap
    // or garble the channels.
    qint64 count = std::min<qint64>(room, qint64(pending.size())) & ~qint64(3);
    if (count <= 0) return;
    std::vector<char> chunk(pending.begin(), pending.begin() + count);
    pending.erase(pending.begin(), pending.begin() + count);
    io->write(chunk.data(), count);
  }

  void SetVolume(float value) {
    // Queued to the sink's thread, since callers are on other threads.
    if (sink) QMetaObject::invokeMethod(sink, [this, value] { sink->setVolume(value); }, Qt::QueuedConnection);
  }

  void Close() {
    thread.quit();
    thread.wait();
  }
};

SoundOut::SoundOut() = default;

SoundOut::~SoundOut() { Stop(); }

// The values are kept even without a device, so a later Start picks them up. Muting leaves
// m_volume as it is.
void SoundOut::SetVolume(int volume, bool mute) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_volume = volume;
  m_mute = mute;
  if (m_device) m_device->SetVolume(mute ? 0.0f : volume / 100.0f);
}

void SoundOut::Start(AVCodecContext* audio) {
  Stop();
  const char* model = std::getenv("CASTDESK_AUDIO_MODEL");
  if ((model && std::strcmp(model, "simulated") == 0) || !QCoreApplication::instance()) return;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (swr_alloc_set_opts2(&m_resampler, &stereo, AV_SAMPLE_FMT_S16, kRate, &audio->ch_layout,
                          audio->sample_fmt, audio->sample_rate, 0, nullptr) < 0 ||
      swr_init(m_resampler) < 0) {
    swr_free(&m_resampler);
    return;
  }
  auto device = std::make_shared<Device>();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    device->volume = m_mute ? 0.0f : m_volume / 100.0f;
  }
  if (!device->Open()) {
    swr_free(&m_resampler);
    return;
  }
  m_frame = av_frame_alloc();
  std::lock_guard<std::mutex> guard(m_lock);
  m_device = device;
  // Applied again because SetVolume may have run while the device was opening, when m_device was
  // not yet set. Opening happens outside m_lock so that such calls need not wait for it.
  m_device->SetVolume(m_mute ? 0.0f : m_volume / 100.0f);
}

void SoundOut::Decode(AVCodecContext* audio, AVPacket* packet) {
  if (!m_device || !m_resampler) return;
  if (avcodec_send_packet(audio, packet) < 0) return;
  while (avcodec_receive_frame(audio, m_frame) == 0) {
    // An upper bound that includes samples held back in the resampler; 1024 samples at 48000 Hz
    // become about 941. Only the count that swr_convert returns is queued.
    int room = swr_get_out_samples(m_resampler, m_frame->nb_samples);
    std::vector<char> pcm(size_t(std::max(room, 0)) * 4);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data())};
    int got = swr_convert(m_resampler, out, room, const_cast<const uint8_t**>(m_frame->extended_data),
                          m_frame->nb_samples);
    av_frame_unref(m_frame);
    if (got <= 0) continue;
    std::lock_guard<std::mutex> guard(m_device->lock);
    m_device->pending.insert(m_device->pending.end(), pcm.begin(), pcm.begin() + size_t(got) * 4);
    while (m_device->pending.size() > kMaxQueuedBytes) m_device->pending.erase(m_device->pending.begin(), m_device->pending.begin() + 4 * 1024);
  }
}

// The device is taken out under the lock but closed outside it, as Close waits for the Qt thread.
// Must not overlap Decode, which uses the resampler and frame freed here. Repeated calls do no
// harm, because the free functions accept null.
void SoundOut::Stop() {
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    device = std::move(m_device);
  }
  if (device) device->Close();
  swr_free(&m_resampler);
  av_frame_free(&m_frame);
}

}  // namespace flash
