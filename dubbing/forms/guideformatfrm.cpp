/*
 * Lets the user choose an output format: type buttons on the left, a scrolling grid of tiles on
 * the right. A click on a type makes the grid load its tiles and select one; the selection travels
 * from the tile through PickTile to FormatPicked, which stores it with the type and enables OK. OK
 * then loads the format file and fills the caller's parameter. SetInputs must be called before the
 * dialog is shown, because showEvent applies the inputs.
 */
#include "dubbing/forms/guideformatfrm.h"

#include <QFile>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWindow>

#include "dubbing/forms/mainfrm.h"
#include "dubbing/shared.h"
#include "ui_guideformatfrm.h"

namespace tessaro {

// ---- tile ----

TFormatImage::TFormatImage(QWidget* parent) : QLabel(parent) {
  resize(120, 120);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_TranslucentBackground);
}

void TFormatImage::SetIconPath(const QString& path) {
  m_icon = ReadPicture(path);
  Redraw();
}

// A real change also fires onClick, which is how a selection made in code reaches the grid just as
// a mouse click does. The early return stops the two from calling each other forever.
void TFormatImage::SetSelected(bool on) {
  if (on == m_selected) return;
  m_selected = on;
  Redraw();
  if (onClick) onClick(this);
}

void TFormatImage::SetCaption(const QString& caption) {
  m_caption = caption;
  Redraw();
}

void TFormatImage::SetImageList(const QVector<QPixmap>* list) {
  m_images = list;
  Redraw();
}

// The results are 0, 1, 3 and 4, never 2 or 5, which matches the grid's list of six pictures where
// those two repeat their neighbours.
int TFormatImage::BackgroundIndex(bool selected, bool hovered) {
  return selected && hovered ? 4 : selected ? 3 : hovered ? 1 : 0;
}

// Paints background, icon and caption into one pixmap for the label. It runs on each change of
// state, so setters may come in any order.
void TFormatImage::Redraw() {
  QPixmap canvas(width(), height());
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  int bgHeight = height();
  if (m_images && !m_images->isEmpty()) {
    // The index is held to the last picture, so a shorter list still gives a background.
    const QPixmap& bg = (*m_images)[std::min<int>(BackgroundIndex(m_selected, m_hover), int(m_images->size()) - 1)];
    p.drawPixmap(0, 0, bg);
    bgHeight = bg.height();
  }
  QFont font("Tahoma");
  font.setPixelSize(12);
  p.setFont(font);
  p.setPen(Qt::black);
  const int h = p.fontMetrics().height();
  // The icon is centred in the space above one caption line. With a background of 120, a line of
  // 15 and an icon of 64, its top is (120 - 15 - 64 - 5) / 2 = 18.
  if (!m_icon.isNull()) p.drawPixmap((width() - m_icon.width()) / 2, (bgHeight - h - m_icon.height() - 5) / 2, m_icon);
  // A bar in the caption splits it into two lines. At a height of 120 with lines of 15 they start
  // at 85 and 100, while a single line starts at 90.
  int bar = int(m_caption.indexOf('|'));
  if (bar >= 0) {
    int top = height() - 2 * h - 5;
    p.drawText(QRect(10, top, width() - 20, h), Qt::AlignHCenter | Qt::AlignVCenter, m_caption.left(bar));
    p.drawText(QRect(10, top + h, width() - 20, h), Qt::AlignHCenter | Qt::AlignVCenter, m_caption.mid(bar + 1));
  } else {
    p.drawText(QRect(10, height() - h - 15, width() - 20, h), Qt::AlignHCenter | Qt::AlignVCenter, m_caption);
  }
  // Painting has to end before the label takes the pixmap, as a pixmap should not be copied while
  // a painter is active on it.
  p.end();
  setPixmap(canvas);
}

void TFormatImage::enterEvent(QEnterEvent* e) {
  m_hover = true;
  Redraw();
  QLabel::enterEvent(e);
}

void TFormatImage::leaveEvent(QEvent* e) {
  m_hover = false;
  Redraw();
  QLabel::leaveEvent(e);
}

void TFormatImage::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onClick) onClick(this);
}

