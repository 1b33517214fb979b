/*
 * Runs the sign-in form as a chain of requests whose replies all arrive in on_Login_Done. The
 * constructor asks for the company list; its reply fills the saved accounts and may start an
 * automatic sign-in. A login reply triggers the token check, whose success stores the account,
 * starts the avatar download and accepts the dialog. The account data lives in the AccountSession,
 * while the header, when there is one, and the LoginDone receiver are told of each stage. The
 * popup of the account box holds Qacount rows, whose signals select or remove a saved account.
 */
#include "studio/account/dlg_login.h"

#include <QDebug>
#include <QListWidgetItem>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include "studio/account/account_header.h"
#include "studio/account/dlg_regist_user.h"
#include "studio/account/json_fields.h"

using account::IsTextMember;
using account::TextMember;

// Stretches the picture to the exact size, ignoring its proportions, and draws a grey border on
// it. The conversion gives a format QPainter can draw on, which indexed images are not. The
// outline of drawRect reaches one pixel beyond the given width, hence the -1: for 64 by 64 it
// covers pixels 0 to 63. A null picture gives a null image.
QImage FramedAvatar(const QImage& picture, const QSize& size) {
  if (picture.isNull()) return {};
  QImage framed = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                      .convertToFormat(QImage::Format_ARGB32);
  QPainter painter(&framed);
  painter.setPen(QColor(170, 170, 170));
  painter.drawRect(0, 0, framed.width() - 1, framed.height() - 1);
  return framed;
}

Qacount::Qacount(QWidget* parent, const QString& id, const QString& appname, const QPixmap& picture, int row)
    : QWidget(parent), m_nRow(row), m_strAppname(appname) {
  setFixedHeight(35);
  resize(300, 35);
  labelImage = new QLabel(this);
  labelImage->setObjectName("labelImage");
  labelImage->setGeometry(2, 2, 31, 31);
  labelImage->setMaximumSize(31, 31);
  labelImage->setStyleSheet("border: 1px groove white; border-radius: 2px;");
  if (!picture.isNull()) labelImage->setPixmap(picture.scaled(31, 31, Qt::IgnoreAspectRatio));
  labelName = new QLabel(id, this);
  labelName->setObjectName("labelName");
  labelName->setGeometry(38, 4, 200, 28);
  labelName->setFont(QFont(QStringLiteral("微软雅黑"), 8));
  CloseButton = new QPushButton(this);
  CloseButton->setObjectName("CloseButton");
  CloseButton->setFixedSize(13, 13);
  // Centred in the 35-pixel row: (35 - 13) / 2 = 11. The right edge lies at 282 + 13 = 295, inside
  // the width of 300.
  CloseButton->move(282, 11);
  connect(CloseButton, &QPushButton::clicked, this, &Qacount::on_CloseButton_clicked);
  labelImage->installEventFilter(this);
  labelName->installEventFilter(this);
}

void Qacount::on_CloseButton_clicked() { emit RemoveAccount(labelName->text(), m_strAppname); }

// Watches both labels, so that a click on the picture or the name selects the account. The flag is
// cleared before the signal, so when the label passes the same release on to the row,
// mouseReleaseEvent does not emit a second time. The base result is returned so that the labels
// still get their events.
bool Qacount::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
    m_bPressed = true;
  if (event->type() == QEvent::MouseButtonRelease && m_bPressed) {
    m_bPressed = false;
    emit ShowAccount(labelName->text(), m_strAppname);
  }
  return QWidget::eventFilter(watched, event);
}

void Qacount::mouseReleaseEvent(QMouseEvent* event) {
  if (m_bPressed) {
    m_bPressed = false;
    emit ShowAccount(labelName->text(), m_strAppname);
  }
  QWidget::mouseReleaseEvent(event);
}

// The form is built before the request because the reply handler works on its widgets. m_pHeadView
// is null when the parent is no AccountHeader, so its uses are guarded.
DlgLogin::DlgLogin(QWidget* parent, account::AccountSession* account)
    : AccountDialog(parent, QStringLiteral("DlgLoginSkin")), m_pAccount(account) {
  m_pHeadView = dynamic_cast<AccountHeader*>(parent);
  BuildForm();
  m_pHttpApis = new CHttpApis(this, SLOT(on_Login_Done(int,bool,QString)));
  m_pHttpApis->GetCompanyList();
}

