// Volume-ratio dialog. The slider's value is the percentage left to the
// original sound; the clips get the rest. Closing without OK restores the
// value it opened with, so a reused dialog shows the last confirmed ratio.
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

  // Chooses the right-hand label's wording (see NewText).
  void SetTrack(int track) { m_track = track; }
  int Position() const;
  bool Confirmed() const { return m_confirmed; }
  QSlider* Bar() const { return m_bar; }
  // Language-file texts with the percentage filled in; static so the main
  // form's own bar can label itself the same way.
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
