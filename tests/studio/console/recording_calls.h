// The SDK calls of the console's start, recorded as lines, with results set
// per test.
#pragma once

#include <mutex>

#include <QString>
#include <QStringList>

#include "studio/console/session/ondral_calls.h"

namespace console {

// Takes the place of the SDK in tests and keeps a transcript of what the console asked of it. An
// override that configures, starts or stops something turns its name, without the prefix, and its
// arguments into one line, and Log appends it and hands back the chosen result. A test sets the
// public result fields, runs the code, then compares Calls() with the expected lines, so the
// wording and the order both count. Queries such as the status code, the cameras and the volume
// leave no line. The mutex guards the list alone, not the public fields.
class RecordingCalls : public OndralCalls {
 public:
  int VidParam_GetSelectedEncoder() override { return Log("GetSelectedEncoder", encoder); }
  int VidParam_SelectEncoder(int kind) override { return Log(QString("SelectEncoder %1").arg(kind), 1); }
  int VidParam_SetProfile(int kind, int profile) override {
    return Log(QString("SetProfile %1 %2").arg(kind).arg(profile), 1);
  }
  int VidParam_SetPreset(int kind, int preset) override {
    return Log(QString("SetPreset %1 %2").arg(kind).arg(preset), 1);
  }
  int VidParam_SetBitrate(int rc, int kbps, int maxKbps, int vbv) override {
    return Log(QString("SetBitrate %1 %2 %3 %4").arg(rc).arg(kbps).arg(maxKbps).arg(vbv), 1);
  }
  int VidParam_SetFrameParams(int gopMax, int gopMin, int refs, int b) override {
    return Log(QString("SetFrameParams %1 %2 %3 %4").arg(gopMax).arg(gopMin).arg(refs).arg(b), 1);
  }
  int VidParam_SetSize(int w, int h) override { return Log(QString("SetSize %1 %2").arg(w).arg(h), 1); }
  // The float prints in its shortest form: 15.0f is logged as "SetFps 15", without decimals.
  int VidParam_SetFps(float fps) override { return Log(QString("SetFps %1").arg(fps), 1); }
  int AudParam_SetEncAudioParam(int ch, int rate, int fmt, int codec, int kbps) override {
    return Log(QString("SetEncAudioParam %1 %2 %3 %4 %5").arg(ch).arg(rate).arg(fmt).arg(codec).arg(kbps), 1);
  }
  void RLGrap_EnableCursorCapture(int on) override { Log(QString("EnableCursorCapture %1").arg(on), 0); }
  QString Ondral_DefaultDir(int kind) override {
    Log(QString("DefaultDir %1").arg(kind), 0);
    return "/data/";
  }
  // A null text is logged as the word null and an empty one as nothing between the bars, so tests
  // can tell them apart. Index 3 answers with liveResult, every other index with fileResult, which
  // lets a test fail one target and not the other.
  int RecLive_SetSavePath(const QString& target, const QString& text2, const QString& text3,
                          int index) override {
    return Log(QString("SetSavePath %1|%2|%3|%4")
                   .arg(target, text2.isNull() ? "null" : text2, text3.isNull() ? "null" : text3)
                   .arg(index),
               index == 3 ? liveResult : fileResult);
  }
  QString RecLive_GetCloudLastError() override {
    Log("GetCloudLastError", 0);
    return cloudError;
  }
  // Leaves status as it is: a test that needs a running publish sets status itself.
  int RecLive_StartPublish(int mask, int delay) override {
    return Log(QString("StartPublish %1 %2").arg(mask).arg(delay), startResult);
  }

  int RecLive_StatusCode() override { return status; }
  // The status drops to 0 at once, so code polling RecLive_StatusCode after a stop sees the end on
  // its first look.
  int RecLive_StopPublish() override {
    status = 0;
    return Log("StopPublish", 1);
  }
  const RecLiveStatus* RecLive_GetStatus() override { return nullptr; }
  QString RecLive_GetSavePath(int index) override {
    Log(QString("GetSavePath %1").arg(index), 0);
    return {};
  }
  // The callback and its pointer are dropped, so no status change is ever reported from here.
  int Ondral_Init(RecLiveStatusCb, void*) override { return Log("Init", 1); }
  int Ondral_Uninit() override { return Log("Uninit", 1); }