// The delegated constructor keeps only a raw pointer; m_ownAccount then takes ownership of the
// session made here. With the other constructor the session belongs to the caller.
DlgLogin::DlgLogin(QWidget* parent, account::SecretStore* store, const QString& folder)
    : DlgLogin(parent, new account::AccountSession(store, folder)) {
  m_ownAccount.reset(m_pAccount);
}

DlgLogin::~DlgLogin() = default;

void DlgLogin::BuildForm() {
  using account::Placed;
  setWindowTitle(QStringLiteral("登录"));
  setFixedSize(335, 230);
  widget_2 = AddFrame("widget_2", QRect(0, 0, 335, 230));
  labTitle = Placed<QLabel>(widget_2, "labTitle", QRect(14, 6, 120, 22), QStringLiteral("登录"));
  AddDragHandle(labTitle);
  pbutClose = Placed<QPushButton>(widget_2, "pbutClose", QRect(312, 10, 11, 11));
  label = Placed<QLabel>(widget_2, "label", QRect(14, 38, 86, 30), QStringLiteral("  公司ID："));
  lineEdit = Placed<QLineEdit>(widget_2, "lineEdit", QRect(100, 38, 163, 30));
  PromptPushButton = Placed<QPushButton>(widget_2, "PromptPushButton", QRect(269, 41, 24, 24));
  labHeadImage = Placed<QLabel>(widget_2, "labHeadImage", QRect(22, 78, 64, 64));
  combUsers = Placed<QComboBox>(widget_2, "combUsers", QRect(100, 76, 193, 28));
  combUsers->setEditable(true);
  liedPassword = Placed<QLineEdit>(widget_2, "liedPassword", QRect(100, 110, 193, 26));
  liedPassword->setEchoMode(QLineEdit::Password);
  liedPassword->setPlaceholderText(QStringLiteral("请输入密码"));
  chkAutoLogin = Placed<QCheckBox>(widget_2, "chkAutoLogin", QRect(100, 140, 90, 20), QStringLiteral("自动登录"));
  chkSavePasswrod = Placed<QCheckBox>(widget_2, "chkSavePasswrod", QRect(203, 140, 90, 20), QStringLiteral("记住密码"));
  pbutLogin = Placed<QPushButton>(widget_2, "pbutLogin", QRect(100, 164, 193, 28), QStringLiteral("登录"));
  // Shares its rectangle with pbutLogin, so whoever shows one of the two has to hide the other.
  CancelpbutLogin = Placed<QPushButton>(widget_2, "CancelpbutLogin", QRect(100, 164, 193, 28), QStringLiteral("取消"));
  CancelpbutLogin->hide();
  labRegist = Placed<QLabel>(widget_2, "labRegist", QRect(100, 200, 150, 20),
                             QStringLiteral("没有账号？<a href=\"#reg\">马上注册</a>"));
  labMissPassword = Placed<QLabel>(widget_2, "labMissPassword", QRect(250, 200, 60, 20),
                                   QStringLiteral("<a href=\"#pw\">忘记密码</a>"));
  labMissPassword->hide();

  connect(pbutLogin, &QPushButton::clicked, this, &DlgLogin::on_pbutLogin_clicked);
  connect(CancelpbutLogin, &QPushButton::clicked, this, &DlgLogin::on_CancelpbutLogin_clicked);
  connect(PromptPushButton, &QPushButton::clicked, this, &DlgLogin::on_PromptPushButton_clicked);
  connect(pbutClose, &QPushButton::clicked, this, &DlgLogin::on_pbutClose_clicked);
  connect(labRegist, &QLabel::linkActivated, this, &DlgLogin::on_labRegist_linkActivated);
  connect(chkAutoLogin, &QCheckBox::toggled, this, &DlgLogin::on_chkAutoLogin_toggled);
  connect(chkSavePasswrod, &QCheckBox::toggled, this, &DlgLogin::on_chkSavePasswrod_toggled);
  connect(combUsers, &QComboBox::currentIndexChanged, this, &DlgLogin::on_combUsers_currentIndexChanged);
}

