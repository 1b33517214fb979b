#include "studio/account/dlg_chg_pw.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>

DlgChgPW::DlgChgPW(const QString& token, QWidget* parent)
    : AccountDialog(parent, QStringLiteral("DlgChgPW")), m_strToken(token) {
  setWindowTitle(QStringLiteral("修改密码"));
  setFixedSize(297, 177);
  widget_2 = new QWidget(this);
  widget_2->setObjectName("widget_2");
  widget_2->setAttribute(Qt::WA_StyledBackground);
  widget_2->setGeometry(0, 0, 297, 177);
  AddDragHandle(widget_2);
  widget = new QWidget(widget_2);
  widget->setObjectName("widget");
  widget->setAttribute(Qt::WA_StyledBackground);
  widget->setGeometry(2, 30, 294, 141);
  auto* grid = new QGridLayout(widget);
  grid->setObjectName("gridLayout");
  grid->setSpacing(6);
  grid->setContentsMargins(11, 11, 11, 11);
  label = new QLabel(QStringLiteral("设置新密码："), widget);
  label->setObjectName("label");
  liedPassword = new QLineEdit(widget);
  liedPassword->setObjectName("liedPassword");
  liedPassword->setPlaceholderText(QStringLiteral("请输入新密码"));
  liedPassword->setMinimumHeight(28);
  liedPassword->setMaxLength(16);
  liedPassword->setEchoMode(QLineEdit::Password);
  chkViewPW = new QPushButton(widget);
  chkViewPW->setObjectName("chkViewPW");
  chkViewPW->setFixedSize(20, 16);
  chkViewPW->setCheckable(true);
  label_2 = new QLabel(QStringLiteral("重复新密码："), widget);
  label_2->setObjectName("label_2");
  liedPassword_2 = new QLineEdit(widget);
  liedPassword_2->setObjectName("liedPassword_2");
  liedPassword_2->setPlaceholderText(QStringLiteral("请重复输入新密码"));
  liedPassword_2->setMinimumHeight(28);
  liedPassword_2->setMaxLength(16);
  liedPassword_2->setEchoMode(QLineEdit::Password);
  chkViewPW_2 = new QPushButton(widget);
  chkViewPW_2->setObjectName("chkViewPW_2");
  chkViewPW_2->setFixedSize(20, 16);
  chkViewPW_2->setCheckable(true);
  pbutOK = new QPushButton(QStringLiteral("确定"), widget);
  pbutOK->setObjectName("pbutOK");
  pbutOK->setMinimumSize(80, 28);
  pbutCancel = new QPushButton(QStringLiteral("取消"), widget);
  pbutCancel->setObjectName("pbutCancel");
  pbutCancel->setMinimumSize(80, 28);
  grid->addWidget(label, 0, 0);
  grid->addWidget(liedPassword, 0, 1);
  grid->addWidget(chkViewPW, 0, 2);
  grid->addWidget(label_2, 1, 0);
  grid->addWidget(liedPassword_2, 1, 1);
  grid->addWidget(chkViewPW_2, 1, 2);
  auto* row = new QHBoxLayout;
  row->setObjectName("horizontalLayout");
  row->setSpacing(6);
  row->addStretch();
  row->addWidget(pbutOK);
  row->addWidget(pbutCancel);
  row->addStretch();
  grid->addLayout(row, 2, 0, 1, 3);
  CloseButton = new QPushButton(widget_2);
  CloseButton->setObjectName("CloseButton");
  CloseButton->setGeometry(271, 10, 11, 11);
  label_3 = new QLabel(QStringLiteral("修改密码"), widget_2);
  label_3->setObjectName("label_3");
  label_3->setGeometry(18, 10, 61, 16);
  QFont title(QStringLiteral("微软雅黑"));
  title.setWeight(QFont::Bold);
  title.setPixelSize(13);
  label_3->setFont(title);
  AddDragHandle(label_3);
  setTabOrder(liedPassword, liedPassword_2);
  setTabOrder(liedPassword_2, pbutOK);
  setTabOrder(pbutOK, pbutCancel);
  setTabOrder(pbutCancel, chkViewPW);
  setTabOrder(chkViewPW, chkViewPW_2);
  setTabOrder(chkViewPW_2, CloseButton);
  connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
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
  if (!m_pHttpApis) m_pHttpApis = new CHttpApis(this, SLOT(on_ChgPW_Done(int,bool,QString)));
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
  reject();
}

void DlgChgPW::on_chkViewPW_clicked() {
  liedPassword->setEchoMode(chkViewPW->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void DlgChgPW::on_chkViewPW_2_clicked() {
  liedPassword_2->setEchoMode(chkViewPW_2->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

void DlgChgPW::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) close();
  // Every other key, Enter included, does nothing here.
}
