#include "studio/console/session/ondral_calls.h"

#include <QDir>

#include "sdk/api/ondral.h"

namespace console {
namespace {

const char16_t* Utf16OrNull(const QString& text) {
  return text.isNull() ? nullptr : reinterpret_cast<const char16_t*>(text.utf16());
}

class LibraryCalls final : public OndralCalls {
 public:
  int VidParam_GetSelectedEncoder() override { return ::VidParam_GetSelectedEncoder(); }
  int VidParam_SelectEncoder(int kind) override { return ::VidParam_SelectEncoder(kind); }
  int VidParam_SetProfile(int kind, int profile) override { return ::VidParam_SetProfile(kind, profile); }
  int VidParam_SetPreset(int kind, int preset) override { return ::VidParam_SetPreset(kind, preset); }
  int VidParam_SetBitrate(int rc, int kbps, int maxKbps, int vbv) override {
    return ::VidParam_SetBitrate(rc, kbps, maxKbps, vbv);
  }
  int VidParam_SetFrameParams(int gopMax, int gopMin, int refs, int bFrames) override {
    return ::VidParam_SetFrameParams(gopMax, gopMin, refs, bFrames);
  }
  int VidParam_SetSize(int w, int h) override { return ::VidParam_SetSize(w, h); }
  int VidParam_SetFps(float fps) override { return ::VidParam_SetFps(fps); }
  int AudParam_SetEncAudioParam(int ch, int rate, int fmt, int codec, int kbps) override {
    return ::AudParam_SetEncAudioParam(ch, rate, fmt, codec, kbps);
  }
  void RLGrap_EnableCursorCapture(int on) override { ::RLGrap_EnableCursorCapture(on); }
  QString Ondral_DefaultDir(int kind) override {
    const char16_t* dir = ::Ondral_DefaultDir(kind);
    if (!dir) return {};
    return QDir::fromNativeSeparators(QString::fromUtf16(dir));
  }
  int RecLive_SetSavePath(const QString& target, const QString& text2, const QString& text3,
                          int outputIndex) override {
    return ::RecLive_SetSavePath(Utf16OrNull(target), Utf16OrNull(text2), Utf16OrNull(text3),
                                 outputIndex, nullptr);
  }
  QString RecLive_GetCloudLastError() override {
    const char16_t* text = ::RecLive_GetCloudLastError();
    return text ? QString::fromUtf16(text) : QString();
  }
  int RecLive_StartPublish(int mask, int delay) override { return ::RecLive_StartPublish(mask, delay); }
  int RecLive_StatusCode() override {
    const RecLiveStatus* status = ::RecLive_GetStatus();
    return status ? int(status->status) : -1;
  }
  int RecLive_StopPublish() override { return ::RecLive_StopPublish(); }
};

}  // namespace

OndralCalls& OndralLibraryCalls() {
  static LibraryCalls calls;
  return calls;
}

}  // namespace console
