/*
 * Builds a time entry out of separate line edits for hours, minutes, seconds and, if wanted,
 * milliseconds, and converts it to and from one number, in milliseconds when that field exists and
 * in seconds otherwise. Build creates the widgets and Arrange places them, each from the position
 * of the one before. A changed text reaches OnChange, which holds the field below its limit and
 * reports the new total through m_onChange. m_notify mutes that report while code rewrites fields.
 * The event filter filters typed keys, pads a field on leaving it and remembers the last one
 * clicked, which is the one Step changes.
 */
#include "dubbing/controls/datetime.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include "dubbing/shared.h"

namespace {
// Surrounding blanks are ignored. Empty or non-numeric text returns false and leaves 0 in out, as
// toInt does.
bool ParseInt(const QString& text, int& out) {
  bool ok = false;
  out = text.trimmed().toInt(&ok);
  return ok;
}
}  // namespace

TNewDateTime::TNewDateTime(bool withMillis) : m_withMillis(withMillis) {}

TNewDateTime::~TNewDateTime() {
  // The spin buttons belong to their form.
  for (auto* f : m_fields) delete f;
  for (auto* l : m_colons) delete l;
  for (auto* l : m_lines) delete l;
  delete m_background;
  delete m_picture;
}

// Fills with leading zeros to three digits in the milliseconds field and two elsewhere: 7 becomes
// "007" or "07". Longer numbers are not cut.
QString TNewDateTime::Pad(QLineEdit* field, int v) const {
  return QString::number(v).rightJustified(field == m_fields[3] ? 3 : 2, '0');
}

void TNewDateTime::WriteField(QLineEdit* field, const QString& text) {
  int max = field->maxLength();
  field->setMaxLength(32767);
  field->setText(text);
  field->setMaxLength(max);
}

void TNewDateTime::Build(QWidget* parent, int left, int top) {
  m_parent = parent;
  m_left = left;
  m_top = top;
  if (m_picture) {
    // A picture set before Build gets its parent only here. setParent hides a widget, so it has to
    // be shown again.
    m_picture->setParent(parent);
    m_picture->move(left, top);
    m_picture->show();
  }
  m_background = new QLabel(parent);
  m_background->setAutoFillBackground(true);
  QPalette white = m_background->palette();
  white.setColor(QPalette::Window, Qt::white);
  m_background->setPalette(white);
  m_background->move(left + 5, top + 3);
  m_background->show();
  auto makeField = [&](const QString& text, int maxLength) {
    auto* f = new QLineEdit(parent);
    f->setFrame(false);
    f->setMaxLength(maxLength);
    f->setText(text);
    f->setAlignment(Qt::AlignCenter);
    f->setTextMargins(0, 0, 0, 0);
    f->setContentsMargins(0, 0, 0, 0);
    f->setStyleSheet(QStringLiteral("QLineEdit { background: white; border: none; padding: 0px; }"));
    f->installEventFilter(this);
    // Connected after the first text is set, so building the fields does not report a change.
    connect(f, &QLineEdit::textChanged, this, [this, f] { OnChange(f); });
    f->show();
    return f;
  };
  auto makeColon = [&] {
    auto* l = new QLabel(QStringLiteral(":"), parent);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->adjustSize();
    l->show();
    return l;
  };
  m_fields[0] = makeField(QStringLiteral("00"), 2);
  m_fields[0]->move(left + 5, top + 3);
  m_colons[0] = makeColon();
  m_fields[1] = makeField(QStringLiteral("00"), 2);
  m_colons[1] = makeColon();
  m_fields[2] = makeField(QStringLiteral("00"), 2);
  if (m_withMillis) {
    m_colons[2] = makeColon();
    m_fields[3] = makeField(QStringLiteral("000"), 3);
  }
  for (auto*& line : m_lines) {
    line = new QLabel(parent);
    line->setAutoFillBackground(true);
    line->move(left, top);
    // With a background picture the border lines are created but stay hidden.
    line->setVisible(!m_picture);
  }
  SetBorderColor(QColor(76, 140, 151));
  for (auto* c : m_colons)
    if (c) c->raise();
  // Comes last because it places all the widgets made above. It also stores the size, which
  // SetSpinButtons uses again.
  Arrange(16, 14);
}