void TFormatImage::mouseDoubleClickEvent(QMouseEvent*) {
  // The first press of a left double click has already picked this tile through mousePressEvent.
  if (onDoubleClick) onDoubleClick(this);
}

// ---- grid ----

TfrmFormatList::TfrmFormatList(QWidget* parent, QScrollBar* bar) : QWidget(parent), m_bar(bar) {
  setObjectName("lvFormat");
  const QString v = VideoImagePath();
  for (const char* f : {"Format_Bottom_Normal_Normal.bmp", "Format_Bottom_Normal_On.bmp", "Format_Bottom_Normal_On.bmp",
                        "Format_Bottom_Select_Normal.bmp", "Format_Bottom_Select_On.bmp", "Format_Bottom_Select_On.bmp"})
    m_backgrounds.push_back(ReadPicture(v + f));
  if (m_bar) connect(m_bar, &QScrollBar::valueChanged, this, &TfrmFormatList::ScrollTo);
}

void TfrmFormatList::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A width of 528 gives (528 - 28) / 120 = 4 columns. Tiles already placed are not rearranged;
  // the new count applies to the next PlaceTiles.
  m_columns = std::max(1, (width() - 28) / 120);
}

// Tiles own the info that callbacks point to, so such pointers are dead after this. m_chosen is
// reset for the same reason.
void TfrmFormatList::ClearTiles() {
  for (TFormatImage* t : m_tiles) delete t;
  m_tiles.clear();
  m_chosen = nullptr;
  m_scroll = 0;
  m_contentHeight = 0;
  m_wheelScroll = false;
}

// Expects one cell per info, in rising order, and a call to ClearTiles beforehand.
void TfrmFormatList::PlaceTiles(const std::vector<TFormatListInfo>& infos, const std::vector<int>& cells) {
  for (size_t i = 0; i < infos.size(); ++i) {
    auto* tile = new TFormatImage(this);
    tile->info = infos[i];
    int k = cells[i];
    // Cell 5 in four columns is column 1 of row 1, so the tile goes to x 150 and y 130 when
    // nothing is scrolled.
    tile->move((k % m_columns) * 120 + 30, (k / m_columns) * 120 - m_scroll + 10);
    tile->SetImageList(&m_backgrounds);
    tile->SetCaption(infos[i].name);
    tile->SetIconPath(infos[i].icon);
    tile->onClick = [this](TFormatImage* t) { PickTile(t); };
    tile->onDoubleClick = [this](TFormatImage*) {
      if (onDoubleClick) onDoubleClick();
    };
    // Children added to a visible parent stay hidden until shown.
    tile->show();
    m_tiles.push_back(tile);
  }
  // No tile: an empty grid without scrolling.
  if (m_tiles.empty()) return;
  // Cells rise, so the last tile is also in the lowest row and its bottom edge gives the content
  // height.
  m_contentHeight = m_tiles.back()->y() + 120;
  m_wheelScroll = m_contentHeight > height();
}

bool TfrmFormatList::LoadTypeTiles(TFormatTypeInfo& type) {
  ClearTiles();
  m_isRecentList = false;
  std::vector<TFormatListInfo> infos;
  std::vector<int> cells;
  if (!LoadTypeItems(CataloguePath(), type.section, HostFolder(), infos, &cells)) return false;
  PlaceTiles(infos, cells);
  if (!m_tiles.empty()) {
    // A remembered id outside the loaded tiles falls back to the first one.
    if (type.format.id < 0 || type.format.id >= int(m_tiles.size())) type.format.id = 0;
    TFormatImage* tile = m_tiles[size_t(type.format.id)];
    // Selecting the tile runs PickTile through onClick, so the chooser hears of it before this
    // call returns.
    tile->SetSelected(true);
    if (tile->y() > height()) ScrollTo(tile->y() + tile->height() - height());
  }
  return true;
}

bool TfrmFormatList::LoadRecentTiles() {
  ClearTiles();
  std::vector<TFormatListInfo> infos;
  std::vector<int> cells;
  bool ok = tessaro::LoadRecentItems(RecentPath(), infos, &cells);
  if (ok) {
    PlaceTiles(infos, cells);
    if (!m_tiles.empty()) m_tiles.front()->SetSelected(true);
  }
  m_isRecentList = true;
  return ok;
}

