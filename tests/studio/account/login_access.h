// The sign-in dialog's form and client, for tests that fill it in and
// watch its requests.
#pragma once

#include "studio/account/dlg_login.h"

// Copies the dialog's widget and client pointers into public members so that a test can fill in
// the form and watch its requests; it owns none of them and reads them once, so it must not be
// used after the dialog is gone.
struct DlgLoginTestAccess {
  explicit DlgLoginTestAccess(DlgLogin& d)
      : lineEdit(d.lineEdit),
        combUsers(d.combUsers),
        liedPassword(d.liedPassword),
        chkAutoLogin(d.chkAutoLogin),
        chkSavePasswrod(d.chkSavePasswrod),
        pbutLogin(d.pbutLogin),
        CancelpbutLogin(d.CancelpbutLogin),
        widget_2(d.widget_2),
        m_pAccountList(d.m_pAccountList),
        m_pHttpApis(d.m_pHttpApis) {}

  QLineEdit* lineEdit;
  QComboBox* combUsers;
  QLineEdit* liedPassword;
  QCheckBox* chkAutoLogin;
  QCheckBox* chkSavePasswrod;
  QPushButton* pbutLogin;
  QPushButton* CancelpbutLogin;
  QWidget* widget_2;
  QListWidget* m_pAccountList;
  CHttpApis* m_pHttpApis;
};

inline DlgLoginTestAccess LoginForm(DlgLogin& dialog) { return DlgLoginTestAccess(dialog); }
