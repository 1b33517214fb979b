// The SDK calls of the console's start, recorded as lines, with results set
// per test.
#pragma once

#include <mutex>

#include <QString>
#include <QStringList>

#include "studio/console/session/ondral_calls.h"

namespace console {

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
  int VidParam_SetFps(float fps) override { return Log(QString("SetFps %1").arg(fps), 1); }
  int AudParam_SetEncAudioParam(int ch, int rate, int fmt, int codec, int kbps) override {
    return Log(QString("SetEncAudioParam %1 %2 %3 %4 %5").arg(ch).arg(rate).arg(fmt).arg(codec).arg(kbps), 1);
  }
  void RLGrap_EnableCursorCapture(int on) override { Log(QString("EnableCursorCapture %1").arg(on), 0); }
  QString Ondral_DefaultDir(int kind) override {
    Log(QString("DefaultDir %1").arg(kind), 0);
    return "/data/";
  }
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
  int RecLive_StartPublish(int mask, int delay) override {
    return Log(QString("StartPublish %1 %2").arg(mask).arg(delay), startResult);
  }

  int RecLive_StatusCode() override { return status; }
  int RecLive_StopPublish() override {
    status = 0;
    return Log("StopPublish", 1);
  }

  // The live-id request logs from the start queue's worker thread.
  int Log(const QString& line, int result) {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    m_calls << line;
    return result;
  }
  QStringList Calls() const {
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

 private:
  mutable std::mutex m_callsMutex;
  QStringList m_calls;
};

}  // namespace console
