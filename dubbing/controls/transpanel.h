// A panel that draws a picture and a caption over its parent's image, so it
// looks transparent.
#pragma once

#include <QPixmap>
#include <QWidget>
#include <vector>

enum TDrawStyle { sNormal, sStretch, sTile };
// How the panel is aligned in its parent (the class library's Align).
enum TPanelAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TCustomTransPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TCustomTransPanel(QWidget* parent = nullptr);

  void SetPicture(const QPixmap& picture);
  const QPixmap& Picture() const { return m_picture; }
  void SetDrawStyle(TDrawStyle style);
  void SetAutoSize(bool on);
  void SetTransparent(bool on);
  void SetCaption(const QString& caption);
  void SetAlignment(Qt::Alignment a);
  void SetCaptionPos(int x, int y);
  void SetAlign(TPanelAlign align) { m_align = align; }
  TDrawStyle DrawStyle() const { return m_drawStyle; }

  // The x (or y) positions where a tile of size step is drawn to cover
  // length; none for a picture of size 0.
  static std::vector<int> TilePositions(int step, int length);
  // The panel's look, as painted.
  QImage Render();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void SizeToPicture();

  QPixmap m_picture;
  bool m_transparent = false;
  bool m_autoSize = false;
  int m_captionX = -1, m_captionY = -1;
  TDrawStyle m_drawStyle = sNormal;
  QString m_caption;
  Qt::Alignment m_alignment = Qt::AlignHCenter;
  TPanelAlign m_align = alNone;
  bool m_rendering = false;
};

class TImagePanel : public TCustomTransPanel {
  Q_OBJECT
 public:
  explicit TImagePanel(QWidget* parent = nullptr) : TCustomTransPanel(parent) {}
};
