/*
 * Shows the account in the main window and joins the session, its dialogs and the console. Clicks
 * on the labels arrive in eventFilter, which opens the sign-in dialog or the menu; a chosen entry
 * goes to RunMenuAction by its key. The login dialog answers through on_LoginDone with a step
 * number and through the relay methods, which pass its news to the notice sink. The session is
 * created before the dialogs and outlives them, since they hold plain pointers to it.
 * SetMainWindow supplies the sink; until then the relays do nothing.
 */
#include "studio/console/windows/account_strip.h"

#include <QAction>
#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "studio/account/account_session.h"
#include "studio/account/dlg_chg_pw.h"
#include "studio/account/dlg_login.h"
#include "studio/account/dlg_personal_data.h"
#include "studio/account/dlg_up_head_img.h"
#include "studio/account/json_fields.h"
#include "studio/account/http_apis.h"
#include "studio/console/session/account_adapter.h"

namespace {

const char kDefaultHead[] = ":/Register/Resources/headImage.png";

}  // namespace

std::unique_ptr<console::LiveAccount> CHeadViewArea::MakeLiveAccount() {
  // The strip passes itself as the adapter's door, so what the console's session needs from the
  // user comes back to this widget.
  return std::make_unique<console::AccountAdapter>(*m_pAccount, *this);
}

void CHeadViewArea::ShowLiveRequestFailure(const QString& message) { account::ShowNetworkWarning(m_pLogin, message); }

CHeadViewArea::CHeadViewArea(QWidget* parent) : QWidget(parent) {
  InitAccountResources();
  setObjectName("CHeadViewArea");
  resize(304, 55);
  labHead = new QLabelHead(this);
  labHead->setObjectName("labHead");
  labHead->setFixedSize(48, 48);
  label_2 = new QLabel(this);
  label_2->setObjectName("label_2");
  labelName = new QLabel(this);
  labelName->setObjectName("labelName");
  labSignature = new QLabel(this);
  labSignature->setObjectName("labSignature");
  labSignature->setStyleSheet("color: rgb(176, 176, 176);");
  // Nickname and signature are the user's own text, never markup.
  labelName->setTextFormat(Qt::PlainText);
  labSignature->setTextFormat(Qt::PlainText);
  labName = new QLabel(QStringLiteral("登录"), this);
  labName->setObjectName("labName");
  labName->setFixedSize(34, 18);
  labName->setCursor(Qt::PointingHandCursor);
  label = new QLabel(QStringLiteral("|"), this);
  label->setObjectName("label");
  labReg = new QLabel(QStringLiteral("注册"), this);
  labReg->setObjectName("labReg");
  labReg->setFixedSize(38, 18);
  labReg->setCursor(Qt::PointingHandCursor);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(labHead);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->addWidget(labelName);
  top->addWidget(labName);
  top->addWidget(label);
  top->addWidget(labReg);
  // The label with stretch 1 takes the spare width and keeps the others together on the left.
  top->addWidget(label_2, 1);
  column->addLayout(top);
  column->addWidget(labSignature);
  row->addLayout(column, 1);

  // Has to exist before the dialogs, which are given its raw pointer.
  m_pAccount = std::make_unique<account::AccountSession>();
  m_pLogin = new DlgLogin(this, m_pAccount.get());
  m_pLogin->SetLoginDoneReceiver(this, SLOT(on_LoginDone(int)));
  m_pPersonalData = new DlgPersonalData(this);
  m_pPersonalData->SetAccount(m_pAccount.get());
  m_pUpHead = new DlgUpHeadImg(this);
  m_pUpHead->SetAccount(m_pAccount.get());
  connect(m_pUpHead, &DlgUpHeadImg::AvatarUploaded, this, &CHeadViewArea::OnAvatarUploaded);
  m_bSignedIn = 0;
  // The register label and its divider start hidden; signing out brings back only the sign-in
  // label.
  labReg->hide();
  label->hide();

  m_Menu.setStyleSheet(
      "QMenu { background: white; border: 1px solid grey; font-size: 14px; }"
      "QMenu::item { padding: 5px 24px; } QMenu::item:selected { background: #e6f0fa; color: black; }");
  // The key travels in the action's data, so the shown text can change freely. A key added here
  // needs its branch in RunMenuAction, which ignores keys it does not know.
  auto add = [this](const QString& text, const char* key) {
    m_Menu.addAction(text)->setData(QString::fromLatin1(key));
  };
  add(QStringLiteral("打开直播间"), "open");
  add(QStringLiteral("主播后台管理"), "openManagement");
  m_Menu.addSeparator();
  add(QStringLiteral("修改资料"), "modify");
  add(QStringLiteral("上传头像"), "uphead");
  add(QStringLiteral("修改密码"), "chgpw");
  m_Menu.addSeparator();
  add(QStringLiteral("注销登录"), "logoff");

  // The labels get their clicks through the filter, so a new clickable label must be added here
  // and be handled in eventFilter.
  for (QWidget* w : {static_cast<QWidget*>(labHead), static_cast<QWidget*>(labName),
                     static_cast<QWidget*>(labelName), static_cast<QWidget*>(labReg)})
    w->installEventFilter(this);
  labHead->setPixmap(QPixmap(kDefaultHead));
}

