/*
 * Shows the lives that can be relayed and keeps the picked one for the caller. Start requests the
 * list, and on_liveList__Done turns the reply into ListItem rows, leaving out the user's own live,
 * unusable addresses and lives the host already plays. A click on a row's link passes its address
 * to on_TriggerLive, which stores it and closes the dialog. The caller reads m_SelectedUrl and
 * m_SelectedTitle once exec has returned.
 */
#include "studio/console/relay/relay_list_dialog.h"

#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <json/value.h>

#include "studio/account/http_apis.h"
#include "studio/console/relay/flv_player.h"
#include "studio/console/relay/relay_panel_host.h"

namespace {

void Debug(const QString& text) { CFlvReader::DebugOutput(text.toStdString()); }

// A member that is not a JSON string reads as empty.
QString Text(const Json::Value& item, const char* key) {
  // JsonCpp does not allow a lookup by name on a value such as a number or an array. A missing
  // member reads as null and so gives an empty text too.
  if (!item.isObject()) return QString();
  const Json::Value& value = item[key];
  return value.isString() ? QString::fromUtf8(value.asCString()) : QString();
}

// The styled panel "widget" filling its owner through a layout without
// spacing or margins.
template <class Layout>
QWidget* FillingPanel(QWidget* owner, const QString& styleSheet) {
  // A layout constructed with a widget installs itself on that widget, so no setLayout call is
  // needed.
  auto* layout = new Layout(owner);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* panel = new QWidget(owner);
  // The style sheets passed in select "#widget", so they depend on this object name.
  panel->setObjectName(QStringLiteral("widget"));
  panel->setStyleSheet(styleSheet);
  layout->addWidget(panel);
  return panel;
}

}  // namespace

ListItem::ListItem(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ListItem"));
  resize(238, 45);
  setFixedHeight(45);
  ui.widget = FillingPanel<QVBoxLayout>(
      this, QStringLiteral("#widget{border: 1px groove rgb(200, 200, 200); border-radius: 1px;}"));
  auto* grid = new QGridLayout(ui.widget);
  grid->setSpacing(6);
  grid->setContentsMargins(0, 0, 0, 0);
  ui.labelChannel = new QLabel(ui.widget);
  ui.labelChannel->setObjectName(QStringLiteral("labelChannel"));
  ui.labelChannel->setStyleSheet(QStringLiteral(
      "background-color: rgb(250, 250, 250); border: 1px groove rgb(180, 180, 180); border-radius: 2px;"));
  // The title is set as an HTML link, and linkActivated, the row's only trigger, comes from that
  // link.
  ui.labelChannel->setTextFormat(Qt::RichText);
  grid->addWidget(ui.labelChannel, 0, 0);
  connect(ui.labelChannel, &QLabel::linkActivated, this, &ListItem::on_labelChannel_linkActivated);
}

void ListItem::SetTitle(const QString& title) {
  // Kept unescaped, because it is handed on as the title of the picked live and not only shown
  // here.
  m_Title = title;
  // The title is the service's text: escaped, so markup in it shows as text.
  ui.labelChannel->setText(
      QStringLiteral("<html><head/><body><p align='center'><a href='发送'><span style=' font-size:14px; "
                     "font-weight:600; text-decoration: underline; color:#80818c;'>%1</span></a></p></body></html>")
          .arg(title.toHtmlEscaped()));
}

// The link's own target is ignored; the address is in m_Url. TriggerLive closes the list, but exec
// has not returned yet, so the title written after it still reaches the caller.
void ListItem::on_labelChannel_linkActivated(const QString&) {
  if (!m_Url.isEmpty()) emit TriggerLive(m_Url);
  if (m_pList) m_pList->m_SelectedTitle = m_Title;
}

