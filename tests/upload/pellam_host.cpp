// A host program of the upload library for tests that kill it: prints every
// report as a line and ends once an upload finished (or the time ran out).
//   pellam_host --resume <file> [--upload <file>] [--timeout-ms <n>]
// Key, secret and API token come from PELLAM_TEST_KEY, PELLAM_TEST_SECRET
// and PELLAM_TEST_TOKEN.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/codepage.h"
#include "upload/pellam.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
bool g_finished = false;

std::u16string W(const char* text) { return os::Utf8ToUtf16(text ? text : ""); }

void OnReport(const char16_t* fileId, int finished, uint64_t uploaded, uint64_t total, const char16_t* message,
              int user) {
  std::lock_guard lock(g_lock);
  printf("REPORT %s %d %llu %llu %s\n", os::Utf16ToUtf8(fileId).c_str(), finished, (unsigned long long)uploaded,
         (unsigned long long)total, message ? os::Utf16ToUtf8(message).c_str() : "-");
  fflush(stdout);
  if (finished) {
    g_finished = true;
    g_changed.notify_all();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* resume = nullptr;
  const char* upload = nullptr;
  long timeoutMs = 120000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--resume")) resume = argv[i + 1];
    if (!strcmp(argv[i], "--upload")) upload = argv[i + 1];
    if (!strcmp(argv[i], "--timeout-ms")) timeoutMs = atol(argv[i + 1]);
  }
  std::u16string key = W(getenv("PELLAM_TEST_KEY")), secret = W(getenv("PELLAM_TEST_SECRET")),
                 token = W(getenv("PELLAM_TEST_TOKEN"));
  Pellam_Init(key.c_str(), secret.c_str(), token.c_str(), nullptr, OnReport, 7);
  if (resume) {
    std::u16string path = W(resume);
    Pellam_SetContinuingly(path.c_str(), path.c_str());
  }
  if (upload) {
    std::u16string path = W(upload);
    const char16_t* id = Pellam_StartUpload(path.c_str());
    printf("STARTED %s\n", id ? os::Utf16ToUtf8(id).c_str() : "(null)");
    fflush(stdout);
    if (!id) return 2;
  }
  std::unique_lock lock(g_lock);
  bool done = g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_finished; });
  return done ? 0 : 3;
}
