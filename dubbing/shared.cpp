/*
 * Gives the dubbing forms their common paths, texts, pictures, time formats, window placement and
 * number parsing. Resource paths start at HostFolder, and ReadLangText looks its texts up in the
 * file LangFilePath names. ShowLangMessage joins such a text with the title kept in g_appTitle, so
 * SetAppTitle has to run before a box that should carry another caption. The remaining routines
 * keep no state between calls.
 */
#include "dubbing/shared.h"

#include <QApplication>
#include <QBitmap>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <cfenv>
#include <cmath>

#include "base/paths.h"
#include "platform/inifile/inifile.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "studio/account/window_placement.h"

namespace tessaro {

QString AutoText;
QString AutoTextUpper;

namespace {
QString g_appTitle = QStringLiteral("Tessaro");
}

QString HostFolder() {
  QString exe = QString::fromUtf8(GetExeFolder().Utf8().c_str());
  return exe + "/";
}

QString LangFilePath() { return HostFolder() + "Lang/zh-cn/Tessaro.dll.ini"; }
QString VideoImagePath() { return HostFolder() + "Images/Video/"; }
QString CommonImagePath() { return HostFolder() + "Images/Common/"; }

// Unreadable, oversized or undecodable files all end in a null pixmap, so test isNull() where the
// difference matters.
QPixmap ReadPicture(const QString& path) {
  constexpr size_t kMaxPictureBytes = 16 << 20;
  std::string bytes;
  QPixmap picture;
  if (os::ReadFileBounded(QFile::encodeName(path).toStdString(), kMaxPictureBytes, &bytes))
    picture.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), uint(bytes.size()));
  return picture;
}

// The file object is built anew on each call. A missing text shows up as "1.1" and not as an empty
// string.
QString ReadLangText(const char* section, const char* key) {
  ini::IniFile file(LangFilePath().toStdString());
  return QString::fromStdString(file.ReadString(section, key, "1.1"));
}

QString AppTitle() { return g_appTitle; }
void SetAppTitle(const QString& title) { g_appTitle = title; }

void ShowLangMessage(QWidget* window, const char* key, const char* section, MsgIcon icon) {
  // On the heap: the owner may be freed while the box is open.
  QPointer<QMessageBox> box = new QMessageBox(icon == MsgIcon::Information ? QMessageBox::Information
                                              : icon == MsgIcon::Warning  ? QMessageBox::Warning
                                                                          : QMessageBox::Critical,
                                              AppTitle(), ReadLangText(section, key), QMessageBox::Ok, window);
  box->setObjectName("LangMessage");
  // Without this, Qt could take a text containing tags for rich text.
  box->setTextFormat(Qt::PlainText);
  PlaceBox(box);
  box->exec();
  // An owner destroyed during exec() has already deleted its child box; the QPointer is then null
  // and this delete does nothing.
  delete box;
}

QString FormatMilliseconds(int64_t ms) {
  // One form for every time, the start too.
  if (ms <= 0) return QStringLiteral("00:00:00.000");
  // Each unit is what remains after the larger ones: 3725042 ms is 3725 s, so 1 h, 62 - 60 = 2 min
  // and 5 s, giving "01:02:05.042".
  int64_t s = ms / 1000, hours = s / 3600, minutes = s / 60 - hours * 60, seconds = s - hours * 3600 - minutes * 60;
  return QString::asprintf("%.2d:%.2d:%.2d.%.3d", int(hours), int(minutes), int(seconds), int(ms % 1000));
}

// The folder is removed first, so a dot in a folder name does not count. "a.tar.gz" gives "GZ"; a
// name without a dot gives an empty string.
QString GetUpperExt(const QString& path) {
  QString name = QFileInfo(path).fileName();
  int dot = name.lastIndexOf('.');
  return dot < 0 ? QString() : name.mid(dot + 1).toUpper();
}

