// How loud the added clips play against the video's own sound.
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

  // Music or voice-over: picks the wording of the right-hand label.
  void SetTrack(int track) { m_track = track; }
  int Position() const;
  bool Confirmed() const { return m_confirmed; }
  QSlider* Bar() const { return m_bar; }
  // Static because the main form labels its own ratio bar with them too.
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
  // Put back when the dialog closes without OK, so cancelling never
  // changes the ratio the next opening starts from.
  int m_savedPosition = 50;
  bool m_confirmed = false;
  int m_track = 0;
};

}  // namespace tessaro
