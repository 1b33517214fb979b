#include "studio/account/dlg_personal_data.h"

#include <QCloseEvent>
#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>

#include "studio/account/account_header.h"
#include "studio/account/account_session.h"
#include "studio/account/json_fields.h"

namespace {

const char kDateFormat[] = "yyyy-MM-dd";

}  // namespace

DlgPersonalData::DlgPersonalData(QWidget* parent) : AccountDialog(parent, QStringLiteral("DlgPersonalData")) {
  using namespace account;
  setWindowTitle(QStringLiteral("修改个人资料"));
  setFixedSize(425, 286);
  widget_2 = AddFrame("widget_2", QRect(0, 0, 425, 285));
  widget_4 = SkinPanel(widget_2, "widget_4", QRect(2, 40, 421, 241));
  QGridLayout* grid = FormGrid(widget_4, "gridLayout_2");

  auto* label = Named<QLabel>(widget_4, "label", QStringLiteral("昵称："));
  label->setFixedHeight(28);
  liedNickname = Entry(widget_4, "liedNickname", QString(), 20);
  label_5 = Named<QLabel>(widget_4, "label_5", QStringLiteral("2至20个字符"));
  label_5->setMinimumWidth(150);
  label_5->setFixedHeight(28);
  auto* row3 = new QHBoxLayout;
  row3->setObjectName("horizontalLayout_3");
  row3->addWidget(liedNickname);
  row3->addWidget(label_5);
  grid->addWidget(label, 0, 0);
  grid->addLayout(row3, 0, 1);

  widget = Named<QWidget>(widget_4, "widget");
  widget->setFixedHeight(28);
  auto* sexRow = new QHBoxLayout(widget);
  sexRow->setObjectName("horizontalLayout");
  sexRow->setSpacing(6);
  sexRow->setContentsMargins(0, 0, 0, 0);
  rbutSexBoy = Named<QRadioButton>(widget, "rbutSexBoy", QStringLiteral("男"));
  rbutSexGirl = Named<QRadioButton>(widget, "rbutSexGirl", QStringLiteral("女"));
  radioButton = Named<QRadioButton>(widget, "radioButton", QStringLiteral("保密"));
  rbutSexBoy->setChecked(true);
  sexRow->addWidget(rbutSexBoy);
  sexRow->addWidget(rbutSexGirl);
  sexRow->addWidget(radioButton);
  sexRow->addStretch();
  grid->addWidget(Named<QLabel>(widget_4, "label_2", QStringLiteral("性别：")), 1, 0);
  grid->addWidget(widget, 1, 1);

  dateBirthday = Named<QDateEdit>(widget_4, "dateBirthday");
  dateBirthday->setMinimumSize(172, 28);
  dateBirthday->setCalendarPopup(true);
  dateBirthday->setDisplayFormat(kDateFormat);
  auto* row4 = new QHBoxLayout;
  row4->setObjectName("horizontalLayout_4");
  row4->addWidget(dateBirthday);
  row4->addWidget(Named<QLabel>(widget_4, "label_9", QString()), 1);
  grid->addWidget(Named<QLabel>(widget_4, "label_3", QStringLiteral("生日：")), 2, 0);
  grid->addLayout(row4, 2, 1);

  lineAddress = Entry(widget_4, "lineAddress", QStringLiteral("请输入您的地址"), 0);
  grid->addWidget(Named<QLabel>(widget_4, "label_4", QStringLiteral("地址：")), 3, 0);
  grid->addWidget(lineAddress, 3, 1);
  liedSignature = Entry(widget_4, "liedSignature", QStringLiteral("请编辑您的个性签名"), 50);
  grid->addWidget(Named<QLabel>(widget_4, "label_6", QStringLiteral("个性签名：")), 4, 0);
  grid->addWidget(liedSignature, 4, 1);
  grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 5, 0, 1, 2);

  pbutModify = SmallButton(widget_4, "pbutModify", QStringLiteral("修改"));
  pbutCancel = SmallButton(widget_4, "pbutCancel", QStringLiteral("取消"));
  grid->addLayout(CentredButtons("horizontalLayout_2", pbutModify, pbutCancel), 6, 0, 1, 2);

  label_8 = AddTitle(widget_2, "label_8", QStringLiteral("修改个人资料"), QRect(15, 14, 91, 16));
  CloseButton = AddCloseButton(widget_2, QPoint(395, 15));

  QWidget* order[] = {rbutSexBoy, rbutSexGirl, radioButton, liedSignature, pbutModify, pbutCancel, CloseButton};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  connect(pbutModify, &QPushButton::clicked, this, &DlgPersonalData::on_pbutModify_clicked);
  connect(pbutCancel, &QPushButton::clicked, this, &DlgPersonalData::on_pbutCancel_clicked);
}

