/*
 * Passes each call of the interface on to the SDK function of the same name and converts between
 * Qt's types and the SDK's C types on the way. Strings go out as pointers into the caller's
 * QString and come back as copies, so a returned text does not depend on the SDK's buffer. The
 * object that does this has no fields of its own. Return codes pass through unchanged for the
 * caller to judge.
 */
#include "studio/console/session/ondral_calls.h"

#include <QDir>

#include "sdk/api/ondral.h"

namespace console {
namespace {

// Only a null QString gives nullptr; an empty but non-null one gives a pointer to a bare
// terminator. The pointer belongs to text, so it must not be kept after text changes or goes away.
const char16_t* Utf16OrNull(const QString& text) {
  return text.isNull() ? nullptr : reinterpret_cast<const char16_t*>(text.utf16());
}

// Here a null QString also becomes a pointer to an empty, terminated string, so the SDK never gets
// nullptr.
const char16_t* Utf16(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

// Without a length, fromUtf16 reads up to the terminating zero.
QString Text(const char16_t* text) { return text ? QString::fromUtf16(text) : QString(); }

class LibraryCalls final : public OndralCalls {
 public:
  // The leading :: is needed throughout this class: without it the name would find the member
  // itself, which would call itself without end.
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
    // No directory comes back as a null QString, tested first because the conversion needs real
    // text.
    if (!dir) return {};
    return QDir::fromNativeSeparators(QString::fromUtf16(dir));
  }
  int RecLive_SetSavePath(const QString& target, const QString& text2, const QString& text3,
                          int outputIndex) override {
    // The three pointers refer to the caller's strings, which outlive this call.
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
    // GetStatus may give no record, so the pointer is tested before its field is read.
    return status ? int(status->status) : -1;
  }
  int RecLive_StopPublish() override { return ::RecLive_StopPublish(); }
  // Hands out the SDK's own record, not a copy.
  const RecLiveStatus* RecLive_GetStatus() override { return ::RecLive_GetStatus(); }
  QString RecLive_GetSavePath(int index) override { return Text(::RecLive_GetSavePath(index)); }

  int Ondral_Init(RecLiveStatusCb callback, void* user) override {
    return ::Ondral_Init(u"Morvask", u"Pardune", callback, user);
  }
  int Ondral_Uninit() override { return ::Ondral_Uninit(); }

  int RLGrap_SetSource_Desktop(const QRect& area) override {
    // QRect::right() is x + width - 1, so the exclusive edges are added up by hand: an area at
    // 100,50 of 1920x1080 gives right 2020 and bottom 1130, where right() would give 2019.
    RECT rect{area.x(), area.y(), area.x() + area.width(), area.y() + area.height()};
    return ::RLGrap_SetSource_Desktop(0, 0, &rect, 1);
  }
  int RLGrap_SetSource_Camera(const QString& identity, int width, int height) override {
    return ::RLGrap_SetSource_Camera(Utf16(identity), width, height);
  }
  int RLGrap_SetSource_Image(int width, int height, const void* pixels, int stride) override {
    // The pixels are not copied here; the SDK gets the caller's own buffer.
    return ::RLGrap_SetSource_Image(width, height, pixels, stride);
  }
  int RLGrap_SwitchToSource(int source) override { return ::RLGrap_SwitchToSource(source); }
  int RLGrap_CloseSource(int source) override { return ::RLGrap_CloseSource(source); }
  void RLGrap_SetPreviewCbInfo(int width, int height, RLGrapPreviewCb callback, void* user) override {
    ::RLGrap_SetPreviewCbInfo(width, height, callback, user);
  }
  int RLCam_CameraCount() override { return ::RLCam_CameraCount(); }
  QString RLCam_GetFriendlyName(int index) override { return Text(::RLCam_GetFriendlyName(index)); }
  QString RLCam_GetIdentity(int index) override { return Text(::RLCam_GetIdentity(index)); }

  int AudParam_GetDevCount(int kind) override { return ::AudParam_GetDevCount(kind); }
  QString AudParam_GetDevName(int kind, int index) override { return Text(::AudParam_GetDevName(kind, index)); }
  QString AudParam_GetDevId(int kind, int index) override { return Text(::AudParam_GetDevId(kind, index)); }
  QString AudParam_GetCurrent(int kind) override { return Text(::AudParam_GetCurrent(kind)); }
  int AudParam_SetCurrent(int kind, const QString& id) override { return ::AudParam_SetCurrent(kind, Utf16(id)); }
  int AudParam_IsEnabled(int kind) override { return ::AudParam_IsEnabled(kind); }
  int AudParam_Enable(int kind, int on) override { return ::AudParam_Enable(kind, on); }
  float AudParam_GetVolume(int kind) override { return ::AudParam_GetVolume(kind); }
  int AudParam_SetVolume(int kind, float volume) override { return ::AudParam_SetVolume(kind, volume); }
};

}  // namespace

OndralCalls& OndralLibraryCalls() {
  // Built on the first call and shared by all callers, who must not delete it.
  static LibraryCalls calls;
  return calls;
}

}  // namespace console
