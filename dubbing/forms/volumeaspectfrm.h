// The balance dialog: one slider sets the film's soundtrack against the
// dubbed tracks.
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

  // 0 background music, 1 narration: which wording the second label uses.
  void SetTrack(int track) { m_track = track; }
  int Position() const;
  bool Confirmed() const { return m_confirmed; }
  QSlider* Bar() const { return m_bar; }
  // Static: the main form formats its hidden balance slider the same way.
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
  // Restored on any close but OK: a cancelled visit leaves the slider as
  // it was.
  int m_savedPosition = 50;
  bool m_confirmed = false;
  int m_track = 0;
};

}  // namespace tessaro
