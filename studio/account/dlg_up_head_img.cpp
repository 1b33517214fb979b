#include "studio/account/dlg_up_head_img.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "studio/account/account_session.h"
#include "studio/account/json_fields.h"

void QLabelHead::Frame(const QColor& colour) {
  // Before its owner gives it a picture there is nothing to frame.
  if (pixmap().isNull()) return;
  QImage image = pixmap().toImage();
  QPainter painter(&image);
  painter.setPen(QPen(colour, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  painter.drawRect(0, 0, image.width() - 1, image.height() - 1);
  painter.end();
  setPixmap(QPixmap::fromImage(image));
}

void QLabelHead::enterEvent(QEnterEvent* event) {
  Frame(QColor(255, 146, 232));
  QLabel::enterEvent(event);
}

void QLabelHead::leaveEvent(QEvent* event) {
  Frame(QColor(170, 170, 170));
  QLabel::leaveEvent(event);
}

DlgUpHeadImg::DlgUpHeadImg(QWidget* parent) : AccountDialog(parent, QStringLiteral("DlgUpHeadImg")) {
  using namespace account;
  setWindowTitle(QStringLiteral("上传头像"));
  setFixedSize(488, 450);
  widget_3 = AddFillingFrame<QGridLayout>("gridLayout", "widget_3");
  widget = SkinPanel(widget_3, "widget", QRect(3, 30, 482, 417));
  labImage = Placed<QLabel>(widget, "labImage", QRect(20, 65, 341, 341));
  labImage->setFrameShape(QFrame::NoFrame);
  labImage->setMouseTracking(true);
  // Selection drags stay on the picture; the window drag must not see them.
  labImage->setAttribute(Qt::WA_NoMousePropagation);
  labImage->installEventFilter(this);
  pbutOpen = Placed<QPushButton>(widget, "pbutOpen", QRect(20, 20, 120, 28), QStringLiteral("本地照片"));
  labPreview = Placed<QLabel>(widget, "labPreview", QRect(390, 40, 64, 64));
  label_2 = Placed<QLabel>(widget, "label_2", QRect(390, 23, 54, 12), QStringLiteral("预览："));
  // Wide enough for the text in the fonts here.
  label_3 = Placed<QLabel>(widget, "label_3", QRect(394, 110, 70, 20), QStringLiteral("300 x 300"));
  pbutOK = Placed<QPushButton>(widget, "pbutOK", QRect(390, 320, 80, 22), QStringLiteral("确定"));
  pbutOK->setEnabled(false);
  pbutCancel = Placed<QPushButton>(widget, "pbutCancel", QRect(390, 350, 80, 22), QStringLiteral("取消"));
  line = Placed<QFrame>(widget, "line", QRect(367, -1, 20, 450));
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  CloseButton = AddCloseButton(widget_3, QPoint(461, 10));
  label = AddTitle(widget_3, "label", QStringLiteral("上传头像"), QRect(20, 8, 71, 16));
  connect(pbutOpen, &QPushButton::clicked, this, &DlgUpHeadImg::on_pbutOpen_clicked);
  connect(pbutOK, &QPushButton::clicked, this, &DlgUpHeadImg::on_pbutOK_clicked);
  connect(pbutCancel, &QPushButton::clicked, this, &DlgUpHeadImg::on_pbutCancel_clicked);
}

void DlgUpHeadImg::LoadImage(const QString& token, const QString& path) {
  m_strToken = token;
  if (path.isEmpty()) return;
  // Bounded and never waited on: a FIFO or a device picked here cannot hold the dialog.
  const QImage source = account::ReadPictureFile(path, account::kMaxPickedPictureBytes, true);
  if (source.isNull()) return;
  m_Source = source;
  const QSize s = labImage->size() - QSize(2, 2);
  m_Canvas = QImage(s, QImage::Format_ARGB32);
  m_Canvas.fill(QColor(255, 255, 255, 255));
  const QImage scaled = m_Source.scaled(s - QSize(6, 6), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  {
    // Centred, so the selection shows what the upload takes (its centred square).
    QPainter painter(&m_Canvas);
    painter.drawImage(QPoint((s.width() - scaled.width()) / 2, (s.height() - scaled.height()) / 2), scaled);
  }
  m_Work = QImage(s, QImage::Format_ARGB32);
  m_Preview = QImage(64, 64, QImage::Format_ARGB32);
  pbutOK->setEnabled(true);
  m_Selection = QRect(0, 0, s.width(), s.height());
  Redraw();
}

void DlgUpHeadImg::Redraw() {
  if (m_Canvas.isNull()) return;
  const QRect& r = m_Selection;
  const int h = m_nHandleSize;
  const int left = r.left(), top = r.top(), right = r.right(), bottom = r.bottom();
  m_Work.fill(Qt::transparent);
  QPainter work(&m_Work);
  work.drawImage(0, 0, m_Canvas);
  {
    QPainter preview(&m_Preview);
    preview.setRenderHint(QPainter::SmoothPixmapTransform);
    preview.drawImage(QRect(0, 0, 64, 64), m_Work, r);
  }
  const QColor blue(5, 189, 255);
  auto hline = [&](const QColor& c, int y) {
    work.setPen(QPen(c, 1, Qt::SolidLine));
    work.drawLine(left + h, y, right - h, y);
  };
  auto vline = [&](const QColor& c, int x) {
    work.setPen(QPen(c, 1, Qt::SolidLine));
    work.drawLine(x, top + h, x, bottom - h);
  };
  hline(blue, top + 3), hline(Qt::black, top + 2), hline(Qt::black, top + 4);
  hline(blue, bottom - 4), hline(Qt::black, bottom - 5), hline(Qt::black, bottom - 3);
  vline(blue, left + 3), vline(Qt::black, left + 2), vline(Qt::black, left + 4);
  vline(blue, right - 3), vline(Qt::black, right - 4), vline(Qt::black, right - 2);
  work.setPen(QPen(QColor(255, 255, 255), 1, Qt::DashLine));
  const int sv = (bottom - top - 3) / 3, sh = (right - left - h) / 3;
  for (int k = 1; k <= 2; ++k) {
    work.drawLine(left + h, top + 3 + k * sv, right - h, top + 3 + k * sv);
    work.drawLine(left + 3 + k * sh, top + h, left + 3 + k * sh, bottom - h);
  }
  const int mx = (right - left - h - 2) / 2, my = (bottom - top - h - 2) / 2;
  const int xs[] = {left, left + mx, right - h - 1};
  const int ys[] = {top, top + my, bottom - h - 2};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == 1 && j == 1) continue;
      work.fillRect(QRect(xs[i] + 1, ys[j] + 1, h, h), QColor(24, 182, 255));
      work.setPen(QPen(Qt::black, 1, Qt::SolidLine));
      // drawRect of (w, h) covers w + 1 by h + 1 pixels.
      work.drawRect(QRect(xs[i], ys[j], h, h));
    }
  }
  work.end();
  labImage->setPixmap(QPixmap::fromImage(m_Work.scaled(labImage->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation)));
  labPreview->setPixmap(QPixmap::fromImage(m_Preview.scaled(labPreview->size())));
}

