// The relay movie's sound: decoded, resampled to 16-bit stereo 44100 Hz and
// played on the default output through Qt Multimedia, on a thread of its own
// with its own event loop. No sound without a Qt application, without an
// output device, or with CASTDESK_AUDIO_MODEL=simulated.
#pragma once

extern "C" {
struct AVCodecContext;
struct AVPacket;
struct SwrContext;
struct AVFrame;
}

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace flash {

class SoundOut {
 public:
  SoundOut();
  ~SoundOut();
  void SetVolume(int volume, bool mute);
  // Called on the decoding thread.
  void Start(AVCodecContext* audio);
  void Decode(AVCodecContext* audio, AVPacket* packet);
  void Drain() {}
  void Stop();

 private:
  struct Device;
  SwrContext* m_resampler = nullptr;
  AVFrame* m_frame = nullptr;
  std::mutex m_lock;
  int m_volume = 100;
  bool m_mute = false;
  std::shared_ptr<Device> m_device;
};

}  // namespace flash