// Does nothing before Build. Otherwise it may be called again with a new size, since positions are
// worked out from the first field, which stays in place.
void TNewDateTime::Arrange(int width, int height) {
  if (!m_fields[0]) return;
  m_fieldWidth = width;
  m_fieldHeight = height;
  QLineEdit* last = m_fields[FieldCount() - 1];
  for (int i = 0; i < FieldCount(); ++i)
    m_fields[i]->resize(m_fields[i] == m_fields[3] ? int(1.5 * width - 2) : width, height);
  const int top = m_fields[0]->y();
  for (int i = 1; i < FieldCount(); ++i) {
    QLabel* colon = m_colons[i - 1];
    QLineEdit* before = m_fields[i - 1];
    // Each colon starts where the field before it ends, and the next field starts where the colon
    // ends, so the loop must run from left to right.
    colon->move(before->x() + before->width(), top + (height - colon->height()) / 2);
    m_fields[i]->move(colon->x() + colon->width(), top);
  }
  m_background->setGeometry(m_fields[0]->x(), top, last->x() + last->width() - m_fields[0]->x(), height);
  // The fields go above the white background and then the colons above the fields; in another
  // order the background could cover them.
  for (int i = 0; i < FieldCount(); ++i) m_fields[i]->raise();
  for (auto* c : m_colons)
    if (c) c->raise();
  m_lines[0]->setGeometry(m_left, m_top, 1, height + 2);
  m_lines[1]->setGeometry(m_left, m_top, m_background->width() + 2, 1);
  m_lines[2]->setGeometry(m_left, m_fields[0]->y() + height, m_background->width() + 2, 1);
  if (m_up && m_down) {
    int x = m_withMillis ? last->x() + last->width() : m_fields[2]->x() + m_fields[2]->width() - 1;
    int y = m_picture ? m_picture->y() + 1 : m_lines[1]->y();
    m_up->move(x, y);
    // The lower button sits directly under the upper one, so its position follows the upper
    // button's height.
    m_down->move(x, y + m_up->height());
    m_up->raise();
    m_down->raise();
  }
}

// May come before or after Build; the buttons are placed by whichever comes second. Calling it
// again with the same buttons would connect them twice, and one click would then step twice.
void TNewDateTime::SetSpinButtons(QAbstractButton* up, QAbstractButton* down) {
  m_up = up;
  m_down = down;
  connect(up, &QAbstractButton::clicked, this, &TNewDateTime::Increment);
  connect(down, &QAbstractButton::clicked, this, &TNewDateTime::Decrement);
  if (m_fields[0]) Arrange(m_fieldWidth, m_fieldHeight);
}

void TNewDateTime::SetBackground(const QString& file) {
  if (!m_picture) m_picture = new QLabel(m_parent);
  const QPixmap pixmap = tessaro::ReadPicture(file);
  m_picture->setPixmap(pixmap);
  m_picture->resize(pixmap.size());
}

void TNewDateTime::SetEnabled(bool value) {
  for (int i = 0; i < 3; ++i)
    if (m_fields[i]) m_fields[i]->setEnabled(value);
  if (m_up) m_up->setEnabled(value);
  if (m_down) m_down->setEnabled(value);
  for (int i = 0; i < 2; ++i)
    if (m_colons[i]) m_colons[i]->setEnabled(value);
}

// One field that is empty or not a number makes the whole result 0. With milliseconds, 01:02:03
// and 004 give 3723 * 1000 + 4 = 3723004.
int64_t TNewDateTime::GetValue() const {
  int v[4] = {};
  for (int i = 0; i < FieldCount(); ++i)
    if (!m_fields[i] || !ParseInt(m_fields[i]->text(), v[i])) return 0;
  int64_t value = int64_t(v[0]) * 3600 + v[1] * 60 + v[2];
  return m_withMillis ? value * 1000 + v[3] : value;
}

