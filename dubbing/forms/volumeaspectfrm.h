// Sets how loud the video's own sound plays against the music and
// voice-over clips mixed into it. The plug-in keeps a single copy.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QSlider;

namespace tessaro {

class TfrmVolumeAspect : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmVolumeAspect(QWidget* parent);

  // Which clips the right-hand label names: 0 music, 1 voice-over.
  void SetTrack(int track) { m_track = track; }
  int Position() const;
  bool Confirmed() const { return m_confirmed; }
  QSlider* Bar() const { return m_bar; }
  // Label texts for a slider position, read from the given language
  // section, each ending in "%".
  static QString OriginalText(const char* section, int position);
  static QString NewText(const char* section, int track, int position);

 protected:
  void showEvent(QShowEvent* e) override;
  void done(int result) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void UpdateLabels();

  QSlider* m_bar = nullptr;
  QLabel* m_image = nullptr;
  QLabel* m_title = nullptr;
  QLabel* m_original = nullptr;
  QLabel* m_new = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  int m_savedPosition = 50;
  bool m_confirmed = false;
  int m_track = 0;
};

}  // namespace tessaro