// A selection notifies the callback once, although SetSelected calls back into this method for
// both tiles.
void TfrmFormatList::PickTile(TFormatImage* tile) {
  if (tile == m_chosen) return;
  // The old tile's OnClick finds it still chosen and does nothing; so does
  // the new one's once it is chosen.
  if (m_chosen) m_chosen->SetSelected(false);
  // This must be set before the tile is selected, or the nested call would not be stopped by the
  // check at the top.
  m_chosen = tile;
  tile->SetSelected(true);
  if (callback) callback(tile->info.id, &tile->info);
  setFocus();
}

// Moves the tiles by the difference to the last position: going from 100 to 150 shifts them up by
// 50.
void TfrmFormatList::ScrollTo(int position) {
  int delta = position - m_scroll;
  if (delta == 0) return;
  m_scroll = position;
  for (TFormatImage* t : m_tiles) t->move(t->x(), t->y() - delta);
}

void TfrmFormatList::SelectTileIndex(int index) {
  if (index < 0 || index >= int(m_tiles.size())) return;
  TFormatImage* tile = m_tiles[size_t(index)];
  if (tile != m_chosen) PickTile(tile);
  // Moving the bar moves the tiles, so their place is read only after it is back at 0. A bottom
  // edge of 610 in a grid 400 high then asks for 210.
  if (m_bar) m_bar->setValue(0);
  int bottom = tile->y() + tile->height();
  if (height() < bottom && m_bar) m_bar->setValue(bottom - height());
}

void TfrmFormatList::wheelEvent(QWheelEvent* e) {
  if (!m_wheelScroll || !m_bar) return;
  // One wheel event moves a fifteenth of the bar's range, whatever the size of its angle.
  int step = m_bar->maximum() / 15;
  m_bar->setValue(e->angleDelta().y() < 0 ? std::min(m_bar->maximum(), m_bar->value() + step)
                                          : std::max(0, m_bar->value() - step));
}

// ---- chooser ----

