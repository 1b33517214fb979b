// One playback engine: decodes a file with FFmpeg on its own thread, hands
// frames to a panel on the GUI thread and sound to a sink, with added clips
// mixed in. The sink is Qt Multimedia's, or a simulated one that records the
// mix (chosen when CASTDESK_AUDIO_MODEL=simulated).
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumaro {

constexpr int kStatePlaying = 5;
constexpr int kStatePaused = 7;
constexpr int kStateStopped = 8;
constexpr int kSampleRate = 44100;  // the mix: interleaved stereo int16

// Where a picture stands fitted into a box in its own aspect, centred.
QRect FitRect(QSize picture, QRect box);

// Draws the newest frame fitted into itself.
class FramePanel : public QWidget {
  Q_OBJECT
 public:
  explicit FramePanel(QWidget* parent);
  Q_INVOKABLE void ShowFrame(const QImage& frame);
  QImage Frame() const { return m_frame; }
  int FramesShown() const { return m_count; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage m_frame;
  int m_count = 0;
};

struct Clip {
  std::vector<int16_t> pcm;  // interleaved stereo at kSampleRate
  int64_t startMs, endMs;
  double volume;
};

// Decodes a whole audio file to the mix format; false when it has no sound.
bool DecodeAudioFile(const std::string& path, std::vector<int16_t>& pcm);

// What the simulated sink heard, for tests.
std::vector<int16_t> SimulatedSinkRecording();
void ClearSimulatedSinkRecording();

class PlaybackCore {
 public:
  explicit PlaybackCore(QWidget* panelParent);
  ~PlaybackCore();

  FramePanel* Panel() const { return m_panel; }
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_open; }
  int64_t DurationMs() const { return m_durationMs; }
  // Plays from fromMs to the end.
  bool Play(int64_t fromMs);
  bool Seek(int64_t ms);
  void Pause();
  void Continue();
  bool Stop();
  int State() const { return m_state; }
  int64_t CurrentMs() const;
  // The frame at that time, shown while nothing plays.
  bool BrowseFrame(int64_t ms);
  void SetSourceMuted(bool muted) { m_sourceMuted = muted; }
  bool AddClip(bool dubbing, const std::string& path, int64_t startMs, int64_t endMs, double volume);
  void ClearClips(bool dubbing);

 private:
  void Run(int64_t fromMs);
  void Join();

  QPointer<FramePanel> m_panel;
  std::string m_path;
  bool m_open = false;
  int64_t m_durationMs = 0;
  std::atomic<int> m_state{kStateStopped};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_paused{false};
  std::atomic<int64_t> m_positionMs{0};
  std::atomic<bool> m_sourceMuted{false};
  std::mutex m_clipLock;
  std::vector<Clip> m_music, m_dubbing;
  std::thread m_thread;
};

}  // namespace lumaro
