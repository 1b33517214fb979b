/*
 * A live client that talks to no service: requests are turned down on the spot and the callback is
 * dropped. The one thing it stores is the last error text, so a message set by the caller can
 * still be read back.
 */
#include <mutex>
#include <string>

#include "sdk/service/live_client.h"

namespace {

class CKeylessLiveClient final : public ILiveClient {
 public:
  const char16_t* GetRtmpUrl(const char16_t*, const char16_t*, const char16_t*) override {
    return nullptr;
  }
  int ReportLiveStatus(int) override { return 0; }
  int GetUploadPath() override { return 0; }
  int UploadThumbnail(const void*, int) override { return 0; }
  void SetEventCallback(EventCallback, void*) override {}

  const char16_t* LastError() override {
    std::lock_guard<std::mutex> lock(m_lock);
    // The pointer outlives the lock, so it holds only until the next SetLastError.
    return m_lastError.c_str();
  }
  void SetLastError(const char16_t* text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastError = text ? text : u"";
  }
  const char16_t* LiveId() override { return u""; }
  const char16_t* UploadPath() override { return u""; }
  bool HasRunIdentity() override { return false; }
  void ClearRun() override {}

 private:
  std::mutex m_lock;
  std::u16string m_lastError;
};

}  // namespace

ILiveClient* CreateKeylessLiveClient() { return new CKeylessLiveClient(); }
