// The transparent panel by pixels.
#include <QLabel>
#include <QPainter>
#include <QtTest>

#include "dubbing/controls/transpanel.h"

class WidgetTest : public QObject {
  Q_OBJECT
 private:
  static QPixmap Pattern(QSize size) {
    QPixmap p(size);
    QPainter g(&p);
    for (int y = 0; y < size.height(); y += 10)
      for (int x = 0; x < size.width(); x += 10) g.fillRect(x, y, 10, 10, QColor((x * 7) % 256, (y * 5) % 256, (x + y) % 256));
    return p;
  }

 private slots:
  void transparentWithoutPictureShowsTheParent() {
    QWidget parent;
    parent.resize(200, 150);
    auto* back = new QLabel(&parent);
    back->setGeometry(0, 0, 200, 150);
    back->setPixmap(Pattern(QSize(200, 150)));
    auto* panel = new TImagePanel(&parent);
    panel->setGeometry(30, 40, 60, 50);
    panel->SetTransparent(true);
    parent.show();
    QImage seen = panel->Render().convertToFormat(QImage::Format_RGB32);
    QImage beneath = back->grab(QRect(30, 40, 60, 50)).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(seen, beneath);
  }

  void tiledPicture() {
    QPixmap tile(100, 100);
    tile.fill(Qt::blue);
    QPainter(&tile).fillRect(0, 0, 1, 1, Qt::red);
    TImagePanel panel;
    panel.resize(250, 250);
    panel.SetDrawStyle(sTile);
    panel.SetPicture(tile);
    QImage img = panel.Render();
    for (int x : {0, 100, 200})
      for (int y : {0, 100, 200}) QCOMPARE(QColor(img.pixel(x, y)), QColor(Qt::red));
    QCOMPARE(QColor(img.pixel(1, 1)), QColor(Qt::blue));
    // A picture without width or height draws nothing and ends.
    panel.SetPicture(QPixmap(0, 10));
    panel.Render();
  }

  void autoSizeFollowsAlignment() {
    QPixmap pic(80, 30);
    pic.fill(Qt::green);
    TImagePanel top;
    top.resize(200, 100);
    top.SetAlign(alTop);
    top.SetAutoSize(true);
    top.SetPicture(pic);
    QCOMPARE(top.size(), QSize(200, 30));
    TImagePanel none;
    none.resize(200, 100);
    none.SetAutoSize(true);
    none.SetPicture(pic);
    QCOMPARE(none.size(), QSize(80, 30));
  }

  void blankCaptionDrawsNothing() {
    TImagePanel panel;
    panel.resize(100, 40);
    QImage plain = panel.Render();
    panel.SetCaption("   ");
    QCOMPARE(panel.Render(), plain);
    panel.SetCaption("Ab");
    QVERIFY(panel.Render() != plain);
  }
};

QTEST_MAIN(WidgetTest)
#include "widget_test.moc"
