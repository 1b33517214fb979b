// DlgPersonalData: the signed-in user edits nickname, sex, birthday, address
// and signature. The record it edits is the account's "inf" in the account
// session; after a change it lets the header show the new values and saves
// the accounts file.
#pragma once

#include <json/value.h>

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "studio/account/account_dialog.h"
#include "studio/account/account_header.h"
#include "studio/account/http_apis.h"

namespace account {
class AccountSession;
}

class DlgPersonalData : public account::AccountDialog {
  Q_OBJECT
 public:
  explicit DlgPersonalData(QWidget* parent);

  // The account header, told when a change was saved.
  void SetHeader(AccountHeader* header) { m_pHeader = header; }
  // The session whose accounts file a change is saved to.
  void SetAccount(account::AccountSession* account) { m_pAccount = account; }
  // Fills the form from the record (when it is an object or null) and keeps
  // both; the record stays the caller's.
  void SetUserInfo(const QString& token, Json::Value* info);

  QWidget* widget_2 = nullptr;
  QWidget* widget_4 = nullptr;
  QLineEdit* liedNickname = nullptr;
  QLabel* label_5 = nullptr;
  QWidget* widget = nullptr;
  QRadioButton* rbutSexBoy = nullptr;
  QRadioButton* rbutSexGirl = nullptr;
  QRadioButton* radioButton = nullptr;
  QDateEdit* dateBirthday = nullptr;
  QLineEdit* lineAddress = nullptr;
  QLineEdit* liedSignature = nullptr;
  QPushButton* pbutModify = nullptr;
  QPushButton* pbutCancel = nullptr;
  QLabel* label_8 = nullptr;
  QPushButton* CloseButton = nullptr;
  CHttpApis* m_pHttpApis = nullptr;
  Json::Value* m_pUserInfo = nullptr;
  QString m_strToken;
  account::AccountSession* m_pAccount = nullptr;

 public slots:
  void on_pbutModify_clicked();
  void on_pbutCancel_clicked() { reject(); }
  void on_Modify_Done(int kind, bool ok, const QString& message);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  int Sex() const;
  AccountHeader* m_pHeader = nullptr;
};