LiveList::LiveList(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setObjectName(QStringLiteral("LiveListClass"));
  setFixedSize(424, 450);
  ui.widget = FillingPanel<QGridLayout>(
      this, QStringLiteral("#widget{background-color: rgb(54, 54, 60); border-radius: 4px;}"));
  ui.label = new QLabel(ui.widget);
  ui.label->setObjectName(QStringLiteral("label"));
  ui.label->setGeometry(15, 3, 15, 15);
  ui.label->setPixmap(QPixmap(QStringLiteral(":/DodiriviroZevu/Resources/ZoziviDuvoRiva/GeneralSkin/HeadPortrait.png")));
  ui.label->setScaledContents(true);
  ui.label_3 = new QLabel(QStringLiteral("直播"), ui.widget);
  ui.label_3->setObjectName(QStringLiteral("label_3"));
  ui.label_3->setGeometry(35, 5, 54, 12);
  ui.label_3->setStyleSheet(QStringLiteral("font: 75 9pt \"微软雅黑\"; color: white;"));
  ui.CloseButton = new QPushButton(ui.widget);
  ui.CloseButton->setObjectName(QStringLiteral("CloseButton"));
  ui.CloseButton->setGeometry(400, 5, 11, 11);
  ui.CloseButton->setStyleSheet(
      QStringLiteral("QPushButton{border-image: url(:/DavavuRazu/Resources/Close.png);}"
                     "QPushButton:hover{border-image: url(:/DavavuRazu/Resources/Close_hover.png);}"));
  ui.widget_2 = new QWidget(ui.widget);
  ui.widget_2->setObjectName(QStringLiteral("widget_2"));
  ui.widget_2->setGeometry(3, 20, 418, 425);
  ui.widget_2->setStyleSheet(QStringLiteral("#widget_2{background-color: white;}"));
  auto* gridLayout_3 = new QGridLayout(ui.widget_2);
  gridLayout_3->setSpacing(2);
  gridLayout_3->setContentsMargins(10, 5, 10, 10);
  ui.label_2 = new QLabel(ui.widget_2);
  ui.label_2->setObjectName(QStringLiteral("label_2"));
  // This label also shows the message of a failed request, and as plain text any markup in it is
  // not interpreted.
  ui.label_2->setTextFormat(Qt::PlainText);
  ui.label_2->setStyleSheet(QStringLiteral("font: 75 14px \"微软雅黑\";"));
  gridLayout_3->addWidget(ui.label_2, 0, 0);
  ui.scrollArea = new QScrollArea(ui.widget_2);
  ui.scrollArea->setObjectName(QStringLiteral("scrollArea"));
  ui.scrollArea->setWidgetResizable(true);
  ui.scrollArea->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Created without a parent: setWidget below hands it to the scroll area. Its layout is installed
  // before that call, as QScrollArea requires for the content to be shown.
  ui.scrollAreaWidgetContents1 = new QWidget();
  ui.scrollAreaWidgetContents1->setObjectName(QStringLiteral("scrollAreaWidgetContents1"));
  auto* gridLayout_2 = new QGridLayout(ui.scrollAreaWidgetContents1);
  gridLayout_2->setSpacing(10);
  gridLayout_2->setContentsMargins(10, 25, 10, 0);
  ui.scrollArea->setWidget(ui.scrollAreaWidgetContents1);
  gridLayout_3->addWidget(ui.scrollArea, 1, 0);

  setWindowTitle(QStringLiteral("直播"));
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  // The window paints no background of its own, so the area outside the panel's rounded corners
  // stays see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  connect(ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);
}

// Without a host the result is empty, as for a user who is not signed in.
QString LiveList::SignedInUid() const { return m_pHost ? m_pHost->SignedInUid() : QString(); }

void LiveList::Start(const RelayPanelHost* host) {
  m_pHost = host;
  // The grid built in the constructor. AddItem and AddFiller use it without a check, so Start has
  // to run before a reply is handled.
  m_pItemLayout = qobject_cast<QGridLayout*>(ui.scrollAreaWidgetContents1->layout());
  m_pHttpApis = new CHttpApis(this, SLOT(on_liveList__Done(int, bool, const QString&)));
  QString uid = SignedInUid();
  m_pHttpApis->GetLiveList(uid);
  Debug(QStringLiteral("用户UID:%1\n").arg(uid));
  ui.label_2->setText(QStringLiteral("正在获取直播列表..."));
}