void DlgLogin::SetMainWindow(QWidget* mainWindow) {
  m_pMainWindow = mainWindow;
  m_pHttpApis->m_pOwner = mainWindow;
}

void DlgLogin::ShowSignInButton() {
  pbutLogin->show();
  CancelpbutLogin->hide();
}

// Only remembers the receiver. The connection is made when a company list arrives, and once it
// exists a later call here does not move it.
void DlgLogin::SetLoginDoneReceiver(QObject* receiver, const char* slot) {
  m_pLoginDoneReceiver = receiver;
  m_LoginDoneSlot = slot ? QByteArray(slot) : QByteArray();
}

void DlgLogin::Warn(const QString& text) {
  account::ShowBox(this, QMessageBox::Warning, QStringLiteral("提示"), text);
}

void DlgLogin::SetInputsEnabled(bool on) {
  for (QWidget* w : std::initializer_list<QWidget*>{lineEdit, combUsers, liedPassword, chkAutoLogin, chkSavePasswrod})
    w->setEnabled(on);
}

// Starts a sign-in from the form, on a click, automatically after a list reply, or after a
// registration. The company must be chosen before BeginSignIn and Login, because the token check
// saves the account under it.
void DlgLogin::on_pbutLogin_clicked() {
  const QString companyId = lineEdit->text();
  if (companyId.isEmpty()) return Warn(QStringLiteral("请写入公司ID！"));
  if (combUsers->currentText().isEmpty()) return Warn(QStringLiteral("请填写账号！"));
  if (liedPassword->text().isEmpty()) return Warn(QStringLiteral("请填写密码！"));
  const int index = m_pAccount->FindCompany(companyId);
  if (index < 0) {
    // An unknown ID is the user's mistake only if a list is there to compare with. Without one the
    // list is requested instead, and this attempt ends.
    if (m_pAccount->HasCompanyList()) return Warn(QStringLiteral("请写入正确的公司ID！"));
    m_pHttpApis->GetCompanyList();
    return;
  }
  const Json::Value& company = m_pAccount->ChooseCompany(index);
  SetInputsEnabled(false);
  // Set for the whole CHttpApis class, before Login is sent, from the record of the company just
  // chosen.
  CHttpApis::SetCompany(TextMember(company, "domain"), TextMember(company, "appkey"),
                        TextMember(company, "appsecret"));

  m_pHttpApis->Reset();
  m_pAccount->BeginSignIn(combUsers->currentText(), liedPassword->text(), chkSavePasswrod->isChecked(),
                          chkAutoLogin->isChecked());

  pbutLogin->hide();
  CancelpbutLogin->show();
  if (m_pHeadView) m_pHeadView->HideSignInLabels();
  m_pHttpApis->Login(combUsers->currentText(), liedPassword->text());
}