void TNewDateTime::SetValue(int64_t v) {
  if (!m_fields[0]) return;
  const bool notify = m_notify;
  // Muted while the fields are written one by one, or listeners would see totals mixed from old
  // and new fields. The limits still apply to each write.
  m_notify = false;
  if (m_withMillis) {
    // 3723004 leaves 4 here and 3723 after the division, which the lines below split into 1 hour,
    // 2 minutes and 3 seconds.
    WriteField(m_fields[3], Pad(m_fields[3], int(v % 1000)));
    v /= 1000;
  }
  WriteField(m_fields[0], QString::number(v / 3600).rightJustified(2, '0'));
  WriteField(m_fields[1], Pad(m_fields[1], int(v % 3600 / 60)));
  WriteField(m_fields[2], Pad(m_fields[2], int(v % 60)));
  // Puts back the earlier state instead of true, so a caller that had already muted the reports
  // stays muted. The call below then reports the finished value once.
  m_notify = notify;
  OnChange(nullptr);
}

void TNewDateTime::SetEditFont(const QFont& font) {
  QFont f = font;
  // The size of the given font is overridden, so only its other properties, such as the family,
  // take effect.
  f.setPixelSize(11);
  for (auto* field : m_fields)
    if (field) field->setFont(f);
}

// Build sets its own colour, so another one has to be set after it; before Build there are no
// lines to colour.
void TNewDateTime::SetBorderColor(const QColor& colour) {
  for (auto* line : m_lines) {
    if (!line) continue;
    QPalette p = line->palette();
    p.setColor(QPalette::Window, colour);
    line->setPalette(p);
  }
}

void TNewDateTime::OnChange(QLineEdit* field) {
  if (field) {
    int v;
    // A field that is empty while being edited is left alone and nothing is reported.
    if (!ParseInt(field->text(), v)) return;
    int limit = Limit(field);
    // The limit itself is not allowed: with a limit of 60, typing 75 becomes 59. The inner run
    // triggered by that write makes the report, so this one returns without a second.
    if (v >= limit) {
      WriteField(field, QString::number(limit - 1));  // runs this step again
      return;
    }
  }
  if (m_notify && m_onChange) m_onChange(GetValue());
}

void TNewDateTime::OnLeave(QLineEdit* field) {
  int v;
  if (!ParseInt(field->text(), v)) return;
  v = std::min(v, Limit(field) - 1);
  // Padding "7" to "07" changes the text but not the value, so it is not reported.
  const bool notify = m_notify;
  m_notify = false;
  WriteField(field, Pad(field, v));
  m_notify = notify;
}

void TNewDateTime::Step(int delta) {
  // Without a field clicked so far, the seconds are stepped.
  QLineEdit* field = m_focused ? m_focused : m_fields[2];
  if (!field) return;
  if (field->isEnabled() && field->isVisible()) field->setFocus();
  int v;
  if (!ParseInt(field->text(), v)) return;
  // Stops at both ends without wrapping or carrying into the next field: with a limit of 60, 59 +
  // 1 stays 59, and 0 - 1 stays 0.
  v = std::clamp(v + delta, 0, Limit(field) - 1);
  WriteField(field, Pad(field, v));
  field->selectAll();
}

// Returning false passes the event on to the line edit; returning true swallows it.
bool TNewDateTime::eventFilter(QObject* watched, QEvent* event) {
  auto* field = qobject_cast<QLineEdit*>(watched);
  if (!field) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
      // Selecting waits for the release, because the press places the cursor and would clear a
      // selection made earlier.
      if (event->type() == QEvent::MouseButtonRelease) {
        m_focused = field;
        field->selectAll();
      }
      break;
    case QEvent::KeyPress: {
      const QString text = static_cast<QKeyEvent*>(event)->text();
      if (text.isEmpty()) break;  // navigation keys are not typed characters
      QChar c = text.at(0);
      // Digits, backspace (8) and Enter (13) pass. Other characters beep and never reach the
      // field.
      if (c.isDigit() || c == QChar(8) || c == QChar(13)) break;
      QApplication::beep();
      return true;
    }
    case QEvent::FocusOut:
      OnLeave(field);
      break;
    default:
      break;
  }
  return false;
}