void LiveList::on_liveList__Done(int kind, bool ok, const QString& message) {
  // A failure of any kind shows its message and adds no rows; only a successful reply of kind 13
  // fills the list.
  if (!ok) {
    ui.label_2->setText(message);
    return;
  }
  if (kind != 13) return;
  ui.label_2->clear();
  const Json::Value& reply = m_pHttpApis->GetReply();
  // Stays null when the reply lacks the expected shape. Its size is then 0, so the loop is skipped
  // and the text for no further lives appears.
  Json::Value list;
  if (reply.isObject() && reply["data"].isObject() && reply["data"]["datalist"].isArray())
    list = reply["data"]["datalist"];
  bool ownSeen = false, added = false;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& item = list[i];
    QString uid = Text(item, "uid");
    Debug(QStringLiteral("转播UID:%1\n").arg(uid));
    if (uid == SignedInUid()) {
      ownSeen = true;
      continue;
    }
    QString title = Text(item, "title");
    QString url = Text(item, "url_rtmp");
    // Only an RTMP address with a host is offered: a path, another scheme or
    // "RTMP://" (which the player would take as a path) is not.
    if (!IsRelayAddress(url)) continue;
    // Keeps a live that the host reports as playing from being offered a second time.
    if (m_pHost && m_pHost->RelayPlays(url)) continue;
    AddItem(url, title);
    added = true;
  }
  // The first text needs the user's own live to be the sole entry. With two entries, the own one
  // and one with an unusable address, nothing is added and the last text is shown.
  if (list.size() == 1 && ownSeen)
    ui.label_2->setText(QStringLiteral("没有其他用户直播！"));
  else if (added)
    ui.label_2->setText(QStringLiteral("正在直播："));
  else
    ui.label_2->setText(QStringLiteral("没有更多的直播！"));
  // Added after the rows, since each call takes the next free grid row. The rows have a fixed
  // height of 45, so the empty label takes up the spare height and keeps them together at the top.
  AddFiller();
}

void LiveList::AddItem(const QString& url, const QString& title) {
  auto* item = new ListItem(ui.scrollAreaWidgetContents1);
  item->SetTitle(title);
  item->m_pList = this;
  item->m_Url = url;
  connect(item, &ListItem::TriggerLive, this, &LiveList::on_TriggerLive);
  // on_TriggerTitle takes a non-const reference, and the lambda's own copy gives it something to
  // bind to.
  connect(item, &ListItem::TrigTitle, this, [this](QString title) { on_TriggerTitle(title); });
  // rowCount is the index just past the last row, so each item goes below the ones before it.
  m_pItemLayout->addWidget(item, m_pItemLayout->rowCount(), 0);
}

void LiveList::AddFiller() {
  auto* filler = new QLabel(ui.scrollAreaWidgetContents1);
  m_pItemLayout->addWidget(filler, m_pItemLayout->rowCount(), 0);
}

void LiveList::on_TriggerLive(const QString& url) {
  // Stored before close, which ends exec and lets the caller read it.
  m_SelectedUrl = url;
  close();
}

void LiveList::on_TriggerTitle(QString& title) { m_SelectedTitle = title; }

void LiveList::mousePressEvent(QMouseEvent* event) {
  // The window has no frame to drag it by, so a left press on its background, icon or heading
  // moves it. Presses on other children, such as the list area, keep their normal handling.
  QWidget* child = childAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton &&
      (!child || child == this || child == ui.widget || child == ui.label || child == ui.label_3)) {
    // The handle is null until the native window exists.
    if (windowHandle()) windowHandle()->startSystemMove();
    event->accept();
    return;
  }
  QDialog::mousePressEvent(event);
}