void DlgUpHeadImg::on_pbutOpen_clicked() {
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("选择图像文件"), QString(),
                                                    QStringLiteral("图像文件 (*.png *.jpg *.bmp)"));
  if (!file.isEmpty()) LoadImage(m_strToken, file);
}

bool DlgUpHeadImg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == labImage) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease ||
        event->type() == QEvent::MouseMove)
      OnMouse(static_cast<QMouseEvent*>(event));
    return false;
  }
  return AccountDialog::eventFilter(watched, event);
}

void DlgUpHeadImg::OnMouse(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  const QRect& r = m_Selection;
  const int h = m_nHandleSize;
  const int mx = (r.right() - r.left() - h - 2) / 2, my = (r.bottom() - r.top() - h - 2) / 2;
  struct Handle {
    QPoint at;
    int mode;
    Qt::CursorShape shape;
  };
  const Handle handles[] = {
      {{r.left(), r.top()}, 1, Qt::SizeFDiagCursor},
      {{r.right() - h - 6, r.top()}, 2, Qt::SizeBDiagCursor},
      {{r.right() - h - 6, r.bottom() - h - 6}, 3, Qt::SizeFDiagCursor},
      {{r.left(), r.bottom() - h - 6}, 4, Qt::SizeBDiagCursor},
      {{r.left(), r.top() + (r.bottom() - h - 6 - r.top()) / 2}, 6, Qt::SizeHorCursor},
      {{r.left() + mx + 1, r.top() + 1}, 7, Qt::SizeVerCursor},
      {{r.right() - h - 6, r.top() + my + 1}, 8, Qt::SizeHorCursor},
      {{r.left() + mx + 1, r.bottom() - h - 1}, 9, Qt::SizeVerCursor},
  };
  // Strictly inside: points on a border do not count.
  auto hit = [&]() -> const Handle* {
    for (const Handle& handle : handles)
      if (QRect(handle.at, QSize(h + 6, h + 6)).contains(pos, true)) return &handle;
    return nullptr;
  };
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      if (event->button() != Qt::LeftButton || m_Canvas.isNull() || !r.contains(pos, true)) return;
      m_nDragMode = 5;
      m_DragOffset = pos - r.topLeft();
      if (const Handle* handle = hit()) {
        m_nDragMode = handle->mode;
        switch (handle->mode) {
          case 2: case 8: m_DragOffset = pos - r.topRight(); break;
          case 3: m_DragOffset = pos - r.bottomRight(); break;
          case 4: case 9: m_DragOffset = pos - r.bottomLeft(); break;
          default: break;
        }
      }
      return;
    }
    case QEvent::MouseButtonRelease:
      if (event->button() == Qt::LeftButton) m_nDragMode = 0;
      return;
    case QEvent::MouseMove:
      if (m_nDragMode == 0) {
        const Handle* handle = r.contains(pos, true) ? hit() : nullptr;
        setCursor(handle ? handle->shape : Qt::ArrowCursor);
      } else {
        DragTo(pos - m_DragOffset);
      }
      return;
    default:
      return;
  }
}

