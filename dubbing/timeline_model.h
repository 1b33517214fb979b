// The timeline's rules without widgets: scale conversions, a segment's place
// and size on its track, dragging, the ruler's ticks and the track rules of the
// edit page.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace tessaro {

// "%.2d:%.2d:%.2d:%.3d" (hours, minutes, seconds, ms); "00:00:00:000" for 0 or less.
QString FormatHintTime(int64_t ms);
// "%.2d:%.2d:%.2d.%d" with tenths of a second; "00:00:00:0" for 0 or less.
QString FormatRulerTime(int64_t ms);

enum TChangSizeDirection { csdNo, csdLeft, csdRight };

// Place and size of one segment on a track. Left and Width are in the
// parent's pixels; the move range is the track bar's left and right ends.
class TDurationModel {
 public:
  // A width of 0 is stored as 1.
  void SetScale(int timelineWidth, int64_t totalTime);
  void SetMoveRange(int leftBound, int rightBound);

  void SetStartTime(int64_t t);
  void SetSelfTime(int64_t t);
  void SetContinueTime(int64_t t);
  void SetVolume(int v);  // clamped to 0..100

  int64_t StartTime() const { return m_startTime; }
  int64_t SelfTime() const { return m_selfTime; }
  int64_t ContinueTime() const { return m_continueTime; }
  int Volume() const { return m_volume; }
  int Left() const { return m_left; }
  // May be negative when the duration is; the widget then shows nothing.
  int Width() const { return m_width; }
  void SetLeft(int left) { m_left = left; }
  int SelfWidth() const { return m_selfWidth; }
  int RepeatCount() const { return m_repeatCount; }
  int LeftBound() const { return m_leftBound; }
  int RightBound() const { return m_rightBound; }
  TChangSizeDirection Direction() const { return m_direction; }

  // t x width / total, 0 when the total time is 0.
  int64_t PixelsOf(int64_t t) const;
  int64_t TimeOf(int64_t pixels) const;
  void UpdateRepeatCount();

  // Mouse move without a drag: which edge x lies on.
  TChangSizeDirection HitTestEdge(int x);
  // Mouse-down at x within the segment.
  void MouseDown(int x);
  // One dragging step with the mouse at x within the segment.
  void Drag(int x);

  // x of every repetition mark.
  std::vector<int> RepeatMarks() const;
  QString Hint(const QString& name) const;

 private:
  int64_t m_startTime = 0, m_selfTime = 0, m_continueTime = 0;
  int m_volume = 0;
  int m_left = 0, m_width = 0;
  int m_selfWidth = 0, m_repeatCount = 0;
  int m_timelineWidth = 1;
  int64_t m_totalTime = 0;
  int m_leftBound = 0, m_rightBound = 0;
  int m_downX = 0, m_downLeft = 0, m_downWidth = 0;
  TChangSizeDirection m_direction = csdNo;
};

struct RulerTick {
  int x;
  bool labelled;  // 8 pixels long, with a time label
  QString label;  // empty when it would not end left of the ruler's right edge
};
// Ticks of a ruler width pixels wide; textWidth is the width of "00:00:00.0".
std::vector<RulerTick> RulerTicks(int width, int64_t totalTime, int textWidth);

struct SegmentSpan {
  int left, width;
};
// Indices of the segments of the track lying within the clicked one (5 pixels
// of tolerance each side), in list order; covered tells whether any other
// than the clicked one was found.
std::vector<int> CoverItems(const std::vector<SegmentSpan>& track, int clicked, bool& covered);

// Where a segment plays in the preview: a negative start plays from 0, an end
// before the start becomes the start, one past the video's end is cut there.
// False when it starts beyond the video's end (left out).
bool PreviewClipSpan(int64_t startTime, int64_t continueTime, int64_t totalTime, int64_t& start, int64_t& end);

bool NextStepEnabled(bool originalAudioOff, int musicCount, int recordCount);
bool PreviewEnabled(bool allowed, int musicCount, int recordCount);

}  // namespace tessaro
