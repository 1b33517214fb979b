#include "studio/account/dlg_regist_user.h"

#include <QDebug>

#include <iterator>

#include "studio/account/json_fields.h"

DlgRegistUser::DlgRegistUser(QWidget* parent) : AccountDialog(parent, QStringLiteral("DlgRegistUser")) {
  using namespace account;
  setWindowTitle(QStringLiteral("注册账号"));
  setWindowFlags(Qt::Dialog | Qt::Tool | Qt::FramelessWindowHint);
  setFixedSize(344, 255);
  widget_2 = AddFillingFrame<QHBoxLayout>("horizontalLayout_2", "widget_2");
  widget = SkinPanel(widget_2, "widget", QRect(3, 31, 339, 221));
  QGridLayout* grid = FormGrid(widget, "gridLayout");
  CompanyComboBox = Named<QComboBox>(widget, "CompanyComboBox");
  CompanyComboBox->setMinimumHeight(28);
  liedUserName = Entry(widget, "liedUserName", QStringLiteral("请输入您的手机号码或电子邮箱"), 256);
  liedNikeName = Entry(widget, "liedNikeName", QStringLiteral("请输入您的昵称，2至20个字符"), 20);
  liedPassword = Entry(widget, "liedPassword", QStringLiteral("请输入您的密码"), 16, true);
  liedPassword_3 = Entry(widget, "liedPassword_3", QStringLiteral("请重复输入密码"), 16, true);
  chkViewPW = EyeButton(widget, "chkViewPW");
  chkViewPW_3 = EyeButton(widget, "chkViewPW_3");
  grid->addWidget(new QLabel(QStringLiteral("账号所在公司："), widget), 0, 0);
  grid->addWidget(CompanyComboBox, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("帐   号    ："), widget), 1, 0);
  grid->addWidget(liedUserName, 1, 1);
  grid->addWidget(new QLabel(widget), 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("昵   称    ："), widget), 2, 0);
  grid->addWidget(liedNikeName, 2, 1);
  grid->addWidget(new QLabel(widget), 2, 2);
  grid->addWidget(new QLabel(QStringLiteral("密   码    ："), widget), 4, 0);
  grid->addWidget(liedPassword, 4, 1);
  grid->addWidget(chkViewPW, 4, 2);
  grid->addWidget(new QLabel(QStringLiteral("重复密码   ："), widget), 5, 0);
  grid->addWidget(liedPassword_3, 5, 1);
  grid->addWidget(chkViewPW_3, 5, 2);
  pbutRegister = SmallButton(widget, "pbutRegister", QStringLiteral("注册"));
  pbutCancel = SmallButton(widget, "pbutCancel", QStringLiteral("取消"));
  grid->addLayout(CentredButtons("horizontalLayout", pbutRegister, pbutCancel), 7, 0, 1, 3);
  CloseButton = AddCloseButton(widget_2, QPoint(316, 11));
  label_7 = AddTitle(widget_2, "label_7", QStringLiteral("注册账号"), QRect(15, 8, 61, 20));
  QWidget* order[] = {CompanyComboBox, liedUserName, liedNikeName, liedPassword, liedPassword_3,
                      pbutRegister,    pbutCancel,   chkViewPW,    chkViewPW_3,  CloseButton};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  connect(pbutRegister, &QPushButton::clicked, this, &DlgRegistUser::on_pbutRegister_clicked);
  connect(pbutCancel, &QPushButton::clicked, this, &DlgRegistUser::on_pbutCancel_clicked);
  connect(chkViewPW, &QPushButton::toggled, this, &DlgRegistUser::on_chkViewPW_toggled);
  connect(chkViewPW_3, &QPushButton::toggled, this, &DlgRegistUser::on_chkViewPW_3_toggled);
  m_pHttpApis = new CHttpApis(this, SLOT(on_Regist_Done(int,bool,QString)));
  m_pHttpApis->GetCompanyList();
}

void DlgRegistUser::on_pbutRegister_clicked() {
  auto warn = [this](const QString& text) {
    account::ShowBox(this, QMessageBox::Warning, QStringLiteral("提示"), text);
  };
  if (CompanyComboBox->currentIndex() + 1 == CompanyComboBox->count())
    return warn(QStringLiteral("请选择注册账号的公司ID！"));
  if (liedUserName->text().isEmpty() || liedNikeName->text().isEmpty())
    return warn(QStringLiteral("用户名和昵称不能为空"));
  if (liedNikeName->text().size() < 2) return warn(QStringLiteral("昵称太短。\n昵称必须是2到20个字符长度"));
  if (liedPassword->text().isEmpty()) return warn(QStringLiteral("密码不能为空"));
  if (liedPassword->text().size() < 6) return warn(QStringLiteral("密码太短。\n密码必须是6到16个字符长度"));
  if (liedPassword_3->text() != liedPassword->text()) return warn(QStringLiteral("两次输入密码不同"));
  setEnabled(false);
  if (!m_pHttpApis) m_pHttpApis = new CHttpApis(this, SLOT(on_Regist_Done(int,bool,QString)));
  const int index = CompanyComboBox->currentData().toInt();
  const Json::Value company =
      m_CompanyList.isArray() && index >= 0 && Json::ArrayIndex(index) < m_CompanyList.size()
          ? m_CompanyList[Json::ArrayIndex(index)]
          : Json::Value();
  CHttpApis::SetCompany(account::TextMember(company, "domain"), account::TextMember(company, "appkey"),
                        account::TextMember(company, "appsecret"));
  m_pHttpApis->Reset();
  if (!m_pHttpApis->Register(liedUserName->text(), liedPassword->text(), liedNikeName->text()))
    on_Regist_Done(eApiRegister, false, QStringLiteral("request refused"));
}

void DlgRegistUser::on_Regist_Done(int kind, bool ok, const QString& message) {
  setEnabled(true);
  if (!ok) {
    account::ShowBox(this, QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("注册失败！"));
    qDebug().noquote() << "DlgRegistUser:" + message;
    return;
  }
  if (kind == eApiRegister) {
    accept();
    return;
  }
  if (kind != eApiGetCompanyList) return;
  const Json::Value& reply = m_pHttpApis->GetReply();
  const Json::Value data = reply.isObject() ? reply["data"] : Json::Value();
  auto named = [&](Json::ArrayIndex i) {
    return data.isArray() && i < data.size() && data[i].isObject() && data[i]["companyname"].isString();
  };
  if (named(0)) m_CompanyList = data;
  Json::ArrayIndex n = 0;
  for (; named(n); ++n)
    CompanyComboBox->addItem(QString::fromStdString(data[n]["companyname"].asString()), int(n));
  CompanyComboBox->addItem(QStringLiteral("无"), int(n));
  CompanyComboBox->setCurrentIndex(CompanyComboBox->count() - 1);
}

void DlgRegistUser::on_chkViewPW_toggled(bool checked) {
  liedPassword->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password);
}

void DlgRegistUser::on_chkViewPW_3_toggled(bool checked) {
  liedPassword_3->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password);
}
