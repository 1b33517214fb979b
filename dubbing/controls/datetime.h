// A time editor built of plain controls inside a parent: hours, minutes,
// seconds and optionally milliseconds, with two outside spin buttons. Every
// valid change of the value goes to one callback.
#pragma once

#include <QColor>
#include <QObject>
#include <cstdint>
#include <functional>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QWidget;

class TNewDateTime : public QObject {
  Q_OBJECT
 public:
  explicit TNewDateTime(bool withMillis = false);
  ~TNewDateTime() override;

  void Build(QWidget* parent, int left, int top);
  void Arrange(int width, int height);
  void SetSpinButtons(QAbstractButton* up, QAbstractButton* down);
  void SetBackground(const QString& file);
  void SetEnabled(bool value);
  void SetNotify(bool value) { m_notify = value; }
  void SetOnChange(std::function<void(int64_t)> callback) { m_onChange = std::move(callback); }
  int64_t GetValue() const;
  void SetValue(int64_t v);
  void SetEditFont(const QFont& font);
  void SetBorderColor(const QColor& colour);
  void Increment() { Step(+1); }
  void Decrement() { Step(-1); }

  QLineEdit* HourEdit() const { return m_fields[0]; }
  QLineEdit* MinuteEdit() const { return m_fields[1]; }
  QLineEdit* SecondEdit() const { return m_fields[2]; }
  QLineEdit* MillisEdit() const { return m_fields[3]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int FieldCount() const { return m_withMillis ? 4 : 3; }
  int Limit(QLineEdit* field) const { return field == m_fields[3] ? 1000 : 60; }
  QString Pad(QLineEdit* field, int v) const;
  // Writes text even past the field's typing limit.
  void WriteField(QLineEdit* field, const QString& text);
  void OnChange(QLineEdit* field);
  void OnLeave(QLineEdit* field);
  void Step(int delta);

  QLineEdit* m_fields[4] = {};
  QAbstractButton* m_up = nullptr;
  QAbstractButton* m_down = nullptr;
  int m_fieldWidth = 16, m_fieldHeight = 16;
  QLineEdit* m_focused = nullptr;
  QLabel* m_colons[3] = {};
  QLabel* m_background = nullptr;
  QLabel* m_lines[3] = {};  // left, top, bottom
  QLabel* m_picture = nullptr;
  bool m_withMillis = false;
  bool m_notify = true;
  QWidget* m_parent = nullptr;
  int m_left = 0, m_top = 0;
  std::function<void(int64_t)> m_onChange;
};
