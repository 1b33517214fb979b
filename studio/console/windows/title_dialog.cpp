/*
 * Runs the dialog that precedes a live and passes the user's choices to the session. The
 * constructor builds the form with the tag panel folded away; RequestMarks then asks for the tags,
 * and on_Livetitle_Done builds one row per tag and unfolds the panel. A ticked row writes its id
 * straight into the dialog's selection, which the OK handler reads. Each way out goes through
 * close(), so closeEvent can tell the session whether the start goes on.
 */
#include "studio/console/windows/title_dialog.h"

#include <json/value.h>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "studio/account/http_apis.h"
#include "studio/account/window_placement.h"
#include "studio/console/session/console_session.h"
#include "studio/console/session/live_account.h"
#include "studio/console/windows/frameless_window.h"
#include "studio/account/account_dialog.h"

namespace {

// A tag id: decimal text, or a JSON integer; anything else is 0.
int MarkId(const Json::Value& mid) {
  // The whole text must be a number: "12" gives 12, "12a" gives 0. Since 0 also marks an unticked
  // row, a tag with a bad id is shown but never saved.
  if (mid.isString()) {
    bool ok = false;
    int id = QString::fromStdString(mid.asString()).toInt(&ok, 10);
    return ok ? id : 0;
  }
  return mid.isInt() ? mid.asInt() : 0;
}

}  // namespace

LiveMarkItem::LiveMarkItem(QWidget* parent) : QWidget(parent) {
  ui.setupUi(this);
  setFixedHeight(25);
}

void LiveMarkItem::on_checkBox_toggled(bool checked) {
  // Without a slot there is nothing to record, so the tick has no effect on the selection.
  if (!m_pSlot) return;
  if (checked) {
    *m_pSlot = m_nMarkId;
    // Unticking the others fires their own toggled(false), which zeroes their slots, so at most
    // one tag stays selected. That branch calls nothing back, so this cannot loop.
    if (m_pTitleDialog) m_pTitleDialog->UncheckOtherMarks(this);
  } else {
    *m_pSlot = 0;
  }
}

LiveTitle::LiveTitle(const QString& title, console::ConsoleSession* session, bool relayAvailable,
                     QWidget* askingWindow, bool fromMainWindow)
    : QDialog(askingWindow), m_bFromMainWindow(fromMainWindow) {
  ui.setupUi(this);
  connect(ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);
  connect(ui.CancelButton, &QPushButton::clicked, this, &QWidget::close);
  m_pSession = session;
  // The slot is connected by its text, so this signature must follow any change to the
  // declaration.
  m_pHttpApis = new CHttpApis(this, SLOT(on_Livetitle_Done(int, bool, const QString&)));
  ui.lineEdit->setText(title);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::Tool);
  setAttribute(Qt::WA_TranslucentBackground);
  // The form as designed, whatever the style's size hints say.
  resize(323, 313);

  Fold(-ui.widget_4->height());
  ui.widget_4->hide();
  if (!m_pSession || !relayAvailable) {
    Fold(-ui.widget_3->height());
    ui.widget_3->hide();
  }
  // A start waits on the dialog until it closes.
  if (m_pSession) m_pSession->TitleDialogOpened();
  ui.lineEdit->setPlaceholderText(QStringLiteral("请输入直播标题"));
  ui.lineEdit->setFocus();
  m_bPortrait = false;
  // Checked means not portrait: OK stores the negation, so an untouched form gives m_bPortrait
  // false.
  ui.radioButton->setChecked(true);
  // OK stays disabled until the tag request ends, whether it succeeds or fails.
  ui.OKButton->setEnabled(false);
  CentreWhenShown(this);
}

void LiveTitle::Fold(int h) {
  // The extra pixels follow the sign of h, so folding and unfolding cancel out: -60 takes 61 from
  // the dialog and 62 from each panel, and +60 gives the same back.
  int sign = h < 0 ? -1 : 1;
  resize(width(), height() + h + sign);
  ui.widget_2->resize(ui.widget_2->width(), ui.widget_2->height() + h + 2 * sign);
  ui.widget_5->resize(ui.widget_5->width(), ui.widget_5->height() + h + 2 * sign);
}

