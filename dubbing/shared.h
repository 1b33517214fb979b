// Texts from the language file, picture folders and the small routines the
// dubbing tool's forms share.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

class QPixmap;
class QWidget;

namespace tessaro {

// Folder of the host program with a trailing '/'.
QString HostFolder();
QString LangFilePath();
QString VideoImagePath();   // host folder + "Images/Video/"
QString CommonImagePath();  // host folder + "Images/Common/"
// A picture file of at most 16 MiB read through the bounded reader: what is
// not a regular file (a FIFO, a device) gives a null picture at once.
QPixmap ReadPicture(const QString& path);

extern QString AutoText;       // "Auto"
extern QString AutoTextUpper;  // "AUTO"

// [section] key of the language file; "1.1" when the file, section or key is missing.
QString ReadLangText(const char* section, const char* key);
// Message box owned by the window with [section] key; the application title as caption.
enum class MsgIcon { Information, Warning, Error };
void ShowLangMessage(QWidget* window, const char* key, const char* section, MsgIcon icon);
QString AppTitle();
void SetAppTitle(const QString& title);

QString FormatMilliseconds(int64_t ms);
QString GetUpperExt(const QString& path);
QString ExtractBaseName(const QString& path);
bool IsAudioExt(const QString& ext);
// The user's application-data folder + "Morvin/Tessaro/", created when missing.
QString GetAppDataFolder();

// Cuts the window to a rounded rectangle (0,0)-(width+1,height+1).
void SetRoundRegion(QWidget* form, int diameter);
// Centres the dialog over the main form, then keeps it on the screen.
void CenterOnMainForm(QWidget* dialog, QWidget* mainForm);
// The placement rule of CenterOnMainForm on plain numbers (screen rectangle origin 0).
void CenterRect(int mainLeft, int mainTop, int mainWidth, int mainHeight, int width, int height, int screenWidth,
                int screenHeight, int& left, int& top);

// Narrow path in the ANSI code page; false when a character cannot be held.
bool ToAnsiPath(const QString& path, std::string& out);

// Single-precision reading rounded to the nearest integer, ties to even; false
// when the text is not a number.
bool RoundedNumber(const QString& text, int64_t& out);

}  // namespace tessaro
