/*
 * Composes the panel's look in an off-screen image, in the order parent, picture or plain fill,
 * then caption, and paints that image in one go. The setters store a value and mostly ask for a
 * repaint, so the image is built afresh each time. In transparent mode the panel has its parent
 * draw itself into the image, and m_rendering keeps that from recursing.
 */
#include "dubbing/controls/transpanel.h"

#include <QPainter>

TCustomTransPanel::TCustomTransPanel(QWidget* parent) : QWidget(parent) { update(); }

void TCustomTransPanel::SetPicture(const QPixmap& picture) {
  m_picture = picture;
  if (!m_picture.isNull() && m_autoSize) SizeToPicture();
  update();
}

void TCustomTransPanel::SetDrawStyle(TDrawStyle style) {
  m_drawStyle = style;
  update();
}

void TCustomTransPanel::SetAutoSize(bool on) {
  m_autoSize = on;
  if (on && !m_picture.isNull()) SizeToPicture();
}

void TCustomTransPanel::SetTransparent(bool on) {
  m_transparent = on;
  update();
}

void TCustomTransPanel::SetCaption(const QString& caption) {
  m_caption = caption;
  update();
}

void TCustomTransPanel::SetAlignment(Qt::Alignment a) {
  m_alignment = a;
  update();
}

void TCustomTransPanel::SetCaptionPos(int x, int y) {
  m_captionX = x;
  m_captionY = y;
  update();
}

// A dimension the alignment governs is left alone. A 200 by 30 picture in a 500 wide alTop panel
// gives 500 by 30; alClient keeps both.
void TCustomTransPanel::SizeToPicture() {
  int w = width(), h = height();
  if (m_align != alTop && m_align != alBottom && m_align != alClient) w = m_picture.width();
  if (m_align != alLeft && m_align != alRight && m_align != alClient) h = m_picture.height();
  resize(w, h);
}

std::vector<int> TCustomTransPanel::TilePositions(int step, int length) {
  std::vector<int> out;
  if (step <= 0) return out;  // a picture without width or height draws nothing
  // For step 40 and length 100 this gives 0, 40, 80 and 120; the last lies past the edge and is
  // clipped.
  for (int x = 0; x < step + length; x += step) out.push_back(x);
  return out;
}

void TCustomTransPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  update();
}

QImage TCustomTransPanel::Render() {
  QImage image(size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  if (m_transparent && parentWidget() && !m_rendering) {
    // The parent's look beneath the panel, without the panel itself.
    // (this panel's own paint is skipped meanwhile).
    m_rendering = true;
    // The region is in the parent's coordinates, and its top left corner lands at the image's
    // origin.
    parentWidget()->render(&p, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    m_rendering = false;
  }
  const QRect r = rect();
  if (!m_picture.isNull()) {
    if (m_drawStyle == sStretch) {
      p.drawPixmap(r, m_picture);
    } else if (m_drawStyle == sTile) {
      for (int x : TilePositions(m_picture.width(), r.width()))
        for (int y : TilePositions(m_picture.height(), r.height())) p.drawPixmap(x, y, m_picture);
    } else {
      p.drawPixmap(0, 0, m_picture);
    }
  } else if (!m_transparent) {
    // With a picture there is no fill, so parts it does not cover stay transparent in the image.
    p.fillRect(r, palette().color(backgroundRole()));
  }
  if (!m_caption.trimmed().isEmpty()) {
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // Both coordinates must be set; otherwise the alignment places the caption. The ascent is
    // added because drawText takes a baseline while the stored y is the top.
    if (m_captionX >= 0 && m_captionY >= 0)
      p.drawText(QPoint(m_captionX, m_captionY + p.fontMetrics().ascent()), m_caption);
    else
      p.drawText(r, int(m_alignment | Qt::AlignVCenter) | Qt::TextSingleLine, m_caption);
  }
  return image;
}

void TCustomTransPanel::paintEvent(QPaintEvent*) {
  if (m_rendering) return;
  QImage image = Render();
  QPainter(this).drawImage(0, 0, image);
}
