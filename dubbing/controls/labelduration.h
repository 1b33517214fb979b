// One segment on a timeline track (a music clip or a voice-over) and the
// ruler above the tracks. Both draw themselves; the geometry is TDurationModel's.
#pragma once

#include <QColor>
#include <QLabel>

#include "dubbing/timeline_model.h"

// Entering and leaving switch between the first two; lmsSelect is set through SetState and
// survives hovering.
enum TLabelMouseState { lmsNormal, lmsMouseOn, lmsSelect };

class TLabelTimeLine : public QLabel {
  Q_OBJECT
 public:
  explicit TLabelTimeLine(QWidget* owner = nullptr);
  int64_t TotalTime() const { return m_totalTime; }
  void SetTotalTime(int64_t ms);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  // In milliseconds. The ticks are worked out from it and the current width at each paint, so a
  // resize needs no other call.
  int64_t m_totalTime = 0;
};

class TLabelDuration : public QLabel {
  Q_OBJECT
 public:
  TLabelDuration(QWidget* owner, int modeType);

  bool bMouseDown() const { return m_mouseDown; }
  TLabelMouseState State() const { return m_state; }
  void SetState(TLabelMouseState s);
  QColor NorEdgeColor{77, 191, 244};
  QColor SelEdgeColor{237, 182, 77};
  // Painted on the segment and used in the tooltip. After changing it, call UpdateHint() and
  // update(), since a plain field triggers neither.
  QString Name;
  QString FilePath;
  int ModeType = 0;
  // False stops a drag from starting; the press still raises the segment and emits MouseDown.
  bool CanMove = true;

  int64_t ContinueTime() const { return m_model.ContinueTime(); }
  void SetContinueTime(int64_t t);
  int64_t StartTime() const { return m_model.StartTime(); }
  void SetStartTime(int64_t t);
  int64_t SelfTime() const { return m_model.SelfTime(); }
  void SetSelfTime(int64_t t);
  int Volume() const { return m_model.Volume(); }
  void SetVolume(int v) { m_model.SetVolume(v); }
  tessaro::TChangSizeDirection ChangSizeDirection() const { return m_model.Direction(); }
  int RepeatCount() const { return m_model.RepeatCount(); }

  // Reaches the model alone. The widget keeps its place until a call that applies the geometry,
  // such as SetStartTime.
  void SetScale(int timelineWidth, int64_t totalTime) { m_model.SetScale(timelineWidth, totalTime); }
  void SetMoveRange(int leftBound, int rightBound);
  void UpdateRepeatCount() { m_model.UpdateRepeatCount(); }
  void UpdateHint();
  const tessaro::TDurationModel& Model() const { return m_model; }

 signals:
  void MouseDown(TLabelDuration* self, Qt::MouseButton button);
  // Emitted after the model and the widget have taken the new place, so slots can read the new
  // times.
  void MouseMove(TLabelDuration* self);
  void MouseUp(TLabelDuration* self, Qt::MouseButton button);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  // Puts the widget where the model says; a negative width shows nothing.
  void ApplyGeometry();

  // Holds the times, scale and bounds; the widget's left and width follow from it.
  tessaro::TDurationModel m_model;
  TLabelMouseState m_state = lmsNormal;
  // Set by a left press when CanMove allows it, cleared by a release. It decides whether a move
  // drags or just picks the cursor.
  bool m_mouseDown = false;
  QColor m_norFillColor{0, 164, 239};
  QColor m_selFillColor{216, 144, 8};
};
