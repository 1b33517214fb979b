/*
 * Turns a start request into encoder settings, stored options and running outputs. ApplySettings
 * takes a row of numbers from PresetRow, sends it to the SDK and records the choices in the option
 * document. StartPublishing checks the user and requests the live id if live is ticked, then has
 * StartOutputs set the recording path and start publishing. The functions keep no state between
 * calls, and the publishing steps report failure as a text to show, an empty string meaning
 * success.
 */
#include "studio/console/session/start_flow.h"

#include <QFileInfo>
#include <json/value.h>

#include "studio/console/session/ondral_calls.h"
#include "studio/console/session/option_document.h"

namespace console {
namespace {

// Columns 0-6, 10-12 and 15, the same in every table.
constexpr int kShared[3][10] = {
    {2, 5, 2, 2, 2, 6, 1, 15, 15, 4},
    {1, 4, 2, 5, 2, 5, 1, 15, 15, 3},
    {1, 2, 2, 1, 2, 4, 1, 15, 15, 3},
};
constexpr int kAudioKbps[3] = {64, 48, 48};
// Bitrate, maximum bitrate, VBV per table; Entertainment's bitrate is above
// its maximum, and the encoder gets them as they stand.
constexpr int kEntertainmentRates[3][3] = {{800, 700, 700}, {600, 500, 500}, {400, 256, 256}};
constexpr int kOtherRates[3][3] = {{1000, 1100, 1100}, {800, 900, 900}, {600, 700, 700}};
constexpr int kRelaySizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 480}};

// Passing both ends of the buffer keeps the full length, even if the text contains a null
// character.
Json::Value Utf8(const QString& text) {
  QByteArray bytes = text.toUtf8();
  return Json::Value(bytes.constData(), bytes.constData() + bytes.size());
}

// Makes a title usable inside a file name: at most 32 UTF-16 units, or 31 when the cut would split
// a surrogate pair. A slash would otherwise be taken as a directory separator.
QString TitlePart(const QString& title) {
  QString cut = title.left(32);
  if (cut.size() == 32 && cut.back().isHighSurrogate()) cut.chop(1);
  for (QChar& c : cut) {
    if (c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7f) c = u'_';
  }
  return cut;
}

}  // namespace

// A level outside 0 to 2 falls back to row 0. Only education and landscape relay sizes depend on
// the level: education at level 1 on a 1920x1080 screen gives 960x540, while portrait relay is
// 480x640 at every level.
EncoderPresetRow PresetRow(int liveModel, int liveLevel, bool portrait, QSize firstScreen) {
  int r = (liveLevel >= 0 && liveLevel <= 2) ? liveLevel : 0;
  EncoderPresetRow row{};
  for (int i = 0; i < 7; ++i) row[i] = kShared[r][i];
  row[10] = kShared[r][7];
  row[11] = kShared[r][8];
  row[12] = kShared[r][9];
  row[15] = kAudioKbps[r];
  const int(*rates)[3] = liveModel == kEntertainment ? kEntertainmentRates : kOtherRates;
  row[7] = rates[r][0];
  row[8] = rates[r][1];
  row[9] = rates[r][2];
  if (liveModel == kEducation) {
    int divisor = r == 0 ? 1 : 2;
    row[13] = firstScreen.width() / divisor;
    row[14] = firstScreen.height() / divisor;
  } else if (liveModel == kRelay) {
    row[13] = portrait ? 480 : kRelaySizes[r][0];
    row[14] = portrait ? 640 : kRelaySizes[r][1];
  } else {
    row[13] = 480;
    row[14] = 360;
  }
  return row;
}

// The plain name is tried first, then the same name with -1, -2 and so on until no such file
// exists, so two recordings begun in the same second get different paths.
QString RecordFilePath(const QString& videoDir, const QString& title, const QDateTime& now) {
  QString base = videoDir;
  if (!base.endsWith(u'/')) base += u'/';
  if (!title.isEmpty()) base += u'[' + TitlePart(title) + u']';
  base += now.toString(QStringLiteral("yyyyMMdd-hhmmss"));
  QString path = base + QStringLiteral(".flv");
  for (int n = 1; QFileInfo::exists(path); ++n)
    path = base + u'-' + QString::number(n) + QStringLiteral(".flv");
  return path;
}

