// The small modal box that adds a video: it shows the file, and on its first
// timer tick runs the main form's adding routine and closes.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>

class QLabel;

namespace tessaro {

class TfrmLoadFile : public QDialog {
  Q_OBJECT
 public:
  // load: the adding routine run on the path; mainForm: where the box centres.
  TfrmLoadFile(QWidget* mainForm, const QString& path, std::function<bool(const QString&)> load);
  bool Succeeded() const { return m_success; }

 protected:
  void showEvent(QShowEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void Timer1Tick();

  QWidget* m_mainForm;
  QString m_path;
  std::function<bool(const QString&)> m_load;
  bool m_success = false;
  QLabel* Image2;
  QLabel* lblTitle;
  QLabel* lblCurrent_Tip;
  QLabel* Label1;
  QTimer Timer1;
};

}  // namespace tessaro