// Receives the outcome of each request of this dialog's client. Successes advance the sign-in by
// kind; failures restore the form and choose the message.
void DlgLogin::on_Login_Done(int kind, bool ok, const QString& message) {
  const Json::Value& reply = m_pHttpApis->GetReply();
  // A copy, because the token-check case starts a download before it hands this data to the
  // session.
  const Json::Value data = reply.isObject() ? reply["data"] : Json::Value();
  if (ok) {
    switch (kind) {
      case eApiLogin:
        // The token has to be taken from the reply first, as CheckToken sends it.
        m_pAccount->TakeLoginReply(data, lineEdit->text(), combUsers->currentText());
        m_pHttpApis->CheckToken(QString::fromUtf8(m_pAccount->Token()));
        emit LoginDone(0);
        break;
      case eApiCheckToken:
        SetInputsEnabled(true);
        pbutLogin->setEnabled(true);
        if (IsTextMember(data, "avatar")) m_pHttpApis->Download(TextMember(data, "avatar"));
        // Stored and saved before LoginDone(1), so that receivers already find the complete
        // account in the session.
        m_pAccount->TakeTokenCheck(data, lineEdit->text());
        if (m_pHeadView) m_pHeadView->SetLiveEnabled(true);
        emit LoginDone(1);
        if (m_pHeadView) {
          m_pHeadView->SetCompanyName(m_pAccount->CompanyName());
          m_pHeadView->SetSignedIn(1);
        }
        accept();
        break;
      case eApiDownload:
        // Only a picture replaces the cached avatar (an error page does not).
        if (m_pAccount->StoreAvatar(m_pHttpApis->GetRawReply())) emit LoginDone(2);
        break;
      case eApiGetCompanyList:
        if (reply.isObject() && reply["code"].isInt() && reply["code"].asInt() == 200) {
          pbutLogin->setEnabled(true);
          m_pAccount->TakeCompanyList(data);
          // Fills in the company, account and password that the automatic sign-in below relies on,
          // and loads the document its "autologin" is read from. The company list must be taken
          // before that, or FindCompany would not find the saved company.
          loadUsersList();
          // List replies can arrive repeatedly. Without the flag each would add another
          // connection, and the receiver would get every LoginDone several times. Connecting
          // before the automatic sign-in lets the receiver see all its stages.
          if (!m_bReceiverConnected && m_pLoginDoneReceiver && !m_LoginDoneSlot.isEmpty()) {
            m_bReceiverConnected = true;
            connect(this, SIGNAL(LoginDone(int)), m_pLoginDoneReceiver.data(), m_LoginDoneSlot.constData());
          }
          const Json::Value& autologin = m_pAccount->UsersDoc()["autologin"];
          if (autologin.isBool() && autologin.asBool()) {
            // No remembered password (no Secret Service): no box before any
            // window, the dialog asks for it instead.
            if (!lineEdit->text().isEmpty() && !combUsers->currentText().isEmpty() &&
                !liedPassword->text().isEmpty())
              on_pbutLogin_clicked();
            else if (m_pAccount->Token().isEmpty() && !isVisible())
              open();
          }
        }
        break;
      case eApiGetUserInfo:
        if (m_pAccount->TakeUserInfo(data, lineEdit->text()) && m_pHeadView) m_pHeadView->RefreshUserInfo();
        break;
      default:
        break;
    }
    return;
  }

  // The failure that follows a cancel is swallowed once: on_CancelpbutLogin_clicked has already
  // restored the form, and no warning is due.
  if (m_bCancelled) {
    m_bCancelled = false;
    return;
  }
  // Signed in already: without its picture the account keeps the default one.
  if (kind == eApiDownload) return;
  SetInputsEnabled(true);
  pbutLogin->setEnabled(true);
  pbutLogin->show();
  CancelpbutLogin->hide();
  if (kind == eApiLogin && m_pHeadView) m_pHeadView->ShowSignInLabel(true);
  // Without a token nobody is signed in, so the failure is only reported. A failed company list
  // has its own box, the rest share the network warning.
  if (m_pAccount->Token().isEmpty()) {
    if (kind == eApiGetCompanyList) {
      pbutLogin->setEnabled(true);
      account::ShowBox(this, QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("获取失败！"));
    } else {
      account::ShowNetworkWarning(this, message);
    }
    return;
  }
  if (kind == eApiLogin) {
    // Dropped before the retry, so a second failure finds no token and ends in the warning above
    // instead of trying again.
    m_pAccount->DropToken();
    on_pbutLogin_clicked();
  } else {
    account::ShowNetworkWarning(this, message);
  }
}

// Shows the contact of the first company in the list, whichever one is typed. Without a text "qq"
// the list is requested again and no box appears.
void DlgLogin::on_PromptPushButton_clicked() {
  const Json::Value& contact = m_pAccount->CompanyContact(false);
  if (!IsTextMember(contact, "qq")) {
    qDebug() << "Company list for failure!";
    m_pHttpApis->GetCompanyList();
    return;
  }
  Warn(QStringLiteral("Talvo直播企业版，是提供给已在Talvo注册的微信公众号或企业使用的公共直播客户端。"
                      "请向已注册企业索取企业ID，经该企业授权后即可通过该APP直播和观看。"
                      "高性价比视频直播服务最快一天上线使用，如果微信公众号或企业需要视频直播请联系我们。QQ：%1 电话：%2")
           .arg(TextMember(contact, "qq"), TextMember(contact, "tel")));
}

void DlgLogin::on_labRegist_linkActivated(const QString&) { OpenRegister(); }