TfrmGuideFormat::TfrmGuideFormat(TfrmMain* mainForm)
    : QDialog(mainForm, Qt::Dialog | Qt::FramelessWindowHint), m_ui(std::make_unique<Ui::TfrmGuideFormat>()),
      m_main(mainForm) {
  m_ui->setupUi(this);
  setObjectName("frmGuideFormat");
  setFixedSize(720, 560);
  SetRoundRegion(this, 12);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(233, 231, 232));
  setPalette(pal);
  if (!QFontDatabase::families().contains(QStringLiteral("微软雅黑"))) {
    QFont f = m_ui->lblTitle->font();
    f.setFamily("Tahoma");
    m_ui->lblTitle->setFont(f);
  }
  setWindowTitle(ReadLangText("frmGuideFormat", "Title"));
  m_ui->lblTitle->setText(ReadLangText("frmGuideFormat", "Title"));
  m_ui->btnOk->setText(ReadLangText("frmGuideFormat", "btnOK"));
  m_ui->btnCancel->setText(ReadLangText("frmGuideFormat", "btnCancel"));
  const QString v = VideoImagePath();
  m_normal = ReadPicture(v + "FormatList_Normal.png");
  m_on = ReadPicture(v + "FormatList_On.png");
  m_select = ReadPicture(v + "FormatList_Select.png");
  m_ui->imgNormal->setPixmap(m_normal);
  m_ui->imgOn->setPixmap(m_on);
  m_ui->imgSelect->setPixmap(m_select);
  // These labels only carry the pictures; the type buttons use the pixmaps held in the members.
  for (QLabel* l : {m_ui->imgNormal, m_ui->imgOn, m_ui->imgSelect}) l->hide();
  m_ui->imgBottom->setPixmap(ReadPicture(v + "Format.png"));
  m_ui->imgBottom->setScaledContents(true);
  m_ui->imgBottom->installEventFilter(this);
  m_ui->lblTitle->installEventFilter(this);

  m_grid = new TfrmFormatList(this, m_ui->VSB_For_lvFormat);
  m_grid->setGeometry(182, m_ui->pnBtnList->y() + 10, 528, m_ui->pnBtnList->height() - 20);
  m_grid->setAutoFillBackground(true);
  QPalette gp = m_grid->palette();
  gp.setColor(QPalette::Window, QColor(252, 250, 249));
  m_grid->setPalette(gp);
  m_grid->callback = [this](int id, const TFormatListInfo* info) { FormatPicked(id, info); };
  m_grid->onDoubleClick = [this] { btnOKClick(); };
  // The grid was created after the panel and would otherwise cover the scroll bar at its right
  // edge.
  m_ui->pnVSB->raise();
  LoadFormatTypes();
  connect(m_ui->btnOk, &QPushButton::clicked, this, &TfrmGuideFormat::btnOKClick);
  connect(m_ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_ui->btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

TfrmGuideFormat::~TfrmGuideFormat() = default;

QStringList TfrmGuideFormat::TypeCaptions() const {
  QStringList out;
  for (const TypeButton& b : m_types) out << b.caption->text();
  return out;
}

void TfrmGuideFormat::LoadFormatTypes() {
  const auto types = tessaro::LoadFormatTypes(CataloguePath());
  // An empty catalogue leaves the present buttons in place.
  if (types.empty()) return;
  for (TypeButton& b : m_types) delete b.picture, delete b.caption, delete b.split;
  m_types.clear();
  const QPixmap split = ReadPicture(VideoImagePath() + "FormatList_Split.png");
  const int h = std::max(1, m_normal.height());
  for (size_t i = 0; i < types.size(); ++i) {
    TypeButton b;
    b.picture = new QLabel(m_ui->pnBtnList);
    b.picture->setPixmap(m_normal);
    // Each row is one pixel taller than its picture, which leaves room for the dividing line: a
    // height of 40 gives tops at 0, 41 and 82.
    b.picture->setGeometry(0, int(i) * (h + 1), m_ui->pnBtnList->width(), h);
    b.caption = new QLabel(types[i].name, m_ui->pnBtnList);
    b.caption->setTextFormat(Qt::PlainText);
    QFont f = b.caption->font();
    f.setPixelSize(13);
    b.caption->setFont(f);
    b.caption->adjustSize();
    b.caption->move(20, b.picture->y() + (h - b.caption->height()) / 2);
    b.split = new QLabel(m_ui->pnBtnList);
    b.split->setPixmap(split);
    b.split->setGeometry(0, b.picture->y() + h, m_ui->pnBtnList->width(), std::max(1, split.height()));
    for (QLabel* l : {b.picture, b.caption}) {
      // The tag carries the button's index to eventFilter, so picture and caption act as one
      // button.
      l->setProperty("Tag", int(i));
      l->setCursor(Qt::PointingHandCursor);
      l->installEventFilter(this);
    }
    b.split->setProperty("Tag", int(i));
    b.info = {int(i), types[i].section, {}};
    // The button must be in the list before its look is set, because SetTypeLook ignores indexes
    // past the end.
    m_types.push_back(b);
    SetTypeLook(int(i), 0);
  }
}

// Look 0 is normal, 1 is hovered and 2 is selected. Bad indexes are ignored, so callers may pass
// m_currentType while no type is selected.
void TfrmGuideFormat::SetTypeLook(int index, int look) {
  if (index < 0 || index >= int(m_types.size())) return;
  TypeButton& b = m_types[size_t(index)];
  b.picture->setPixmap(look == 2 ? m_select : look == 1 ? m_on : m_normal);
  b.caption->setStyleSheet(look == 0 ? "color: rgb(197, 207, 217); background: transparent;"
                                     : "color: white; background: transparent;");
}

bool TfrmGuideFormat::eventFilter(QObject* o, QEvent* e) {
  if ((o == m_ui->imgBottom || o == m_ui->lblTitle) && e->type() == QEvent::MouseButtonPress) {
    if (windowHandle()) windowHandle()->startSystemMove();
    return true;
  }
  QVariant tag = o->property("Tag");
  if (!tag.isValid() || !qobject_cast<QLabel*>(o) || !m_ui->pnBtnList->isAncestorOf(static_cast<QWidget*>(o)))
    return QDialog::eventFilter(o, e);
  int index = tag.toInt();
  if (e->type() == QEvent::MouseButtonPress) {
    SelectFormatType(index);
    return true;
  }
  // The current type is left out so that passing the mouse over it does not wipe its selected
  // look.
  if (index != m_currentType && e->type() == QEvent::Enter) SetTypeLook(index, 1);
  if (index != m_currentType && e->type() == QEvent::Leave) SetTypeLook(index, 0);
  return QDialog::eventFilter(o, e);
}

// Only the pointer is kept, so the parameter must live until the dialog is done; btnOKClick writes
// to it.
void TfrmGuideFormat::SetInputs(int typeIndex, int formatId, TSelectFormatParam* param) {
  m_inTypeIndex = typeIndex;
  m_inFormatId = formatId;
  m_param = param;
}

void TfrmGuideFormat::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  m_ui->pnVSB->setGeometry(m_grid->x() + m_grid->width() - 25, m_grid->y(), 25, m_grid->height());
  m_ui->VSB_For_lvFormat->setGeometry(0, 0, 25, m_grid->height());
  m_ui->VSB_For_lvFormat->setPageStep(m_ui->pnVSB->height() - 100);
  CenterOnMainForm(this, m_main);
  m_ok = false;
  // The old look is cleared while the index is still known. The value -2 matches no button, so
  // SelectFormatType reloads the list even if the same type is asked for again.
  SetTypeLook(m_currentType, 0);
  m_currentType = -2;
  if (m_inTypeIndex >= 0 && m_inTypeIndex < int(m_types.size())) SelectFormatType(m_inTypeIndex);
  // This comes after the type's own selection and overrides it; an id outside the grid leaves that
  // selection alone.
  m_grid->SelectTileIndex(m_inFormatId);
}