  // Sources and sound devices: logged, taken.
  int RLGrap_SetSource_Desktop(const QRect& r) override {
    return Log(QString("SetSource_Desktop %1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()), 1);
  }
  int RLGrap_SetSource_Camera(const QString& id, int w, int h) override {
    return Log(QString("SetSource_Camera %1 %2 %3").arg(id).arg(w).arg(h), 1);
  }
  // The pixels are neither read nor logged, only their size and stride.
  int RLGrap_SetSource_Image(int w, int h, const void*, int stride) override {
    return Log(QString("SetSource_Image %1 %2 %3").arg(w).arg(h).arg(stride), 1);
  }
  int RLGrap_SwitchToSource(int source) override { return Log(QString("SwitchToSource %1").arg(source), 1); }
  int RLGrap_CloseSource(int source) override { return Log(QString("CloseSource %1").arg(source), 1); }
  void RLGrap_SetPreviewCbInfo(int w, int h, RLGrapPreviewCb, void*) override {
    Log(QString("SetPreviewCbInfo %1 %2").arg(w).arg(h), 0);
  }
  int RLCam_CameraCount() override { return int(cameras.size()); }
  // An index outside the list gives just " name" here and a null identity below, as
  // QStringList::value does not fail.
  QString RLCam_GetFriendlyName(int i) override { return cameras.value(i) + " name"; }
  QString RLCam_GetIdentity(int i) override { return cameras.value(i); }
  int AudParam_GetDevCount(int) override { return 1; }
  QString AudParam_GetDevName(int kind, int) override { return QString("device %1").arg(kind); }
  QString AudParam_GetDevId(int kind, int) override { return QString("dev%1").arg(kind); }
  // Matches AudParam_GetDevId, so the current device is the listed one, even after
  // AudParam_SetCurrent.
  QString AudParam_GetCurrent(int kind) override { return QString("dev%1").arg(kind); }
  int AudParam_SetCurrent(int kind, const QString& id) override {
    return Log(QString("SetCurrent %1 %2").arg(kind).arg(id), 1);
  }
  // Kind 1 uses slot 1 and any other kind slot 0.
  int AudParam_IsEnabled(int kind) override { return audioOn[kind == 1]; }
  int AudParam_Enable(int kind, int on) override {
    const int taken = Log(QString("Enable %1 %2").arg(kind).arg(on), enableResult);
    // With enableResult 0 the request is still logged but the switch keeps its old state, like a
    // device that refuses.
    if (taken) audioOn[kind == 1] = on;
    return taken;
  }
  float AudParam_GetVolume(int) override { return 1.0f; }
  int AudParam_SetVolume(int kind, float volume) override {
    return Log(QString("SetVolume %1 %2").arg(kind).arg(volume), 1);
  }

  // The live-id request logs from the start queue's worker thread.
  int Log(const QString& line, int result) {
    // The result was read by the caller before this lock, so set the result fields before a worker
    // can call.
    std::lock_guard<std::mutex> lock(m_callsMutex);
    m_calls << line;
    return result;
  }
  QStringList Calls() const {
    // The copy is made under the lock, so the caller can compare it while a worker still appends.
    std::lock_guard<std::mutex> lock(m_callsMutex);
    return m_calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    m_calls.clear();
  }
  int encoder = 0;
  int liveResult = 1;
  int fileResult = 1;
  int startResult = 1;
  QString cloudError;
  int status = 0;  // what RecLive_GetStatus reports
  QStringList cameras;  // identities
  int audioOn[2] = {1, 1};  // microphone, speakers
  int enableResult = 1;

 private:
  mutable std::mutex m_callsMutex;
  QStringList m_calls;
};

}  // namespace console
