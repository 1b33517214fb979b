#include "encoder/libav_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "base/glogger.h"
#include "encoder/ferrox_object.h"

namespace ferrox {

namespace {

// A message may come in pieces; the pieces of one line are kept per thread
// until its newline, so lines of different threads do not mix.
thread_local std::string t_pending;
thread_local int t_printPrefix = 1;

void Emit(int level, const std::string& text) {
  const std::string line = LibavLogLine(level, text);
  if (!line.empty()) GLogger::Printf(FerroxLog(), u"%s", GString::FromUtf8(line).Text());
}

void Forward(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !format) return;
  char piece[1024];
  av_log_format_line2(object, level, format, args, piece, sizeof(piece), &t_printPrefix);
  t_pending += piece;
  for (size_t end; (end = t_pending.find('\n')) != std::string::npos;) {
    Emit(level, t_pending.substr(0, end));
    t_pending.erase(0, end + 1);
  }
  // A line that never ends is not held for ever.
  if (t_pending.size() >= 4096) {
    Emit(level, t_pending);
    t_pending.clear();
  }
}

}  // namespace

std::string LibavLogLine(int level, const std::string& text) {
  if (level > AV_LOG_WARNING) return {};
  std::string line = text;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return {};
  return (level <= AV_LOG_ERROR ? "libav error: " : "libav warning: ") + line;
}

void InstallLibavLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&Forward); });
}

}  // namespace ferrox
