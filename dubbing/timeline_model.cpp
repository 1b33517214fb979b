/*
 * Keeps a timeline segment's times and its pixel geometry in step, and computes ruler ticks,
 * covered segments and preview spans. SetScale and SetMoveRange must come first, since the time
 * setters convert through them. With the mouse, HitTestEdge picks the direction, MouseDown records
 * the starting geometry and Drag applies both, writing pixels and times back together. Conversions
 * truncate, so a time derived from pixels can be slightly smaller than the one first set.
 */
#include "dubbing/timeline_model.h"

#include <algorithm>

namespace tessaro {

namespace {
// 3661500 ms gives 1, 1 and 1; the callers add the fraction themselves and deal with 0 and
// negative times first.
void SplitTime(int64_t ms, int& h, int& m, int& s) {
  int64_t secs = ms / 1000, hours = secs / 3600, minutes = secs / 60 - 60 * hours;
  h = int(hours);
  m = int(minutes);
  s = int(secs - 3600 * hours - 60 * minutes);
}
}  // namespace

QString FormatHintTime(int64_t ms) {
  if (ms <= 0) return QStringLiteral("00:00:00:000");
  int h, m, s;
  SplitTime(ms, h, m, s);
  return QString::asprintf("%.2d:%.2d:%.2d:%.3d", h, m, s, int(ms % 1000));
}

QString FormatRulerTime(int64_t ms) {
  if (ms <= 0) return QStringLiteral("00:00:00:0");
  int h, m, s;
  SplitTime(ms, h, m, s);
  // Tenths are cut, not rounded: 5990 ms reads "00:00:05.9".
  return QString::asprintf("%.2d:%.2d:%.2d.%d", h, m, s, int(ms % 1000 / 100));
}

void TDurationModel::SetScale(int timelineWidth, int64_t totalTime) {
  // TimeOf divides by this width, so it must not be 0. Positions and widths already computed are
  // not rescaled; set the times again after a change of scale.
  m_timelineWidth = timelineWidth == 0 ? 1 : timelineWidth;
  m_totalTime = totalTime;
}

void TDurationModel::SetMoveRange(int leftBound, int rightBound) {
  m_leftBound = leftBound;
  m_rightBound = rightBound;
  if (m_left < leftBound) m_left = leftBound;
  // The right bound is applied last, so it wins when the segment is wider than the range. The
  // times are not changed here.
  if (m_left + m_width > rightBound) m_left = rightBound - m_width;
}

int64_t TDurationModel::PixelsOf(int64_t t) const {
  // An empty video has no scale: everything is 0 pixels wide.
  return m_totalTime == 0 ? 0 : t * m_timelineWidth / m_totalTime;
}

int64_t TDurationModel::TimeOf(int64_t pixels) const { return pixels * m_totalTime / m_timelineWidth; }

// Uses the current width, while SetContinueTime uses the current left, so their order matters. On
// 1000 pixels for 60000 ms, range 0..1000 and a new model, start 57000 then duration 6000 keeps
// the start and cuts the duration to 3000. The reverse order keeps 6000 and moves the start to
// 54000.
void TDurationModel::SetStartTime(int64_t t) {
  m_startTime = t;
  int left = int(PixelsOf(t)) + m_leftBound;
  if (left + m_width > m_rightBound) {
    left = m_rightBound - m_width;
    m_startTime = TimeOf(left - m_leftBound);
  }
  m_left = left;
}

void TDurationModel::SetSelfTime(int64_t t) {
  m_selfTime = t;
  m_selfWidth = int(PixelsOf(t));
  UpdateRepeatCount();
}

void TDurationModel::SetContinueTime(int64_t t) {
  m_continueTime = t;
  int w = int(PixelsOf(t));
  if (m_left + w > m_rightBound) {
    w = m_rightBound - m_left;
    m_continueTime = TimeOf(w);
  }
  m_width = w;
  UpdateRepeatCount();
}

void TDurationModel::SetVolume(int v) { m_volume = std::clamp(v, 0, 100); }

void TDurationModel::UpdateRepeatCount() {
  // The width divided by one play's width, rounded up, less the first play: 250 over 100 is 3
  // plays, so 2 repeats. An exact 100 over 100 gives 0.
  m_repeatCount = m_selfWidth > 0 && m_width > 0 ? (m_width + m_selfWidth - 1) / m_selfWidth - 1 : 0;
}

// The stored result decides what the next Drag does. At width 100, x 0..3 is the left edge and
// 96..100 the right; segments of 2 pixels or less use a 1 pixel zone, and the left edge is tested
// first.
TChangSizeDirection TDurationModel::HitTestEdge(int x) {
  int zone = m_width <= 2 ? 1 : 4;
  if (x >= 0 && x < zone)
    m_direction = csdLeft;
  else if (x >= m_width - zone && x <= m_width)
    m_direction = csdRight;
  else
    m_direction = csdNo;
  return m_direction;
}

void TDurationModel::MouseDown(int x) {
  m_downX = x;
  m_downLeft = m_left;
  m_downWidth = m_width;
}

void TDurationModel::Drag(int x) {
  switch (m_direction) {
    case csdNo: {
      // x is relative to the segment, which moves along with the drag, so the current m_left is
      // added rather than the one at mouse-down.
      int left = std::max(x + m_left - m_downX, m_leftBound);
      left = std::min(left, m_rightBound - m_width);
      m_startTime = TimeOf(left - m_leftBound);
      m_left = left;
      break;
    }
    case csdLeft: {
      int left = std::max(x + m_left - m_downX, m_leftBound);
      // The right end stays where it was at mouse-down: left 200 and width 100, dragged to left
      // 230, gives width 70.
      int width = m_downWidth + m_downLeft - left;
      if (width < 2) {
        left = m_downLeft + m_downWidth - 3;
        width = 2;
      }
      m_left = left;
      m_width = width;
      m_continueTime = TimeOf(width);
      m_startTime = TimeOf(left - m_leftBound);
      UpdateRepeatCount();
      break;
    }
    case csdRight: {
      // The left end is fixed here, so the width follows the distance from the mouse-down point,
      // held between 2 pixels and the right bound.
      int width = x + m_downWidth - m_downX;
      if (width > 1)
        width = std::min(width, m_rightBound - m_downLeft);
      else
        width = 2;
      m_width = width;
      m_continueTime = TimeOf(width);
      UpdateRepeatCount();
      break;
    }
  }
}

std::vector<int> TDurationModel::RepeatMarks() const {
  std::vector<int> marks;
  if (m_selfWidth > 0 && m_selfWidth < m_width)
    for (int k = 1; k <= m_repeatCount; ++k)
      if (k * m_selfWidth + 2 < m_width) marks.push_back(k * m_selfWidth);
  return marks;
}

QString TDurationModel::Hint(const QString& name) const {
  // Shows the number of plays, which is one more than the stored repeats.
  return name + QStringLiteral("\n开始时间:") + FormatHintTime(m_startTime) + QStringLiteral("\n持续时间:") +
         FormatHintTime(m_continueTime) + QStringLiteral("\n重复次数:") + QString::number(m_repeatCount + 1);
}

std::vector<RulerTick> RulerTicks(int width, int64_t totalTime, int textWidth) {
  std::vector<RulerTick> ticks;
  if (width <= 0) return ticks;
  for (int i = 0; i <= width / 10; ++i) {
    RulerTick tick{10 * i, i % 10 == 0 && i != 0, {}};
    if (tick.labelled) {
      int left = tick.x - textWidth / 2;
      // A label that does not fit stays empty while labelled remains true, so the long tick is
      // kept.
      if (left + textWidth < width) tick.label = FormatRulerTime(int64_t(tick.x) * totalTime / width);
    }
    ticks.push_back(tick);
  }
  return ticks;
}

std::vector<int> CoverItems(const std::vector<SegmentSpan>& track, int clicked, bool& covered) {
  std::vector<int> items;
  covered = false;
  if (clicked < 0 || clicked >= int(track.size())) return items;
  const SegmentSpan& c = track[clicked];
  for (int i = 0; i < int(track.size()); ++i) {
    const SegmentSpan& s = track[i];
    // The strict comparisons allow 4 whole pixels of overhang: for a clicked segment 100..200, one
    // spanning 96..204 counts and one starting at 95 does not. The clicked segment itself passes
    // for widths above 0 and below.
    if (s.left + 5 > c.left && s.left + s.width - 5 < c.left + c.width) {
      items.push_back(i);
      if (i != clicked) covered = true;
    }
  }
  return items;
}

// A negative start keeps the full duration: -500 with 2000 gives 0..2000. A start equal to the
// total is accepted as an empty span. On false, end is not written.
bool PreviewClipSpan(int64_t startTime, int64_t continueTime, int64_t totalTime, int64_t& start, int64_t& end) {
  start = std::max<int64_t>(startTime, 0);
  if (start > totalTime) return false;
  end = start + continueTime;
  if (end < start) end = start;
  if (end > totalTime) end = totalTime;
  return true;
}

bool NextStepEnabled(bool originalAudioOff, int musicCount, int recordCount) {
  return originalAudioOff || musicCount > 0 || recordCount > 0;
}

bool PreviewEnabled(bool allowed, int musicCount, int recordCount) {
  return allowed && (musicCount > 0 || recordCount > 0);
}

}  // namespace tessaro