void DlgPersonalData::SetUserInfo(const QString& token, Json::Value* info) {
  m_pUserInfo = info;
  if (info && (info->isObject() || info->isNull())) {
    const Json::Value& inf = *info;
    liedNickname->setText(account::ScalarText(inf, "nickname"));
    const QString sex = account::ScalarText(inf, "sex");
    if (sex == "0") radioButton->setChecked(true);
    else if (sex == "1") rbutSexBoy->setChecked(true);
    else if (sex == "2") rbutSexGirl->setChecked(true);
    const QDate birthday = QDate::fromString(account::ScalarText(inf, "birthday"), kDateFormat);
    if (birthday.isValid()) dateBirthday->setDate(birthday);
    liedSignature->setText(account::ScalarText(inf, "signature"));
    lineAddress->setText(account::ScalarText(inf, "address"));
  }
  m_strToken = token;
}

int DlgPersonalData::Sex() const { return rbutSexBoy->isChecked() ? 1 : rbutSexGirl->isChecked() ? 2 : 0; }

void DlgPersonalData::on_pbutModify_clicked() {
  const QString nickname = liedNickname->text();
  if (nickname.isEmpty()) {
    account::ShowBox(this, QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("昵称不能为空。"));
    return;
  }
  if (nickname.size() < 2) {
    account::ShowBox(this, QMessageBox::Critical, QStringLiteral("错误"),
                     QStringLiteral("昵称太短。\n昵称必须是2到20个字符长度。"));
    return;
  }
  setEnabled(false);
  if (!m_pHttpApis) m_pHttpApis = new CHttpApis(this, SLOT(on_Modify_Done(int,bool,QString)));
  if (!m_pHttpApis->ModifyInfo(m_strToken, nickname, Sex(), dateBirthday->date().toString(kDateFormat),
                               lineAddress->text(), liedSignature->text())) {
    // Refused before sending (no company, one in flight): a failure as well.
    on_Modify_Done(eApiModifyInfo, false, QStringLiteral("request refused"));
  }
}

void DlgPersonalData::on_Modify_Done(int kind, bool ok, const QString& message) {
  if (kind != eApiModifyInfo) return;
  setEnabled(true);
  if (!ok) {
    // No parent: the box stands on its own, the dialog stays as the user left it.
    account::ShowBox(nullptr, QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("个人资料获取失败!"));
    qDebug().noquote() << "DlgPersonalData:" + message;
    return;
  }
  if (m_pUserInfo && (m_pUserInfo->isObject() || m_pUserInfo->isNull())) {
    Json::Value& inf = *m_pUserInfo;
    inf["nickname"] = liedNickname->text().toStdString();
    inf["sex"] = QString::number(Sex()).toStdString();
    inf["address"] = lineAddress->text().toStdString();
    inf["birthday"] = dateBirthday->date().toString(kDateFormat).toStdString();
    inf["signature"] = liedSignature->text().toStdString();
  }
  if (m_pHeader) m_pHeader->RefreshUserInfo();
  if (m_pAccount) m_pAccount->Save();
  accept();
}

void DlgPersonalData::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) close();
  // Every other key, Enter included, does nothing here.
}

void DlgPersonalData::closeEvent(QCloseEvent* event) { event->accept(); }
