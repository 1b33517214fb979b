// DlgRegistUser: a new user picks a company by name and creates an account
// with it; the login dialog then signs the account in.
#pragma once

#include <json/value.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "studio/account/account_dialog.h"
#include "studio/account/http_apis.h"

class DlgRegistUser : public account::AccountDialog {
  Q_OBJECT
 public:
  explicit DlgRegistUser(QWidget* parent);

  QWidget* widget_2 = nullptr;
  QWidget* widget = nullptr;
  QComboBox* CompanyComboBox = nullptr;
  QLineEdit* liedUserName = nullptr;
  QLineEdit* liedNikeName = nullptr;
  QLineEdit* liedPassword = nullptr;
  QPushButton* chkViewPW = nullptr;
  QLineEdit* liedPassword_3 = nullptr;
  QPushButton* chkViewPW_3 = nullptr;
  QPushButton* pbutRegister = nullptr;
  QPushButton* pbutCancel = nullptr;
  QPushButton* CloseButton = nullptr;
  QLabel* label_7 = nullptr;
  CHttpApis* m_pHttpApis = nullptr;
  Json::Value m_CompanyList;

 public slots:
  void on_Regist_Done(int kind, bool ok, const QString& message);
  void on_pbutRegister_clicked();
  void on_pbutCancel_clicked() { reject(); }
  void on_chkViewPW_toggled(bool checked);
  void on_chkViewPW_3_toggled(bool checked);
};
