#include "studio/console/windows/chat_page.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeyEvent>
#include <QResizeEvent>

#include "studio/account/http_apis.h"
#include "studio/console/windows/chat_address.h"
#include "studio/console/session/console_session.h"
#include "studio/console/session/live_account.h"

#ifdef CASTDESK_HAVE_NITREL
#include "platform/nitrel/nitrel.h"
#else
// Without the browser library the area stays empty.
static void NQ_OpenUrl(const char16_t*, intptr_t, const RECT*) {}
static void NQ_Refresh() {}
static void NQ_SetRect(const RECT*) {}
#endif

namespace {

RECT AreaOf(QSize size) { return RECT{0, 0, size.width(), size.height()}; }

}  // namespace

WebPage::WebPage(QWidget* parent) : QDialog(parent) {
  // A window of its own, kept over the panel by the main window.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  ui.setupUi(this);
  ui.widWeb->installEventFilter(this);
  ShowChatOnly(false);
}

void WebPage::ShowChatOnly(bool chatOnly) {
  {
    QSignalBlocker block(ui.SwitchPushButton);
    ui.SwitchPushButton->setChecked(chatOnly);
  }
  ui.SwitchPushButton->setToolTip(chatOnly ? QStringLiteral("显示预览界面") : QStringLiteral("隐藏预览界面"));
}

WebPage::~WebPage() { NQ_OpenUrl(nullptr, 0, nullptr); }

void WebPage::OpenPage(bool close) {
  if (close) {
    NQ_OpenUrl(nullptr, 0, nullptr);
    return;
  }
  if (!m_pSession || !m_pSession->Settings().Live()) return;
  const QString token = QString::fromUtf8(m_pSession->Account()->UserValue("token"));
  const QString liveId = m_pSession->LiveId();
  const QString base = CHttpApis::ApiBase();
  const QString address = console::ChatPageAddress(base, liveId, token);
  // The token never reaches the log.
  qDebug().noquote() << "chat page:" << console::ChatPageAddressForLog(base, liveId);
  if (address.isEmpty()) return;
  const RECT area = AreaOf(ui.widWeb->size());
  NQ_OpenUrl(reinterpret_cast<const char16_t*>(address.utf16()), intptr_t(BrowserWindow()), &area);
}

WId WebPage::BrowserWindow() {
  // Only the browser's area becomes a native window: native siblings (the
  // bar, the switch) go unpainted beside the browser.
  const bool siblings = QCoreApplication::testAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
  const WId window = ui.widWeb->winId();
  QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, siblings);
  return window;
}

void WebPage::on_RefreshButton_clicked() { NQ_Refresh(); }

// Checked: the chat page alone; unchecked: preview and chat side by side.
void WebPage::on_SwitchPushButton_toggled(bool checked) { emit chatOnlySwitched(checked); }

bool WebPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui.widWeb && event->type() == QEvent::Resize) {
    const RECT area = AreaOf(static_cast<QResizeEvent*>(event)->size());
    NQ_SetRect(&area);
  }
  return QDialog::eventFilter(watched, event);
}

void WebPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}
