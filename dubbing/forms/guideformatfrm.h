// The format chooser: type buttons on the left, a grid of format tiles, the
// recent list as the first type.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QVector>
#include <functional>
#include <memory>
#include <vector>

#include "dubbing/format_catalogue.h"

namespace Ui {
// A forward declaration is enough because the dialog holds the generated class through a
// std::unique_ptr; the destructor must be defined where the full type is known, or the delete does
// not compile.
class TfrmGuideFormat;
}
class QScrollBar;

namespace tessaro {

class TfrmMain;

// One 120 x 120 tile.
class TFormatImage : public QLabel {
  Q_OBJECT
 public:
  explicit TFormatImage(QWidget* parent);
  void SetIconPath(const QString& path);
  bool Selected() const { return m_selected; }
  void SetSelected(bool on);
  void SetCaption(const QString& caption);
  QString Caption() const { return m_caption; }
  void SetImageList(const QVector<QPixmap>* list);
  TFormatListInfo info;
  // Calling an empty std::function throws std::bad_function_call, so test a handler before the
  // call unless it is sure to be set.
  std::function<void(TFormatImage*)> onClick, onDoubleClick;
  // Background index by state: selected and hovered 4, selected 3, hovered 1, else 0.
  static int BackgroundIndex(bool selected, bool hovered);
  void Redraw();

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  bool m_hover = false;
  bool m_selected = false;
  QPixmap m_icon;
  QString m_caption;
  // A borrowed pointer, null at first: deleting the tile leaves the list alone, and whoever owns
  // the list must keep it alive as long as a tile points to it.
  const QVector<QPixmap>* m_images = nullptr;
};

// The grid of tiles.
class TfrmFormatList : public QWidget {
  Q_OBJECT
 public:
  TfrmFormatList(QWidget* parent, QScrollBar* bar);
  bool LoadTypeTiles(TFormatTypeInfo& type);
  bool LoadRecentTiles();
  void SelectTileIndex(int index);
  void PickTile(TFormatImage* tile);
  void ScrollTo(int position);
  // Hands out the live vector by reference; iterators into it do not survive tiles being added or
  // removed, so copy it before a loop that may reload the grid.
  const std::vector<TFormatImage*>& Tiles() const { return m_tiles; }
  TFormatImage* Chosen() const { return m_chosen; }
  int Columns() const { return m_columns; }
  int ContentHeight() const { return m_contentHeight; }
  bool WheelScroll() const { return m_wheelScroll; }
  bool IsRecentList() const { return m_isRecentList; }
  std::function<void(int, const TFormatListInfo*)> callback;
  std::function<void()> onDoubleClick;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  void ClearTiles();
  void PlaceTiles(const std::vector<TFormatListInfo>& infos, const std::vector<int>& cells);

  std::vector<TFormatImage*> m_tiles;
  TFormatImage* m_chosen = nullptr;
  // Starts at 1, so dividing by it is defined even before the first layout.
  int m_columns = 1;
  int m_contentHeight = 0;
  int m_scroll = 0;
  bool m_wheelScroll = false;
  bool m_isRecentList = false;
  QScrollBar* m_bar;
  QVector<QPixmap> m_backgrounds;
};

class TfrmGuideFormat : public QDialog {
  Q_OBJECT
 public:
  TfrmGuideFormat(TfrmMain* mainForm);
  ~TfrmGuideFormat() override;
  // The main form calls this before exec() with the index and id stored in its own parameter block
  // and with the block's address. It reads the block's extension once exec() returns, so the block
  // must outlive the dialog's run.
  void SetInputs(int typeIndex, int formatId, TSelectFormatParam* param);
  void SelectFormatType(int index);
  int CurrentType() const { return m_currentType; }
  bool OkFlag() const { return m_ok; }
  TfrmFormatList* Grid() const { return m_grid; }
  int TypeCount() const { return int(m_types.size()); }
  QStringList TypeCaptions() const;

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // Plain label pointers: dropping an entry from m_types deletes none of its widgets.
  struct TypeButton {
    QLabel* picture;
    QLabel* caption;
    QLabel* split;
    TFormatTypeInfo info;
  };
  void LoadFormatTypes();
  void SetTypeLook(int index, int look);  // 0 normal, 1 hot, 2 selected
  void FormatPicked(int id, const TFormatListInfo* info);
  void btnOKClick();

  std::unique_ptr<Ui::TfrmGuideFormat> m_ui;
  TfrmMain* m_main;
  TfrmFormatList* m_grid;
  std::vector<TypeButton> m_types;
  int m_currentType = -2;
  bool m_ok = false;
  int m_inTypeIndex = -1;
  int m_inFormatId = -1;
  TSelectFormatParam* m_param = nullptr;
  QPixmap m_normal, m_on, m_select;
};

}  // namespace tessaro
