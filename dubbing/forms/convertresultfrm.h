// The small box that reports the end of a conversion.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TfrmConvertResult;
}

namespace tessaro {

class TfrmConvertResult : public QDialog {
  Q_OBJECT
 public:
  TfrmConvertResult(QWidget* parent, QWidget* mainForm);
  ~TfrmConvertResult() override;
  void SetInfo(const QString& text);

 protected:
  void showEvent(QShowEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  std::unique_ptr<Ui::TfrmConvertResult> m_ui;
  QWidget* m_mainForm;
};

}  // namespace tessaro
