// DlgUpHeadImg: the signed-in user picks a picture, marks a square of it and
// uploads that square as a 300x300 JPEG avatar (ask where, then send there).
// QLabelHead: the header's avatar label, framed pink under the mouse.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QRect>

#include "studio/account/account_dialog.h"
#include "studio/account/http_apis.h"

class QFrame;

namespace account {
class AccountSession;
}

class QLabelHead : public QLabel {
  Q_OBJECT
 public:
  explicit QLabelHead(QWidget* parent = nullptr) : QLabel(parent) {}

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Frame(const QColor& colour);
};

class DlgUpHeadImg : public account::AccountDialog {
  Q_OBJECT
 public:
  explicit DlgUpHeadImg(QWidget* parent);

  void SetMainWindow(QWidget* window) { m_pMainWindow = window; }
  // The session holding the account record and the avatar cache.
  void SetAccount(account::AccountSession* account) { m_pAccount = account; }
  void LoadImage(const QString& token, const QString& path);
  void Redraw();

  QByteArray m_JpegBytes;
  QString m_strAvatarUrl;
  QWidget* m_pMainWindow = nullptr;
  account::AccountSession* m_pAccount = nullptr;
  QWidget* widget_3 = nullptr;
  QWidget* widget = nullptr;
  QLabel* labImage = nullptr;
  QPushButton* pbutOpen = nullptr;
  QLabel* labPreview = nullptr;
  QLabel* label_2 = nullptr;
  QLabel* label_3 = nullptr;
  QPushButton* pbutOK = nullptr;
  QPushButton* pbutCancel = nullptr;
  QFrame* line = nullptr;
  QPushButton* CloseButton = nullptr;
  QLabel* label = nullptr;
  QImage m_Source;
  QImage m_Canvas;
  QImage m_Work;
  QImage m_Preview;
  QPoint m_DragOffset;
  QString m_strToken;
  QRect m_Selection;
  int m_nDragMode = 0;
  int m_nHandleSize = 5;
  CHttpApis* m_pHttpApis = nullptr;

 signals:
  // The new avatar's JPEG, for the header's picture.
  void AvatarUploaded(const QByteArray& jpeg);

 public slots:
  void on_pbutOpen_clicked();
  void on_pbutOK_clicked();
  void on_pbutCancel_clicked();
  void on_Upfile_Done(int kind, bool ok, const QString& message);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnMouse(QMouseEvent* event);
  void DragTo(const QPoint& p);
  void SetButtons(bool on);
  void Fail(const QString& message);
};