void DlgUpHeadImg::DragTo(const QPoint& to) {
  const int iw = m_Work.width(), ih = m_Work.height();
  QRect r = m_Selection;
  int px = to.x(), py = to.y();
  const int mode = m_nDragMode;
  if (mode >= 1 && mode <= 4) {
    const bool leftSide = mode == 1 || mode == 4, topSide = mode == 1 || mode == 2;
    const int fx = leftSide ? r.right() : r.left();
    const int fy = topSide ? r.bottom() : r.top();
    if (leftSide) px = std::max(px, 0); else px = std::min(px, iw - 1);
    if (topSide) py = std::max(py, 0); else py = std::min(py, ih - 1);
    // Extents measured towards the corner, so a corner dragged across its
    // opposite one is held at the minimum instead of turning the rectangle over.
    if ((leftSide ? fx - px : px - fx) + 1 < 32) px = leftSide ? fx - 31 : fx + 31;
    if ((topSide ? fy - py : py - fy) + 1 < 32) py = topSide ? fy - 31 : fy + 31;
    const int dx = std::abs(px - fx), dy = std::abs(py - fy);
    if (dx > dy) px = leftSide ? fx - dy : fx + dy;
    else if (dy > dx) py = topSide ? fy - dx : fy + dx;
    if (leftSide) r.setLeft(px); else r.setRight(px);
    if (topSide) r.setTop(py); else r.setBottom(py);
  } else if (mode == 5) {
    px = std::max(px, 0), py = std::max(py, 0);
    if (px + r.width() > iw) px = iw - r.width();
    if (py + r.height() > ih) py = ih - r.height();
    r.moveTopLeft(QPoint(px, py));
  } else if (mode == 6 || mode == 8) {
    const int x = std::clamp(px, 0, iw - 1);
    const int span = mode == 6 ? r.right() - x : x - r.left();
    if (span < 32) return;
    const int c = r.top() + r.height() / 2, a = span / 2;
    if (c - a < 0 || c + a > ih - 1) return;
    if (mode == 6) r.setLeft(x); else r.setRight(x);
    r.setTop(c - a), r.setBottom(c + a);
  } else if (mode == 7 || mode == 9) {
    const int y = mode == 7 ? std::max(py, 0) : std::min(py, ih - 1);
    const int span = mode == 7 ? r.bottom() - y : y - r.top();
    if (span < 32) return;
    const int c = r.left() + r.width() / 2, a = span / 2;
    if (c - a < 0 || c + a > iw - 1) return;
    if (mode == 7) r.setTop(y); else r.setBottom(y);
    r.setLeft(c - a), r.setRight(c + a);
  } else {
    return;
  }
  m_Selection = r;
  Redraw();
}

