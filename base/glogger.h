// GLogger: the process-wide log record (switches of the console, debugger
// and file sinks, the time prefix, the open file, the line limit and the lock
// that keeps lines whole in the file) and the writer of its lines.
// The encoder library owns the one instance; the SDK writes into it too.
#pragma once

#include <cstdint>

#include "base/glock.h"
#include "base/gstring.h"

class GLogger {
 public:
  static constexpr int32_t kLineLimit = 2048;
  static constexpr int32_t kTimePrefixChars = 24;
  static constexpr int32_t kMaxPath = 4096;

  GLogger() = default;
  ~GLogger();
  GLogger(const GLogger&) = delete;
  GLogger& operator=(const GLogger&) = delete;

  // Formats a wide printf-style line (see wformat.h), puts the local time in
  // front when the prefix is on, ends it with CR LF and writes it to the
  // sinks that are on. Returns the characters of the line without CR LF.
  // The format is always the caller's literal; outside text goes in as %s.
  static int32_t Printf(GLogger* record, const char16_t* format, ...);

  // Switches to file logging with the time prefix and opens the file:
  // null = "Logfile.log" beside the executable, "|path" deletes the file
  // first. A file that cannot be opened leaves the record without one.
  void Open(const char16_t* path);
  void Close();
  // Resolves a log path (see Open) into out; null when it cannot be.
  static char16_t* ResolvePath(char16_t* out, int32_t outChars, const char16_t* path);

  bool HasFile() const { return m_file >= 0; }

  int32_t m_console = 0;
  int32_t m_debugger = 1;
  int32_t m_fileSwitch = 0;
  int32_t m_timePrefix = 0;
  int m_file = -1;  // file descriptor; -1 = none
  int32_t m_lineLimit = kLineLimit;
  GLock m_lock;
};

// The user's temporary folder (private to the user), without a trailing '/'.
GString GetTempFolder();
// The temporary folder followed by "/Ferrox/log/".
GString GetLogFolder(const GString& tempFolder);