CHeadViewArea::~CHeadViewArea() {
  // The dialogs hold the session; they go before it does.
  delete m_pUpHead;
  delete m_pPersonalData;
  delete m_pLogin;
}

void CHeadViewArea::SetMainWindow(QWidget* mainWindow, AccountNoticeSink* notices) {
  m_pMainWindow = mainWindow;
  m_pNotices = notices;
  m_pLogin->SetMainWindow(mainWindow);
  m_pPersonalData->SetHeader(this);
  m_pUpHead->SetMainWindow(mainWindow);
}

void CHeadViewArea::SetRecorderCallback(RecLiveStatusCb callback, void* user) {
  m_callback = callback;
  m_callbackUser = user;
}

const QByteArray& CHeadViewArea::Token() const { return m_pAccount->Token(); }

Json::Value& CHeadViewArea::Inf() { return m_pAccount->Inf(); }

// Any request of the login dialog is aborted first, even when a token is present and 1 is returned
// straight away. Otherwise the call blocks in the modal dialog, with the keep background shown for
// just that time.
int CHeadViewArea::EnsureLogin() {
  m_pLogin->AbortRequest();
  if (!Token().isEmpty()) return 1;
  m_pLogin->loadUsersList();
  ShowKeepBackground();
  const int result = m_pLogin->exec();
  HideKeepBackground();
  return result;
}

QByteArray CHeadViewArea::GetUserValue(const QByteArray& key) const { return m_pAccount->UserValue(key); }

// Without a sink the news is dropped; the relays that follow do the same.
void CHeadViewArea::SetCompanyName(const QString& name) {
  if (m_pNotices) m_pNotices->SetCompanyName(name);
}

void CHeadViewArea::SetLiveEnabled(bool on) {
  if (m_pNotices) m_pNotices->SetLiveEnabled(on);
}

void CHeadViewArea::ShowKeepBackground() {
  if (m_pNotices) m_pNotices->ShowKeepBackground();
}

void CHeadViewArea::HideKeepBackground() {
  if (m_pNotices) m_pNotices->HideKeepBackground();
}

void CHeadViewArea::HideSignInLabels() {
  labName->hide();
  labReg->hide();
  label->hide();
}

void CHeadViewArea::OnLogoff() {
  m_pLogin->ShowSignInButton();
  if (m_pNotices) m_pNotices->OnLogoff();
}

void CHeadViewArea::RefreshUserInfo() {
  const Json::Value& inf = Inf();
  // A null record passes and is read like an object; an array or a string leaves the old texts in
  // place.
  if (!inf.isObject() && !inf.isNull()) return;
  labelName->setText(QString::fromUtf8(account::ScalarMember(inf, "nickname")));
  const QString signature = QString::fromUtf8(account::ScalarMember(inf, "signature"));
  labSignature->setText(signature);
  // Tool tips take markup; escaped, the signature shows as it stands.
  labSignature->setToolTip(signature.isEmpty() ? QString() : "<p>" + signature.toHtmlEscaped() + "</p>");
}

void CHeadViewArea::SetAvatar(const QByteArray& bytes) {
  labHead->setPixmap(QPixmap::fromImage(FramedAvatar(QImage::fromData(bytes), QSize(48, 48))));
}

void CHeadViewArea::OnAvatarUploaded(const QByteArray& jpeg) {
  // The saved rows are read again so that the login dialog's list follows the new picture.
  m_pLogin->loadUsersList();
  SetAvatar(jpeg);
}

// Step 1 means that the user's data is there, step 2 that the avatar has been downloaded, and step
// 3 puts the strip back to its signed-out look. Other steps change nothing.
void CHeadViewArea::on_LoginDone(int step) {
  if (step == 1) {
    RefreshUserInfo();
  } else if (step == 2) {
    SetAvatar(m_pLogin->DownloadedAvatar());
  } else if (step == 3) {
    m_pLogin->ShowSignInButton();
    labName->show();
    labHead->setPixmap(QPixmap(kDefaultHead));
    labelName->clear();
    labSignature->clear();
    labSignature->setToolTip(QString());
  }
}

