// How loud the video's own sound plays against the clips laid over it:
// one slider, two labels that read out both levels.
#pragma once

#include <QDialog>

#include "dubbing/forms/dialog_header.h"

class QLabel;
class QSlider;

namespace tessaro {

class TfrmVolumeAspect : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmVolumeAspect(QWidget* parent);

  // Whether the clips are music (0) or a recorded voice (1), for the wording.
  void SetTrack(int track) { m_track = track; }
  int Position() const;
  bool Confirmed() const { return m_confirmed; }
  QSlider* Bar() const { return m_bar; }
  // Shared with the main form, whose own level slider reads out alike.
  static QString OriginalText(const char* section, int position);
  static QString NewText(const char* section, int track, int position);

 protected:
  void showEvent(QShowEvent* e) override;
  void done(int result) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void UpdateLabels();

  QSlider* m_bar = nullptr;
  DialogHeader m_header;
  QLabel* m_original = nullptr;
  QLabel* m_new = nullptr;
  DialogButtons m_buttons;
  // What the slider showed on opening; put back unless OK closed it.
  int m_savedPosition = 50;
  bool m_confirmed = false;
  int m_track = 0;
};

}  // namespace tessaro