void DlgUpHeadImg::SetButtons(bool on) {
  pbutOpen->setEnabled(on);
  pbutOK->setEnabled(on);
}

void DlgUpHeadImg::on_pbutOK_clicked() {
  if (!m_pHttpApis) m_pHttpApis = new CHttpApis(this, SLOT(on_Upfile_Done(int,bool,QString)));
  SetButtons(false);
  // Refused before sending (no company, nothing to crop): a failure, not a silent stall.
  if (m_Source.isNull() || !m_pHttpApis->UploadAvatar(m_strToken)) on_Upfile_Done(eApiUploadAvatar, false, QString());
}

void DlgUpHeadImg::Fail(const QString& message) {
  SetButtons(true);
  qDebug().noquote() << "DlgUpHeadImag:" + message;
  account::ShowBox(this, QMessageBox::Critical, QStringLiteral("头像"), QStringLiteral("上传头像错误！"));
}

void DlgUpHeadImg::on_Upfile_Done(int kind, bool ok, const QString& message) {
  if (!ok) {
    Fail(message);
    return;
  }
  const Json::Value& data = m_pHttpApis->GetReply()["data"];
  const bool readable = data.isObject() || data.isNull();
  if (kind == eApiUploadAvatar) {
    if (!readable) return;
    const QString url = account::ScalarText(data, "path");
    if (url.isEmpty()) {
      account::ShowBox(this, QMessageBox::Critical, QStringLiteral("上传头像"), QStringLiteral("上传头像失败！"));
      return;
    }
    m_JpegBytes.clear();
    QBuffer buffer(&m_JpegBytes);
    buffer.open(QIODevice::WriteOnly);
    const int n = std::min(m_Source.width(), m_Source.height());
    const QRect q((m_Source.width() - n) / 2, (m_Source.height() - n) / 2, n, n);
    const QRect& r = m_Selection;
    const int cw = m_Canvas.width(), ch = m_Canvas.height();
    const QRect from(r.left() * n / cw + q.left(), r.top() * n / ch + q.top(), r.width() * n / cw,
                     r.height() * n / ch);
    QImage head(300, 300, QImage::Format_ARGB32);
    head.fill(Qt::white);
    {
      QPainter painter(&head);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(QRect(0, 0, 300, 300), m_Source, from);
    }
    head.save(&buffer, "JPG");
    if (!m_pHttpApis->UploadFile(m_strToken, url, m_JpegBytes, QStringLiteral("head.jpg")))
      Fail(QStringLiteral("upload refused: ") + url.left(64));
  } else if (kind == eApiUploadFile) {
    const QString avatar = readable ? account::ScalarText(data, "avatar") : QString();
    // Only a web address may name the avatar: it becomes a cache file name and a download.
    if (!account::IsWebUrl(QUrl(avatar))) {
      Fail(QStringLiteral("avatar URL refused"));
      return;
    }
    m_strAvatarUrl = avatar;
    if (m_pAccount) m_pAccount->SetAvatar(m_strAvatarUrl, m_JpegBytes);
    // The header shows it and has the login dialog read the accounts again.
    emit AvatarUploaded(m_JpegBytes);
    SetButtons(true);
    accept();
  }
}

void DlgUpHeadImg::on_pbutCancel_clicked() {
  if (m_pHttpApis) m_pHttpApis->Abort();
  SetButtons(true);
  reject();
}

void DlgUpHeadImg::closeEvent(QCloseEvent* event) {
  if (m_pHttpApis) m_pHttpApis->Abort();
  SetButtons(true);
  AccountDialog::closeEvent(event);
}

void DlgUpHeadImg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) close();
  // Every other key, Enter included, does nothing here.
}
