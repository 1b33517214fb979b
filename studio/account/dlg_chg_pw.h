// DlgChgPW: the signed-in user sets a new password, typed twice. The saved
// accounts are not touched: the next sign-in takes the new password.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "studio/account/account_dialog.h"
#include "studio/account/http_apis.h"

class DlgChgPW : public account::AccountDialog {
  Q_OBJECT
 public:
  DlgChgPW(const QString& token, QWidget* parent);

  void SetMainWindow(QWidget* window) { m_pMainWindow = window; }

  QWidget* m_pMainWindow = nullptr;
  QWidget* widget_2 = nullptr;
  QWidget* widget = nullptr;
  QLabel* label = nullptr;
  QLineEdit* liedPassword = nullptr;
  QPushButton* chkViewPW = nullptr;
  QLabel* label_2 = nullptr;
  QLineEdit* liedPassword_2 = nullptr;
  QPushButton* chkViewPW_2 = nullptr;
  QPushButton* pbutOK = nullptr;
  QPushButton* pbutCancel = nullptr;
  QPushButton* CloseButton = nullptr;
  QLabel* label_3 = nullptr;
  CHttpApis* m_pHttpApis = nullptr;
  QString m_strToken;

 public slots:
  void on_pbutOK_clicked();
  void on_pbutCancel_clicked() { reject(); }
  void on_chkViewPW_clicked();
  void on_chkViewPW_2_clicked();
  void on_ChgPW_Done(int kind, bool ok, const QString& message);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};
