/*
 * Builds the form for a new password and sends it with the login token. The OK button compares the
 * two inputs, disables the dialog and starts the request; on_ChgPW_Done receives the outcome,
 * enables the dialog again and reports it. A failure leaves the form open for another try, a
 * success closes it.
 */
#include "studio/account/dlg_chg_pw.h"

#include <QKeyEvent>

#include <iterator>

DlgChgPW::DlgChgPW(const QString& token, QWidget* parent)
    : AccountDialog(parent, QStringLiteral("DlgChgPW")), m_strToken(token) {
  using namespace account;
  setWindowTitle(QStringLiteral("修改密码"));
  setFixedSize(297, 177);
  widget_2 = AddFrame("widget_2", QRect(0, 0, 297, 177));
  widget = SkinPanel(widget_2, "widget", QRect(2, 30, 294, 141));
  QGridLayout* grid = FormGrid(widget, "gridLayout");
  label = Named<QLabel>(widget, "label", QStringLiteral("设置新密码："));
  liedPassword = Entry(widget, "liedPassword", QStringLiteral("请输入新密码"), 16, true);
  chkViewPW = EyeButton(widget, "chkViewPW");
  label_2 = Named<QLabel>(widget, "label_2", QStringLiteral("重复新密码："));
  liedPassword_2 = Entry(widget, "liedPassword_2", QStringLiteral("请重复输入新密码"), 16, true);
  chkViewPW_2 = EyeButton(widget, "chkViewPW_2");
  pbutOK = Named<QPushButton>(widget, "pbutOK", QStringLiteral("确定"));
  pbutOK->setMinimumSize(80, 28);
  pbutCancel = Named<QPushButton>(widget, "pbutCancel", QStringLiteral("取消"));
  pbutCancel->setMinimumSize(80, 28);
  grid->addWidget(label, 0, 0);
  grid->addWidget(liedPassword, 0, 1);
  grid->addWidget(chkViewPW, 0, 2);
  grid->addWidget(label_2, 1, 0);
  grid->addWidget(liedPassword_2, 1, 1);
  grid->addWidget(chkViewPW_2, 1, 2);
  grid->addLayout(CentredButtons("horizontalLayout", pbutOK, pbutCancel), 2, 0, 1, 3);
  CloseButton = AddCloseButton(widget_2, QPoint(271, 10));
  label_3 = AddTitle(widget_2, "label_3", QStringLiteral("修改密码"), QRect(18, 10, 61, 16));
  // The eye buttons come after both push buttons, so Tab leads straight from the first password to
  // the second.
  QWidget* order[] = {liedPassword, liedPassword_2, pbutOK, pbutCancel, chkViewPW, chkViewPW_2, CloseButton};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  connect(pbutOK, &QPushButton::clicked, this, &DlgChgPW::on_pbutOK_clicked);
  connect(pbutCancel, &QPushButton::clicked, this, &DlgChgPW::on_pbutCancel_clicked);
  connect(chkViewPW, &QPushButton::clicked, this, &DlgChgPW::on_chkViewPW_clicked);
  connect(chkViewPW_2, &QPushButton::clicked, this, &DlgChgPW::on_chkViewPW_2_clicked);
}

void DlgChgPW::on_pbutOK_clicked() {
  if (liedPassword->text() != liedPassword_2->text()) {
    account::ShowBox(this, QMessageBox::Critical, QStringLiteral("密码"), QStringLiteral("两次输入不相同！"));
    return;
  }
  // Created at the first press and reused later. The slot is matched by its text at run time, so
  // the string must follow the signature of on_ChgPW_Done.
  if (!m_pHttpApis) m_pHttpApis = new CHttpApis(this, SLOT(on_ChgPW_Done(int,bool,QString)));
  // Disabled before sending, so that a refusal, reported by the direct call below, can enable the
  // dialog again.
  setEnabled(false);
  if (!m_pHttpApis->ModifyPassword(m_strToken, liedPassword->text())) {
    // Refused before sending (nothing in flight, no company): a failure as well.
    on_ChgPW_Done(eApiModifyPwd, false, QString());
  }
}

void DlgChgPW::on_ChgPW_Done(int kind, bool ok, const QString&) {
  if (!ok) {
    setEnabled(true);
    account::ShowBox(this, QMessageBox::Critical, QStringLiteral("密码"), QStringLiteral("修改密码失败！"));
    return;
  }
  if (kind != eApiModifyPwd) return;
  setEnabled(true);
  account::ShowBox(this, QMessageBox::Warning, QStringLiteral("提示"),
                   QStringLiteral("密码修改成功，下一次登录请重新输入密码！"));
  // Success also ends in reject(), so the dialog's result code is the same as after a cancel.
  reject();
}

// clicked arrives after the button has toggled, so isChecked() is already the new state.
void DlgChgPW::on_chkViewPW_clicked() {
  liedPassword->setEchoMode(chkViewPW->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void DlgChgPW::on_chkViewPW_2_clicked() {
  liedPassword_2->setEchoMode(chkViewPW_2->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

// No base handler is called, which keeps QDialog from pressing a default button on Enter.
void DlgChgPW::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) close();
  // Every other key, Enter included, does nothing here.
}
