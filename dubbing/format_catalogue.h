// The format catalogue, the format files' value lists, the recent list and
// the default format of a source: plain logic the chooser and the output
// page call.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "platform/dorvik/dorvik.h"

namespace tessaro {

struct TFormatListInfo {
  int32_t id = -1;  // position of its tile among the tiles of its list
  QString name;
  QString icon;  // full path
  QString file;  // full path of the format file
};

struct TFormatTypeInfo {
  int32_t index = -1;
  QString section;
  TFormatListInfo format;
};

struct TSelectFormatParam {
  TFormatTypeInfo format;
  QString extension;  // upper case
  QString typeId;     // "$" + hexadecimal digits
  int32_t videoOff = 0;
  QString videoCodec, pictureSize, videoBitrate, frameRate, aspectRatio;
  int32_t autoPad = 0;
  // The user picked the picture size; a size from the format file only
  // bounds the picture, which keeps the source's aspect.
  bool sizeChosen = false;
  int32_t audioOff = 0;
  QString audioCodec, sampleRate, audioBitrate, channels;
  int32_t channelCollect = 0;
  int32_t volume = 10;  // 2..50, 10 is 100 %
  int32_t rmvbCompressIndex = 0;
  QString rmvbCompress;
  int32_t rmvbQualityIndex = 0;
  QString rmvbQuality;
  int32_t rmvbWidth = 0, rmvbHeight = 0;
};

QString CataloguePath();  // host folder + "pf/FormatConfig.ini"
QString RecentPath();     // per-user folder + "Config_Recent.cfg"

QStringList ParseValueList(const QString& text);

// What FillParamCombo does to a list, without the list.
struct ParamFill {
  bool touched = false;  // false: the key was missing, the list stays as it is
  QStringList items;
  int selected = -1;
  bool found = false;
};
ParamFill FillParam(const QString& raw);

struct FormatType {
  QString section;
  QString name;
};
// The types of the catalogue in button order; empty without a catalogue.
std::vector<FormatType> LoadFormatTypes(const QString& cataloguePath);
// The tiles of one type (RMVB left out; lines without two semicolons skipped).
// cell receives each tile's grid cell.
bool LoadTypeItems(const QString& cataloguePath, const QString& section, const QString& hostFolder,
                   std::vector<TFormatListInfo>& tiles, std::vector<int>* cells = nullptr);
bool LoadRecentItems(const QString& recentPath, std::vector<TFormatListInfo>& tiles, std::vector<int>* cells = nullptr);

QString DefaultFormatKey(const QString& extension, const QString& videoCodec);
// typeCaptions: captions of the chooser's buttons in order.
bool FindDefaultFormat(const QString& cataloguePath, const QString& hostFolder, const QStringList& typeCaptions,
                       const QString& extension, const QString& videoCodec, TSelectFormatParam& param);

// Puts the format first in the recent list (at most 9) in one atomic write.
bool AddRecentFormat(const QString& recentPath, const TFormatListInfo& format);

// Quality <-> bitrate list positions.
int QualityToRateIndex(int quality, const QStringList& entries);
int RateToQualityIndex(const QStringList& entries, int selected);

// A format file's extension that can name an output file: 1-8 ASCII letters or digits.
bool ValidExtName(const QString& ext);

struct ConvertParams {
  int32_t formatId = 0;
  AVVideoExAttr videoEx{};
  AVVideoInfo video{};
  int32_t dropAudio = 0;
  int32_t volume = 100;
  AVAudioInfo audio{};
};
bool BuildConvertParams(const TSelectFormatParam& param, ConvertParams& out);
// Channel mode for the engine from the channel-collect index.
int32_t GetChannelMode(int32_t channelCollect);

}  // namespace tessaro