void TfrmGuideFormat::SelectFormatType(int index) {
  if (index == m_currentType || index < 0 || index >= int(m_types.size())) return;
  SetTypeLook(m_currentType, 0);
  SetTypeLook(index, 2);
  // Loading tiles calls FormatPicked at once, which files the pick under m_currentType, so the
  // index has to change first.
  m_currentType = index;
  // Disabled before loading: the pick made during loading enables it again, and an empty list
  // leaves it disabled.
  m_ui->btnOk->setEnabled(false);
  // The first button shows the recent list instead of its catalogue section.
  if (index == 0) {
    m_grid->LoadRecentTiles();
  } else {
    m_grid->LoadTypeTiles(m_types[size_t(index)].info);
  }
  QScrollBar* bar = m_ui->VSB_For_lvFormat;
  if (m_grid->ContentHeight() > m_grid->height()) {
    bar->setMaximum(m_grid->ContentHeight());
    bar->setPageStep(m_grid->height());
    m_ui->pnVSB->show();
  } else {
    bar->setValue(0);
    m_ui->pnVSB->hide();
  }
}

void TfrmGuideFormat::FormatPicked(int id, const TFormatListInfo* info) {
  if (!info) {
    m_ui->btnOk->setEnabled(false);
    return;
  }
  if (m_currentType >= 0 && m_currentType < int(m_types.size())) {
    // The values are copied because the tile is deleted when another type loads. The kept id lets
    // LoadTypeTiles select the same tile when the user returns to a catalogue type.
    TFormatListInfo& f = m_types[size_t(m_currentType)].info.format;
    f.id = id;
    f.name = info->name;
    f.icon = info->icon;
    f.file = info->file;
  }
  m_ui->btnOk->setEnabled(true);
}

void TfrmGuideFormat::btnOKClick() {
  // The dialog closes as accepted before anything is checked, so m_ok, and not the dialog result,
  // says whether a format was taken over.
  accept();
  TFormatImage* tile = m_grid->Chosen();
  if (!tile || m_currentType < 0 || m_currentType >= int(m_types.size()) || !m_param || !m_main) return;
  const TFormatTypeInfo& type = m_types[size_t(m_currentType)].info;
  if (!m_main->LoadFormatFile(type.format.file)) return;
  m_main->SaveOutputSettings(*m_param);
  // Assigned after the settings are saved, so the chosen type is what remains in the caller's
  // parameter.
  m_param->format = type;
  m_ok = true;
  // Reached only after the file has loaded, so a format that fails to load does not enter the
  // recent list.
  AddRecentFormat(RecentPath(), tile->info);
}

}  // namespace tessaro
