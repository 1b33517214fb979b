/*
 * Turns the text of the catalogue, the recent list and the format files into structures for the
 * chooser and the output page, and turns the chosen settings into engine parameters. An item in
 * either ini list is stored as name;file;icon, so the loaders, FindDefaultOnce and AddRecentFormat
 * must agree on that field order. Catalogue items get the host folder put in front of their paths,
 * while recent items carry their paths as stored. The functions that read a list open its ini file
 * anew on each call, so a saved change is seen by the next one.
 */
#include "dubbing/format_catalogue.h"

#include <QFileInfo>
#include <cstring>
#include <initializer_list>

#include "dubbing/shared.h"
#include "platform/inifile/inifile.h"

namespace tessaro {

namespace {
std::string S(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QString CataloguePath() { return HostFolder() + "pf/FormatConfig.ini"; }
QString RecentPath() { return GetAppDataFolder() + "Config_Recent.cfg"; }

// The text up to the first comma is dropped, then empty and "0" entries are left out:
// {3,"128","64"} gives 128 and 64. A text without a comma is kept whole as the single value.
QStringList ParseValueList(const QString& text) {
  QString t = text.trimmed();
  t.remove('{').remove('}').remove('"').remove(' ');
  int comma = t.indexOf(',');
  if (comma >= 0) t = t.mid(comma + 1);
  QStringList out;
  for (const QString& f : t.split(',')) {
    if (!f.isEmpty() && f != "0") out << f;
  }
  return out;
}

ParamFill FillParam(const QString& raw) {
  ParamFill fill;
  // This value stands for a missing key. Returning with touched still false lets the caller keep
  // the list it already has.
  if (raw == "1.1.1") return fill;
  fill.touched = true;
  QStringList values = ParseValueList(raw);
  if (values.size() == 1) {
    fill.items = values;
    fill.selected = 0;
    fill.found = true;
    return fill;
  }
  // With several values the first is the default and is not itself an item: 128, 64, 128 gives the
  // items 64 and 128 with index 1 selected. If an item occurs twice, the later match wins because
  // the loop runs on.
  if (values.size() > 1) {
    QString def = values.takeFirst();
    fill.items = values;
    for (int i = 0; i < values.size(); ++i)
      if (values[i].compare(def, Qt::CaseInsensitive) == 0) fill.selected = i;
    fill.found = fill.selected >= 0;
  }
  // A default that is not among the items falls back to the first one, and found stays false so
  // the caller can tell this from a real match. An empty list selects nothing (-1).
  if (fill.selected < 0) {
    fill.selected = fill.items.isEmpty() ? -1 : 0;
    fill.found = false;
  }
  return fill;
}

std::vector<FormatType> LoadFormatTypes(const QString& cataloguePath) {
  std::vector<FormatType> types;
  ini::IniFile file(S(cataloguePath));
  // Count only serves as a gate here. The loop below runs until the first missing item or unnamed
  // section, so a gap in the numbering ends the list.
  if (!file.Exists() || file.ReadInteger("Type", "Count", 0) == 0) return types;
  for (int i = 0;; ++i) {
    std::string section = file.ReadString("Type", "Item" + std::to_string(i), "");
    if (section.empty()) break;
    std::string name = file.ReadString(section, "Name", "");
    if (name.empty()) break;
    types.push_back({Q(section), Q(name)});
  }
  return types;
}

bool LoadTypeItems(const QString& cataloguePath, const QString& section, const QString& hostFolder,
                   std::vector<TFormatListInfo>& tiles, std::vector<int>* cells) {
  tiles.clear();
  if (cells) cells->clear();
  ini::IniFile file(S(cataloguePath));
  if (!file.Exists()) return false;
  int count = file.ReadInteger(S(section), "Count", 0);
  int skipped = 0;
  // Items are numbered from 1 in the catalogue, and the upper bound keeps a wildly large Count
  // from stalling the loop.
  for (int i = 0; i < count && i < 10000; ++i) {
    QStringList f = Q(file.ReadString(S(section), "Item" + std::to_string(i + 1), "")).split(';');
    if (f.size() < 3) continue;  // its cell stays empty
    // RMVB items close up the grid, whereas malformed lines leave a hole. With MP4, a malformed
    // line, RMVB and AVI, the cells are 0 for MP4 and 3 - 1 = 2 for AVI, while the tile ids are 0
    // and 1.
    if (f[0].toUpper() == "RMVB") {
      ++skipped;
      continue;
    }
    tiles.push_back({int32_t(tiles.size()), f[0], hostFolder + f[2], hostFolder + f[1]});
    if (cells) cells->push_back(i - skipped);
  }
  return true;
}

bool LoadRecentItems(const QString& recentPath, std::vector<TFormatListInfo>& tiles, std::vector<int>* cells) {
  tiles.clear();
  if (cells) cells->clear();
  ini::IniFile file(S(recentPath));
  if (!file.Exists()) return false;
  // Slots count from 0 here, unlike the catalogue's items. An unusable slot keeps its cell empty,
  // since the slot number itself is the cell.
  for (int slot = 0; slot < 9; ++slot) {
    QStringList f = Q(file.ReadString("Recent", "Item" + std::to_string(slot), "")).split(';');
    if (f.size() < 3) continue;
    tiles.push_back({int32_t(tiles.size()), f[0], f[2], f[1]});
    if (cells) cells->push_back(slot);
  }
  return true;
}

// Only two containers are told apart by codec: avi with xvid gives "avi-xvid", and mpg with
// mpeg2video gives "mpeg2video" without the extension. Other sources use the bare lower-case
// extension.
QString DefaultFormatKey(const QString& extension, const QString& videoCodec) {
  QString ext = extension.toLower(), codec = videoCodec.toLower();
  if (ext == "avi" && (codec == "divx" || codec == "xvid")) return ext + "-" + codec;
  if (ext == "mpg" && (codec == "mpeg1video" || codec == "mpeg2video")) return codec;
  return ext;
}

namespace {
// Looks up a "section;number" entry and writes to param only once the section's Name matches a
// button caption, so a failed lookup leaves param as it was.
bool FindDefaultOnce(const ini::IniFile& file, const QString& hostFolder, const QStringList& captions,
                     const QString& key, TSelectFormatParam& param) {
  QString value = Q(file.ReadString("Default", S(key), ""));
  if (value.isEmpty()) return false;
  QStringList f = value.split(';');
  QString section = f.value(0);
  bool ok = false;
  int number = f.value(1).trimmed().toInt(&ok);
  // A missing or unreadable number means the section's first item.
  if (!ok) number = 1;
  QString name = Q(file.ReadString(S(section), "Name", ""));
  int index = -1;
  for (int i = 0; i < captions.size(); ++i)
    if (!name.isEmpty() && captions[i].compare(name, Qt::CaseInsensitive) == 0) {
      index = i;
      break;
    }
  if (index < 0) return false;
  param.format.index = index;
  param.format.section = section;
  // Item numbers start at 1 and ids at 0, so Item3 becomes id 2.
  param.format.format.id = number - 1;
  QStringList item = Q(file.ReadString(S(section), "Item" + std::to_string(number), "")).split(';');
  param.format.format.name = item.value(0);
  param.format.format.icon = hostFolder + item.value(2);
  param.format.format.file = hostFolder + item.value(1);
  return true;
}
}  // namespace

// On false, param may still have been filled by the avi fallback, so the result says whether the
// source had its own entry and not whether param is usable.
bool FindDefaultFormat(const QString& cataloguePath, const QString& hostFolder, const QStringList& typeCaptions,
                       const QString& extension, const QString& videoCodec, TSelectFormatParam& param) {
  ini::IniFile file(S(cataloguePath));
  if (FindDefaultOnce(file, hostFolder, typeCaptions, DefaultFormatKey(extension, videoCodec), param)) return true;
  // One fallback to the avi entry; its result does not count as found.
  FindDefaultOnce(file, hostFolder, typeCaptions, "avi", param);
  return false;
}

bool AddRecentFormat(const QString& recentPath, const TFormatListInfo& format) {
  QString entry = format.name + ";" + format.file + ";" + format.icon;
  ini::IniFile file(S(recentPath));
  QStringList items;
  int found = -1;
  for (int i = 0; i < 9; ++i) {
    QString v = Q(file.ReadString("Recent", "Item" + std::to_string(i), "")).trimmed();
    if (v.isEmpty()) continue;
    // The position is taken before the append and counts only non-blank items, so it stays right
    // when slots in between are empty.
    if (found < 0 && v.compare(entry, Qt::CaseInsensitive) == 0) found = int(items.size());
    items << v;
  }
  // A new entry pushes out the oldest when nine are held. A known one moves to the front, so the
  // list never holds it twice.
  if (found < 0) {
    if (items.size() == 9) items.removeLast();
    items.prepend(entry);
  } else if (found > 0) {
    items.move(found, 0);
  }
  // Erasing first removes leftover slots, because blank slots were dropped above and the new list
  // can be shorter than the old numbering.
  file.EraseSection("Recent");
  for (int i = 0; i < items.size(); ++i) file.WriteString("Recent", "Item" + std::to_string(i), S(items[i]));
  return file.Save();
}

// Quality 0 maps to the last rate, 1 to the middle and other values to the first. Auto is not
// counted, and the positions hold for a list where it follows the rates: four rates plus Auto give
// 3, 2 and 0. A list with nothing but Auto gives 0, an empty one -1.
int QualityToRateIndex(int quality, const QStringList& entries) {
  int n = int(entries.size());
  if (n == 0) return -1;
  if (entries.contains(AutoText.isEmpty() ? QStringLiteral("Auto") : AutoText)) --n;
  if (n == 0) return 0;
  int index = quality == 0 ? n - 1 : quality == 1 ? n / 2 : 0;
  return std::min(index, n - 1);
}

// The way back from QualityToRateIndex: of four rates, index 3 gives quality 0, index 0 gives 2
// and those between give 1. Auto and a list with a single selected rate give 0; no selection (-1)
// among rates gives 1.
int RateToQualityIndex(const QStringList& entries, int selected) {
  if (entries.isEmpty()) return 0;
  QString autoText = AutoText.isEmpty() ? QStringLiteral("Auto") : AutoText;
  int n = int(entries.size());
  if (entries.contains(autoText)) {
    if (selected >= 0 && selected < entries.size() && entries[selected] == autoText) return 0;
    --n;
  }
  if (n > 0 && selected != n - 1) return selected != 0 ? 1 : 2;
  return 0;
}

bool ValidExtName(const QString& ext) {
  if (ext.isEmpty() || ext.size() > 8) return false;
  for (QChar c : ext)
    if (!(c.isDigit() || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

namespace {
bool IsAuto(const QString& text) { return text.trimmed().toUpper() == (AutoTextUpper.isEmpty() ? "AUTO" : AutoTextUpper); }

bool SetCodec(char (&field)[64], const QString& text) {
  std::string ansi;
  // The length must stay below the field size, so at most 63 bytes fit and the cleared field
  // always ends in a zero byte.
  if (!ToAnsiPath(text, ansi) || ansi.size() >= sizeof(field)) return false;
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, ansi.data(), ansi.size());
  return true;
}

// The conversion engine's name of a codec in the format list, which spells
// a few of them its own way.
struct CodecAlias {
  const char* listed;
  const char* engine;
};
QString EngineCodecName(const QString& listed, std::initializer_list<CodecAlias> aliases) {
  const QString codec = listed.trimmed().toLower();
  for (const CodecAlias& alias : aliases) {
    if (codec == alias.listed) return alias.engine;
  }
  return codec;
}

// The range is checked in 64 bits before narrowing, and out is left alone on failure.
bool Int32Number(const QString& text, int64_t low, int64_t high, int32_t& out) {
  int64_t v;
  if (!RoundedNumber(text, v) || v < low || v > high) return false;
  out = int32_t(v);
  return true;
}
}  // namespace

bool BuildConvertParams(const TSelectFormatParam& p, ConvertParams& out) {
  // Start from the defaults, so settings on Auto keep their initial values. After a false return
  // out may be half filled and must not be used.
  out = ConvertParams{};
  if (p.audioOff != 0) {
    out.dropAudio = 1;
  } else {
    const QString codec = EngineCodecName(
        p.audioCodec, {{"mpeg4aac_qt", "mpeg4aac"}, {"wma7x", "wmav1"}, {"wma8x", "wmav2"}, {"wma9x", "wmav3"}});
    if (!SetCodec(out.audio.codec, codec)) return false;
    QString ch = p.channels.trimmed();
    if (ch.isEmpty() || !ch[0].isDigit()) return false;
    // Only the leading digit counts, so a text such as "2 ch" gives 2.
    out.audio.channels = ch[0].digitValue();
    if (!IsAuto(p.audioBitrate)) {
      int32_t kbps;
      // The upper limit keeps the multiplication below in range: 2000000 * 1000 is 2000000000,
      // just under the 32-bit maximum.
      if (!Int32Number(p.audioBitrate, 1, 2000000, kbps)) return false;
      out.audio.bitrate = kbps * 1000;
    }
    if (!IsAuto(p.sampleRate) && !Int32Number(p.sampleRate, 1, 1000000, out.audio.sampleRate)) return false;
    out.dropAudio = 0;
    // The setting's 10 for normal volume becomes 100.
    out.volume = p.volume * 10;
  }
  if (p.videoOff != 0) {
    out.videoEx.dropVideo = 1;
  } else {
    const QString codec = EngineCodecName(
        p.videoCodec, {{"mpeg4_qt", "mpeg4"}, {"wmv1x", "wmv1"}, {"wmv2x", "wmv2"}, {"wmv3x", "wmv3"}});
    if (!SetCodec(out.video.codec, codec)) return false;
    if (!IsAuto(p.videoBitrate) && !Int32Number(p.videoBitrate, 1, INT32_MAX, out.video.bitrate)) return false;
    if (!IsAuto(p.frameRate)) {
      int32_t fps;
      if (!Int32Number(p.frameRate, 1, 1000, fps)) return false;
      out.video.frameRate = fps;
    }
    if (!IsAuto(p.aspectRatio)) {
      QString a = p.aspectRatio.trimmed();
      // A ratio other than these two is not an error; it is passed as 0.0.
      out.video.aspectRatio = a == "16:9" ? 16.0 / 9.0 : a == "4:3" ? 4.0 / 3.0 : 0.0;
    }
    if (!IsAuto(p.pictureSize)) {
      // Upper-casing lets one search find either "x" or "X": 720x480 splits at position 3 into 720
      // and 480. Both parts must be positive.
      QString s = p.pictureSize.trimmed().toUpper();
      int x = s.indexOf('X');
      if (x < 0) return false;
      bool okW = false, okH = false;
      int w = s.left(x).toInt(&okW), h = s.mid(x + 1).toInt(&okH);
      if (!okW || !okH || w <= 0 || h <= 0) return false;
      out.video.width = w;
      out.video.height = h;
    }
  }
  QString type = p.typeId.trimmed();
  bool ok = false;
  // "$1F" is read as hexadecimal 31, and a text without the dollar sign as decimal. A lone "$" is
  // refused.
  qlonglong id = type.startsWith('$') ? type.mid(1).toLongLong(&ok, 16) : type.toLongLong(&ok, 10);
  if (!ok || type.size() <= (type.startsWith('$') ? 1 : 0) || id < 0 || id > INT32_MAX) return false;
  out.formatId = int32_t(id);
  return true;
}

// Index 0 and values outside 1 and 2 all give mode 2.
int32_t GetChannelMode(int32_t channelCollect) {
  return channelCollect == 1 ? 0 : channelCollect == 2 ? 1 : 2;
}

}  // namespace tessaro