void LiveTitle::RequestMarks() { m_pHttpApis->GetMarkList(); }

void LiveTitle::on_Livetitle_Done(int kind, bool ok, const QString&) {
  // The tags are optional, so a failed request still lets the user go on with a title alone.
  if (!ok) {
    ui.OKButton->setEnabled(true);
    return;
  }
  if (kind != eApiGetMarkList) return;
  m_pMarkLayout = ui.scrollAreaWidgetContents1->layout();
  ui.OKButton->setEnabled(true);
  const Json::Value& reply = m_pHttpApis->GetReply();
  if (!reply.isObject() || !reply["code"].isInt() || reply["code"].asInt() != 200) return;
  // The rows point into the selection: it is sized once.
  if (!m_MarkItems.empty()) return;
  const Json::Value& data = reply["data"];
  if (!data.isArray()) return;
  const int n = int(data.size());
  if (n > 0) {
    m_pSelectedMarks.assign(size_t(n), 0);
    m_nMarkCount = n;
    // A hidden widget keeps its height, so this undoes the constructor's fold exactly.
    Fold(ui.widget_4->height());
    ui.widget_4->show();
  }
  for (int i = 0; i < n; ++i) {
    const Json::Value& element = data[i];
    QString name;
    int id = 0;
    // A malformed element still gets a row, with an empty name and id 0, which keeps row i paired
    // with slot i.
    if (element.isObject()) {
      if (element["name"].isString()) name = QString::fromStdString(element["name"].asString());
      id = MarkId(element["mid"]);
    }
    auto* item = new LiveMarkItem(ui.scrollAreaWidgetContents1);
    m_MarkItems.push_back(item);
    item->m_pTitleDialog = this;
    item->SetName(name);
    item->m_nMarkId = id;
    item->m_pSlot = &m_pSelectedMarks[size_t(i)];
    m_pMarkLayout->addWidget(item);
  }
  auto* filler = new QLabel(ui.scrollAreaWidgetContents1);
  filler->setFixedSize(244, 1);
  m_pMarkLayout->addWidget(filler);
}

void LiveTitle::UncheckOtherMarks(LiveMarkItem* ticked) {
  for (LiveMarkItem* item : m_MarkItems)
    if (item != ticked) item->Uncheck();
}

void LiveTitle::on_OKButton_clicked() {
  if (ui.lineEdit->text().isEmpty()) {
    account::ShowBox(this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("请输入直播标题后再点击确定！"));
    return;
  }
  m_bPortrait = !ui.radioButton->isChecked();
  // The session must have the title before close(), because closeEvent reports the end of the
  // dialog to it.
  if (m_pSession) m_pSession->TitleChosen(ui.lineEdit->text(), m_bPortrait);
  if (m_nMarkCount > 0 && m_pSession) {
    QStringList ids;
    // With ids 7 and 9 and the second row ticked, the slots are {0, 9} and "9" is sent.
    for (int id : m_pSelectedMarks)
      if (id != 0) ids.append(QString::number(id));
    if (!ids.isEmpty()) {
      console::LiveAccount* account = m_pSession->Account();
      account->SaveMark(QString::fromUtf8(account->UserValue("uid")), ids.join(u','));
    }
  }
  // closeEvent reads this flag, so it has to be set before close().
  m_bAccepted = true;
  close();
}

void LiveTitle::closeEvent(QCloseEvent* event) {
  // OK: the window that opened the dialog starts; else the start is over.
  if (m_pSession) m_pSession->TitleDialogClosed(m_bAccepted, m_bFromMainWindow);
  event->accept();
}

void LiveTitle::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      // Closing, rather than leaving Escape to QDialog, makes sure closeEvent runs and the session
      // hears that the start is over.
      close();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      on_OKButton_clicked();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void LiveTitle::mousePressEvent(QMouseEvent* event) {
  if (console::MoveByBackground(this, event, {ui.widget, ui.label})) return;
  QDialog::mousePressEvent(event);
}
