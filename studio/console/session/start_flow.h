// Encoder presets and the start of a live or a recording: which row the
// mode and quality pick, what goes to the SDK, what is written to
// Option.json, and the file name of a recording.
#pragma once

#include <array>

#include <QDateTime>
#include <QSize>
#include <QString>

namespace console {

class OndralCalls;
class OptionDocument;

enum LiveModel : int { kEntertainment = 0, kEducation = 1, kRelay = 2 };

// Sixteen ints: x264, legacy CUDA and NVENC profile/preset pairs, rate
// control, bitrate, maximum bitrate, VBV size, fps, GOP, reference frames,
// width, height, audio bitrate.
using EncoderPresetRow = std::array<int, 16>;

// The row for a mode and a quality (0 high, 1 standard, 2 normal; others
// read as 0). Education sizes come from the first monitor.
EncoderPresetRow PresetRow(int liveModel, int liveLevel, bool portrait, QSize firstScreen);

// Video folder, "/", "[" + title + "]" when there is a title, the local time
// "yyyyMMdd-hhmmss" and ".flv". The title is cut to 32 UTF-16 units without
// splitting a surrogate pair, and '/' and control characters become '_'.
// An existing file is never reused: "-1", "-2", ... go before ".flv".
QString RecordFilePath(const QString& videoDir, const QString& title, const QDateTime& now);

// Everything the start reads from the window and its dialogs.
struct StartRequest {
  int liveModel = kEntertainment;  // the checked mode radio button
  int liveLevel = 0;               // the checked quality radio button
  bool portrait = false;
  QSize firstScreen;
  // The floating camera window, written in Education mode only.
  bool cameraWindows = false;
  int cameraIndex = 0;
  int cameraSize = 0;
  int cameraWidth = 0;
  int cameraHeight = 0;
  bool mouse = true;
  QString videoDir;
  QString pictureDir;
  bool update = true;
  bool liveChecked = false;
  bool recordChecked = false;
  QString uid;     // the account's "uid"; empty when nobody is signed in
  QString anchor;  // the account's "anchor" in decimal
  QString title;
  QDateTime now;
};

// Sets the encoder (unless saveOnly), re-selects the encoder, stores the
// settings in the document and writes it to optionPath. A failed write is
// logged; the start goes on. Returns the chosen row.
EncoderPresetRow ApplySettings(const StartRequest& request, bool saveOnly, OndralCalls& sdk,
                               OptionDocument& options, const QString& optionPath);

// Sets the outputs and starts publishing. Empty on success, else the text
// for the user. Waits for the live id request: the window runs the steps
// below apart, that one off its thread.
QString StartPublishing(const StartRequest& request, OndralCalls& sdk);

// A live needs a signed-in anchor: empty when it may go on, else the text.
QString CheckLiveStart(const StartRequest& request);
// Asks the SDK for the live id and RTMP URL of output 3; blocks for the
// service's answer. Empty on success, else the service's message or
// LiveRequestFailedText.
QString RequestLiveId(const StartRequest& request, OndralCalls& sdk);
QString LiveRequestFailedText();
// The recording's path (record ticked) and the start of the outputs: the
// live's too when live is ticked, its live id already obtained.
QString StartOutputs(const StartRequest& request, OndralCalls& sdk);

}  // namespace console