// The flag is set before Abort, so that a failure raised by the abort itself is already recognised
// as a cancel.
void DlgLogin::on_CancelpbutLogin_clicked() {
  m_bCancelled = true;
  m_pHttpApis->Abort();
  SetInputsEnabled(true);
  pbutLogin->show();
  CancelpbutLogin->hide();
  if (m_pHeadView) {
    m_pHeadView->ShowSignInLabel(true);
    m_pHeadView->OnLogoff();
  }
}

// Together with the next handler this keeps one rule: auto-login implies a saved password.
// Checking auto-login checks the other box, and clearing the saved password clears auto-login.
// Each acts in one direction only, so they do not trigger each other endlessly.
void DlgLogin::on_chkAutoLogin_toggled(bool on) {
  if (on) chkSavePasswrod->setChecked(true);
}

void DlgLogin::on_chkSavePasswrod_toggled(bool on) {
  if (!on) chkAutoLogin->setChecked(false);
}

void DlgLogin::on_pbutClose_clicked() { close(); }

// If the request cannot be sent, the account stays signed in. SignOut comes last because token
// refers to the session's own member: receivers of LoginDone(3) can still read it.
void DlgLogin::Logout() {
  const QByteArray& token = m_pAccount->Token();
  if (token.isEmpty() || !m_pHttpApis->Logout(QString::fromUtf8(token))) return;
  if (m_pHeadView) m_pHeadView->SetSignedIn(0);
  emit LoginDone(3);
  SetInputsEnabled(true);
  pbutLogin->setEnabled(true);
  m_pAccount->SignOut();
}

// After an accepted registration the new account is signed in at once. Selecting the added item
// can run on_combUsers_currentIndexChanged, which may load a saved account into the form, so the
// name and password are written after it.
void DlgLogin::OpenRegister() {
  close();
  DlgRegistUser dialog(parentWidget());
  if (dialog.exec() != QDialog::Accepted) return;
  combUsers->addItem(dialog.liedUserName->text());
  combUsers->setCurrentIndex(combUsers->count() - 1);
  combUsers->setEditText(dialog.liedUserName->text());
  liedPassword->setText(dialog.liedPassword->text());
  on_pbutLogin_clicked();
}

// Deselects the row but keeps the typed text, which setCurrentIndex(-1) would clear. With no row
// current, choosing the same row again counts as a change.
void DlgLogin::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QString text = combUsers->currentText();
    combUsers->setCurrentIndex(-1);
    combUsers->setEditText(text);
  }
  AccountDialog::mouseReleaseEvent(event);
}

// Puts a saved account into the form. The password is looked up only if it was saved, otherwise
// the input is emptied. An account without a cached picture clears the previous one.
void DlgLogin::ShowEntry(const account::SavedAccount& entry, bool framed) {
  chkSavePasswrod->setChecked(entry.spw);
  liedPassword->setText(entry.spw ? m_pAccount->Users().Password(entry) : QString());
  lineEdit->setText(entry.companyId);
  const QImage picture = account::ReadCachedAvatar(m_pAccount->AvatarCachePath(entry.inf));
  if (framed) {
    labHeadImage->setPixmap(QPixmap::fromImage(FramedAvatar(picture, labHeadImage->size())));
  } else {
    labHeadImage->setPixmap(picture.isNull() ? QPixmap()
                                             : QPixmap::fromImage(picture.scaled(labHeadImage->size())));
  }
}