EncoderPresetRow ApplySettings(const StartRequest& request, bool saveOnly, OndralCalls& sdk,
                               OptionDocument& options, const QString& optionPath) {
  int r = (request.liveLevel >= 0 && request.liveLevel <= 2) ? request.liveLevel : 0;
  int model = request.liveModel;
  // Any other model is stored and applied as entertainment, so the saved value is one of the three
  // known models.
  if (model != kEducation && model != kRelay) model = kEntertainment;
  EncoderPresetRow row = PresetRow(model, r, request.portrait, request.firstScreen);

  options.SetVideo("liveModel", model);
  // The camera options are written for education only; other models leave the stored ones
  // untouched.
  if (model == kEducation) {
    options.SetVideo("CameraCheckBox", request.cameraWindows);
    options.SetVideo("CameraIndex", request.cameraIndex);
    options.SetVideo("CameraSize", request.cameraSize);
    options.SetVideo("CameraWith", request.cameraWidth);
    options.SetVideo("CameraHeight", request.cameraHeight);
  }

  int e = sdk.VidParam_GetSelectedEncoder();
  if (!saveOnly) {
    // An encoder kind outside 0..2 has no columns; the SDK refuses it anyway.
    int ke = (e >= 0 && e <= 2) ? e : 0;
    // Each encoder kind has its own pair of columns: kind 1 reads columns 2 and 3, kind 2 reads 4
    // and 5, which at level 0 are 2 and 6.
    sdk.VidParam_SetProfile(e, row[2 * ke]);
    sdk.VidParam_SetPreset(e, row[2 * ke + 1]);
    sdk.VidParam_SetBitrate(row[6], row[7], row[8], row[9]);
    sdk.VidParam_SetFrameParams(row[11], row[11], row[12], 0);
    sdk.VidParam_SetSize(row[13], row[14]);
    sdk.VidParam_SetFps(float(row[10]));
    sdk.AudParam_SetEncAudioParam(2, 22050, 0, 0, row[15]);
  }
  options.SetVideo("LiveLevel", r);
  sdk.VidParam_SelectEncoder(e);

  options.SetVideo("Mouse", request.mouse);
  sdk.RLGrap_EnableCursorCapture(request.mouse ? 1 : 0);
  options.SetVideoSave("viddir", Utf8(request.videoDir));
  options.SetVideoSave("picdir", Utf8(request.pictureDir));
  options.SetVideoSave("BUpdate", request.update);
  // A start does not wait for the disk: the file follows on the writer thread.
  if (saveOnly) options.Save(optionPath);
  else options.SaveInBackground(optionPath);
  return row;
}

QString CheckLiveStart(const StartRequest& request) {
  if (request.uid.isEmpty()) return QStringLiteral("还没有登录！");
  bool ok = false;
  if (request.anchor.toInt(&ok, 10) != 1 || !ok) return QStringLiteral("您不是主播，不能直播！");
  return {};
}

// Since an empty string means success, a refusal for which the SDK gives no text gets the general
// failure message instead.
QString RequestLiveId(const StartRequest& request, OndralCalls& sdk) {
  if (sdk.RecLive_SetSavePath(request.uid, request.title, QString(), 3)) return {};
  QString error = sdk.RecLive_GetCloudLastError();
  return error.isEmpty() ? LiveRequestFailedText() : error;
}

QString LiveRequestFailedText() { return QStringLiteral("请求直播失败！ 请检查网络是否畅通！"); }

// The mask is 8 for live, 1 for recording and 9 for both. The recording path is set before
// publishing starts, and a refused path ends the start there.
QString StartOutputs(const StartRequest& request, OndralCalls& sdk) {
  int mask = request.liveChecked ? 8 : 0;
  if (request.recordChecked) {
    QString path = RecordFilePath(request.videoDir, request.title, request.now);
    if (!sdk.RecLive_SetSavePath(path, QString(), QString(), 0))
      return QStringLiteral("设置文件存储路径出错！");
    mask |= 1;
  }
  if (!sdk.RecLive_StartPublish(mask, 0)) return QStringLiteral("开始直播或保存失败!");
  return {};
}

QString StartPublishing(const StartRequest& request, OndralCalls& sdk) {
  if (request.liveChecked) {
    QString error = CheckLiveStart(request);
    if (error.isEmpty()) error = RequestLiveId(request, sdk);
    if (!error.isEmpty()) return error;
  }
  return StartOutputs(request, sdk);
}

}  // namespace console