// Cuts at the last dot: "a.tar.gz" gives "a.tar", and ".mp3" gives an empty string.
QString ExtractBaseName(const QString& path) {
  QString name = QFileInfo(path).fileName();
  int dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.left(dot);
}

// Expects the extension without its dot, as GetUpperExt returns it; case does not matter.
bool IsAudioExt(const QString& ext) {
  static const QStringList kAudio = {"MP3", "MP2", "AAC", "OGG", "FLAC", "WAV", "WMA", "AU", "M4A", "AC3", "AMR"};
  return kAudio.contains(ext.toUpper());
}

QString GetAppDataFolder() {
  QString folder = QString::fromUtf8(GetSpecialFolder(kFolderAppData).Utf8().c_str()) + "/Morvin/Tessaro/";
  QDir().mkpath(folder);
  return folder;
}

// The mask is computed from the current size and does not follow a resize, so call this again
// after one.
void SetRoundRegion(QWidget* form, int diameter) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, form->width() + 1, form->height() + 1), diameter / 2.0, diameter / 2.0);
  form->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void CenterRect(int mainLeft, int mainTop, int mainWidth, int mainHeight, int width, int height, int screenWidth,
                int screenHeight, int& left, int& top) {
  left = mainLeft + (mainWidth - width) / 2;
  top = mainTop + (mainHeight - height) / 2;
  if (left > screenWidth - width) left = screenWidth - width;
  if (top > screenHeight - height) top = screenHeight - height;
  // The top left corner is corrected last, so a dialog larger than the screen starts at 0 and
  // keeps its upper left part visible.
  if (left < 0) left = 0;
  if (top < 0) top = 0;
}

void CenterOnMainForm(QWidget* dialog, QWidget* mainForm) {
  if (!dialog || !mainForm) return;
  QPoint origin = mainForm->mapToGlobal(QPoint(0, 0));
  QScreen* screen = mainForm->screen() ? mainForm->screen() : QGuiApplication::primaryScreen();
  QRect s = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
  int left, top;
  // CenterRect assumes a screen starting at 0, so the screen's origin is subtracted here and added
  // back in move(). This keeps the dialog on the main form's monitor: on a screen starting at x =
  // 1920, a form at 2020 is passed as 100.
  CenterRect(origin.x() - s.x(), origin.y() - s.y(), mainForm->width(), mainForm->height(), dialog->width(),
             dialog->height(), s.width(), s.height(), left, top);
  dialog->move(left + s.x(), top + s.y());
}

bool ToAnsiPath(const QString& path, std::string& out) {
  std::u16string wide(reinterpret_cast<const char16_t*>(path.utf16()), size_t(path.size()));
  if (!os::WideToMultiByte(os::CP_ACP, wide.data(), wide.size(), out)) return false;
  std::u16string back;
  size_t consumed = 0;
  if (!os::MultiByteToWide(os::CP_ACP, out.data(), out.size(), back, &consumed)) return false;
  // Converting back exposes characters that the code page replaced with a substitute; any
  // difference means the narrow path would name another file.
  return back == wide && consumed == out.size();
}

bool RoundedNumber(const QString& text, int64_t& out) {
  bool ok = false;
  float value = text.trimmed().toFloat(&ok);
  // The size limit lies below 2^53, so the double arithmetic below is exact and the result fits
  // int64_t. On failure out is left untouched.
  if (!ok || !std::isfinite(value) || std::fabs(value) > 9.0e15f) return false;
  // nearbyint under round-to-nearest gives ties to even whatever the host's
  // rounding mode is; the host's floating-point state is left alone.
  double v = double(value);
  double r = std::floor(v);
  double diff = v - r;
  // 2.5 has the even floor 2 and stays 2; 3.5 has floor 3 and becomes 4. For negative odd floors
  // fmod gives -1, hence the test against 0: -2.5 has floor -3 and becomes -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
  out = int64_t(r);
  return true;
}

}  // namespace tessaro