void CHeadViewArea::RunMenuAction(const QString& key) {
  if (key == "open") {
    const QString id = m_pNotices ? m_pNotices->LiveId() : QString();
    QUrl url(account::WebHost() + "/jwplayer/live.html");
    // The id is encoded first and the query then set in strict mode, which keeps the escapes: an
    // id "a&b" travels as "a%26b" and stays one value. Without a sink the id is empty.
    url.setQuery("liveid=" + QString::fromLatin1(QUrl::toPercentEncoding(id)), QUrl::StrictMode);
    QDesktopServices::openUrl(url);
  } else if (key == "openManagement") {
    QUrl url(account::ApiHost() + "/anchor/verify/login");
    url.setQuery("token=" + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(GetUserValue("token")))),
                 QUrl::StrictMode);
    QDesktopServices::openUrl(url);
  } else if (key == "chgpw") {
    ShowKeepBackground();
    {
      DlgChgPW dialog(QString::fromUtf8(Token()), this);
      dialog.SetMainWindow(m_pMainWindow);
      dialog.exec();
    }
    HideKeepBackground();
  } else if (key == "modify") {
    // Inf() returns a reference, so the dialog gets the address of the session's own record. Only
    // result 1 renews the labels and saves the session.
    m_pPersonalData->SetUserInfo(QString::fromUtf8(Token()), &Inf());
    ShowKeepBackground();
    if (m_pPersonalData->exec() == 1) {
      RefreshUserInfo();
      m_pAccount->Save();
    }
    HideKeepBackground();
  } else if (key == "uphead") {
    ShowKeepBackground();
    m_pUpHead->LoadImage(QString::fromUtf8(Token()), m_pAccount->AvatarCachePath(Inf()));
    m_pUpHead->exec();
    HideKeepBackground();
  } else if (key == "logoff") {
    const RecLiveStatus* status = m_pGetStatus ? m_pGetStatus() : nullptr;
    // The status comes from m_pGetStatus if it is set and gives a record, else from the sink, else
    // it is -1. Any code above 0 blocks the sign-out; 0 and -1 let it go on.
    const int code = status ? int(status->status) : m_pNotices ? m_pNotices->RecorderStatusCode() : -1;
    if (code > 0) {
      account::ShowBox(m_pLogin, QMessageBox::Warning, QStringLiteral("注销"),
                       QStringLiteral("正在录制或直播，不能注销登录！"));
      return;
    }
    // The sink hears of the sign-out before Logout is called.
    OnLogoff();
    m_pLogin->Logout();
  }
}

bool CHeadViewArea::eventFilter(QObject* watched, QEvent* event) {
  // The press is not looked at; a click counts when the button is released. The event is passed on
  // afterwards, so the labels still receive it.
  if (event->type() != QEvent::MouseButtonRelease) return QWidget::eventFilter(watched, event);
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (watched == labHead || watched == labName || watched == labelName) {
    if (watched == labHead && m_bSignedIn) {
      const qint64 now = QDateTime::currentMSecsSinceEpoch();
      // A click on the avatar renews the user's data at most once in 20 seconds, whichever mouse
      // button it was: 15000 ms after the last request nothing is sent, after 20001 ms it is. Zero
      // means that none was made yet. The time is noted before the uid is checked, so a record
      // without one starts the wait too.
      if (m_nLastInfoRefresh == 0 || now - m_nLastInfoRefresh > 20000) {
        m_nLastInfoRefresh = now;
        const Json::Value& inf = Inf();
        // On a const value jsoncpp returns null for a missing member, so the type test also covers
        // an absent uid.
        if (inf.isObject() && inf["uid"].isString())
          m_pLogin->RequestUserInfo(QString::fromStdString(inf["uid"].asString()));
      }
    }
    if (mouse->button() == Qt::LeftButton) {
      const Json::Value& inf = Inf();
      // With a token the menu opens, without one the sign-in dialog. A token beside a record that
      // is neither object nor null opens neither.
      if (!Token().isEmpty() && (inf.isObject() || inf.isNull())) {
        // The menu opens at the strip's lower left corner; exec() blocks and returns null when it
        // is dismissed.
        QAction* chosen = m_Menu.exec(mapToGlobal(QPoint(-1, height())));
        if (chosen) RunMenuAction(chosen->data().toString());
      } else if (Token().isEmpty()) {
        EnsureLogin();
      }
    }
  } else if (watched == labReg && mouse->button() == Qt::LeftButton) {
    ShowKeepBackground();
    m_pLogin->OpenRegister();
    HideKeepBackground();
  }
  return QWidget::eventFilter(watched, event);
}