// Rebuilds the popup from the saved accounts and preselects the last one. If the file cannot be
// loaded, the form and the old list stay as they are.
void DlgLogin::loadUsersList() {
  combUsers->setFocus();
  if (!m_pAccount->Load()) return;
  const account::LastSelection last = m_pAccount->Users().Last();
  if (last.valid) chkAutoLogin->setChecked(last.autologin);

  QListWidget* list = new QListWidget(this);
  list->setObjectName("m_pAccountList");
  // Changing the model and the index would otherwise run on_combUsers_currentIndexChanged in the
  // middle of the rebuild.
  combUsers->blockSignals(true);
  // Qt requires the list widget's own model to be set before the widget becomes the view.
  combUsers->setModel(list->model());
  // setView deletes the old list when the popup held it; delete it only if it is still there.
  QPointer<QListWidget> old(m_pAccountList);
  combUsers->setView(list);
  delete old.data();
  m_pAccountList = list;
  combUsers->setMaxCount(5);
  combUsers->setMaxVisibleItems(5);
  combUsers->setCurrentIndex(-1);
  combUsers->blockSignals(false);

  for (const account::SavedAccount& entry : m_pAccount->Users().Accounts()) {
    const QPixmap picture = QPixmap::fromImage(account::ReadCachedAvatar(m_pAccount->AvatarCachePath(entry.inf)));
    // Has no parent yet; setItemWidget hands it to the list. The count is taken before the item is
    // added, so the first row gets 0.
    auto* row = new Qacount(nullptr, entry.id, entry.appname, picture, m_pAccountList->count());
    connect(row, &Qacount::ShowAccount, this, &DlgLogin::showAccount);
    connect(row, &Qacount::RemoveAccount, this, &DlgLogin::removeAccount);
    auto* item = new QListWidgetItem(m_pAccountList);
    item->setSizeHint(QSize(300, 35));
    m_pAccountList->setItemWidget(item, row);
    // lastAppname holds the company as it was typed at sign-in, and FindCompany accepts either
    // name, so both are compared here.
    if (last.valid && entry.id == last.last &&
        (last.lastAppname == entry.appname || last.lastAppname == entry.companyname)) {
      // Blocked, or the handler would move its row cursor and could show a different account.
      combUsers->blockSignals(true);
      combUsers->setCurrentIndex(m_pAccountList->count() - 1);
      combUsers->blockSignals(false);
      ShowEntry(entry, true);
      // The list items carry no text, the id stands only in the row's label, so the edit line has
      // to be filled by hand.
      combUsers->setEditText(entry.id);
    }
  }
}

// Resetting the index empties the edit line, so the id is written last. An account that is not
// found leaves the other fields unchanged, but its id is still shown.
void DlgLogin::showAccount(const QString& id, const QString& appname) {
  combUsers->hidePopup();
  account::SavedAccount entry;
  if (m_pAccount->Users().Find(id, appname, &entry)) ShowEntry(entry, false);
  combUsers->blockSignals(true);
  combUsers->setCurrentIndex(-1);
  combUsers->blockSignals(false);
  combUsers->hidePopup();
  combUsers->setEditText(id);
}

// showAccount always resets the index to -1, so the index cannot tell which account comes next;
// m_nRowCursor does. It advances by one and wraps: with three rows, 1 is followed by 2 and then 0.
void DlgLogin::on_combUsers_currentIndexChanged(int index) {
  if (index < 0 || !m_pAccountList || m_pAccountList->count() == 0) return;
  if (++m_nRowCursor >= m_pAccountList->count()) m_nRowCursor = 0;
  QListWidgetItem* item = m_pAccountList->item(m_nRowCursor);
  auto* row = item ? qobject_cast<Qacount*>(m_pAccountList->itemWidget(item)) : nullptr;
  if (!row) return;
  showAccount(row->labelName->text(), row->m_strAppname);
}

void DlgLogin::removeAccount(const QString& id, const QString& appname) {
  m_pAccount->Users().RemoveEntry(id, appname);
  if (m_pAccountList) {
    // Walks backwards, because taking a row out shifts those after it.
    for (int i = m_pAccountList->count() - 1; i >= 0; --i) {
      auto* row = qobject_cast<Qacount*>(m_pAccountList->itemWidget(m_pAccountList->item(i)));
      if (!row || row->labelName->text() != id) continue;
      combUsers->hidePopup();
      // takeItem passes ownership to the caller, so the item is deleted here. The row widget is
      // the sender of the signal being handled and must survive until control returns to the event
      // loop.
      delete m_pAccountList->takeItem(i);
      row->deleteLater();
    }
  }
  // Read before the index is reset, which would clear it. If the removed account was the one
  // shown, account, password and company are emptied; otherwise the typed text is put back.
  const QString text = combUsers->currentText();
  combUsers->blockSignals(true);
  combUsers->setCurrentIndex(-1);
  combUsers->blockSignals(false);
  if (text == id) {
    combUsers->setEditText(QString());
    liedPassword->clear();
    lineEdit->clear();
  } else {
    combUsers->setEditText(text);
  }
  saveUsersList();
}
