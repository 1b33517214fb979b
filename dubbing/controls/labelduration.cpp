/*
 * Draws the time ruler and the timeline segments, and turns mouse input on a segment into changes
 * of its duration model. Presses and drags go to the model in widget coordinates; ApplyGeometry
 * then copies the resulting left and width back to the widget, and a signal tells the listeners.
 * The widget's own x can change from outside, so it is handed to the model before a range is set
 * or a press begins.
 */
#include "dubbing/controls/labelduration.h"

#include <QMouseEvent>
#include <QPainter>

using tessaro::RulerTicks;

TLabelTimeLine::TLabelTimeLine(QWidget* owner) : QLabel(owner) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground);
  resize(0, 20);
}

void TLabelTimeLine::SetTotalTime(int64_t ms) {
  m_totalTime = ms;
  update();
}

void TLabelTimeLine::paintEvent(QPaintEvent* e) {
  QLabel::paintEvent(e);
  QPainter p(this);
  const int h = height();
  p.setPen(QPen(QColor(128, 128, 128), 1));
  p.drawLine(0, h - 1, width() - 1, h - 1);
  p.setFont(font());
  QFontMetrics fm(font());
  const QString sample = QStringLiteral("00:00:00.0");
  const int textWidth = fm.horizontalAdvance(sample), textHeight = fm.height();
  for (const auto& tick : RulerTicks(width(), m_totalTime, textWidth)) {
    p.setPen(QPen(QColor(128, 128, 128), 1));
    // Marks end on the baseline at the bottom. At a height of 20 a labelled tick runs from 12 to
    // 19, an unlabelled one from 15 to 19.
    p.drawLine(tick.x, h - (tick.labelled ? 8 : 5), tick.x, h - 1);
    if (!tick.label.isEmpty()) {
      p.setPen(palette().color(QPalette::WindowText));
      // Kept inside the control, which clips what lies above it.
      p.drawText(QRect(tick.x - textWidth / 2, std::max(0, h - textHeight - 10), textWidth + 4, textHeight),
                 Qt::AlignLeft | Qt::AlignTop, tick.label);
    }
  }
}

TLabelDuration::TLabelDuration(QWidget* owner, int modeType) : QLabel(owner), ModeType(modeType) {
  setAttribute(Qt::WA_Hover);
  // Without tracking, moves arrive only while a button is held, and the resize cursor could not
  // appear on hover.
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
  resize(0, 36);
}

void TLabelDuration::SetState(TLabelMouseState s) {
  if (s == m_state) return;
  m_state = s;
  update();
}

void TLabelDuration::ApplyGeometry() {
  setGeometry(m_model.Left(), y(), std::max(0, m_model.Width()), height());
}

void TLabelDuration::SetMoveRange(int leftBound, int rightBound) {
  // ApplyGeometry would otherwise put the widget back at the left the model last knew.
  m_model.SetLeft(x());
  m_model.SetMoveRange(leftBound, rightBound);
  ApplyGeometry();
}

void TLabelDuration::SetStartTime(int64_t t) {
  m_model.SetStartTime(t);
  ApplyGeometry();
}

void TLabelDuration::SetSelfTime(int64_t t) { m_model.SetSelfTime(t); }

void TLabelDuration::SetContinueTime(int64_t t) {
  m_model.SetContinueTime(t);
  ApplyGeometry();
  UpdateHint();
  // Paints at once, where update() would wait for the event loop.
  repaint();
}

void TLabelDuration::UpdateHint() { setToolTip(m_model.Hint(Name)); }

void TLabelDuration::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor fill = m_norFillColor, edge = NorEdgeColor;
  int edgeWidth = 1;
  QRect r = rect();
  if (m_state == lmsMouseOn) {
    fill = QColor(98, 192, 240);
    edge = QColor(145, 211, 243);
  } else if (m_state == lmsSelect) {
    fill = m_selFillColor;
    edge = SelEdgeColor;
    edgeWidth = 2;
    // Half of a two pixel pen falls outside its path. At a width of 100 the path runs from 1 to
    // 99, so the stroke covers 0 to 100 and is not clipped.
    r.adjust(1, 1, 0, 0);
  }
  p.fillRect(rect(), fill);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(edge, edgeWidth));
  p.drawRect(r.adjusted(0, 0, -1, -1));
  QFontMetrics fm(font());
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(2, height() - fm.height() - 4 + fm.ascent(), Name);
  p.setPen(QPen(Qt::yellow, 1));
  for (int x : m_model.RepeatMarks()) p.drawLine(x, 1, x, height() - 1);
}

void TLabelDuration::enterEvent(QEnterEvent*) {
  // Hover replaces the normal state alone, so a selected segment keeps its look while the mouse
  // passes over it.
  if (m_state == lmsNormal) SetState(lmsMouseOn);
}

void TLabelDuration::leaveEvent(QEvent*) {
  if (m_state == lmsMouseOn) SetState(lmsNormal);
}

void TLabelDuration::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && CanMove) m_mouseDown = true;
  m_model.SetLeft(x());
  m_model.MouseDown(int(e->position().x()));
  raise();
  emit MouseDown(this, e->button());
}

void TLabelDuration::mouseMoveEvent(QMouseEvent* e) {
  int mx = int(e->position().x());
  if (!m_mouseDown) {
    auto d = m_model.HitTestEdge(mx);
    setCursor(d == tessaro::csdNo ? Qt::PointingHandCursor : Qt::SizeHorCursor);
    return;
  }
  m_model.Drag(mx);
  ApplyGeometry();
  UpdateHint();
  update();
  emit MouseMove(this);
}

void TLabelDuration::mouseReleaseEvent(QMouseEvent* e) {
  // Cleared before the signal, so bMouseDown() is already false in the slots.
  m_mouseDown = false;
  emit MouseUp(this, e->button());
}
