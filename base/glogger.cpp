/*
 * Formats log lines and sends them to standard output, standard error and a UTF-16 file, as the
 * switches in a GLogger allow. Open resolves a path, opens the file and puts its descriptor into
 * the record; Printf builds a line and writes it; Close, also run by the destructor, gives the
 * descriptor up. The record's lock guards the descriptor while it is written to, replaced or
 * closed, but not the switches or the two standard streams.
 */
#include "base/glogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/wformat.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/systime.h"

namespace {

// write may take only part of the data, so the loop goes on with the rest.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;  // sink failures are ignored
    data += n;
    size -= size_t(n);
  }
}

// Low byte first whatever the host's order, to match the FF FE mark that Open puts at the start of
// a file: "A" becomes 41 00.
std::string ToLittleEndianBytes(const std::u16string& text) {
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = char(text[i] & 0xFF);
    bytes[2 * i + 1] = char(text[i] >> 8);
  }
  return bytes;
}

}  // namespace

GLogger::~GLogger() { Close(); }

namespace {

// Nobody listens to a debugger's output here unless asked: standard error
// stays quiet otherwise.
bool DebuggerListens() {
  // Unset, empty and "0" mean off. The variable is read again for each line that has the debugger
  // switch on.
  const char* value = std::getenv("CASTDESK_DEBUG_OUTPUT");
  return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

int32_t GLogger::Printf(GLogger* record, const char16_t* format, ...) {
  if (!record) return 0;
  if (!record->m_console && !record->m_debugger && !record->m_fileSwitch) return 0;
  // The limit must leave room for the 24 characters of the time prefix and the 3 for the ending,
  // so values up to 30 fall back to kLineLimit.
  const int32_t limit = record->m_lineLimit > 30 ? record->m_lineLimit : kLineLimit;

  std::u16string line;
  line.reserve(size_t(limit));
  if (record->m_timePrefix) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    line = FormatWide(u"%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds);
  }
  // The line with its prefix takes at most limit - 3 characters (CR, LF, 0).
  size_t room = size_t(limit - 3) > line.size() ? size_t(limit - 3) - line.size() : 0;
  va_list args;
  va_start(args, format);
  VFormatWide(line, room, format, args);
  va_end(args);
  // Counted before the CR LF is added, for the return value and for the debugger's copy of the
  // line.
  const int32_t count = int32_t(line.size());
  line.append(u"\r\n");

  const bool debugger = record->m_debugger && DebuggerListens();
  if (record->m_console || debugger) {
    std::string narrow;
    if (record->m_console) {
      os::WideToMultiByte(os::CP_ACP, line.data(), line.size(), narrow);
      fwrite(narrow.data(), 1, narrow.size(), stdout);
      fflush(stdout);
    }
    if (debugger) {
      // The debugger output of this platform is standard error, in UTF-8
      // without the CR.
      std::string text = os::Utf16ToUtf8(line.substr(0, size_t(count)));
      text.push_back('\n');
      fwrite(text.data(), 1, text.size(), stderr);
    }
  }
  // The open descriptor decides here, not m_fileSwitch. This first test saves the conversion when
  // there is no file; the one under the lock counts, because Close or Open may have run in
  // between.
  if (record->m_file >= 0) {
    std::string bytes = ToLittleEndianBytes(line);
    GAutoLock hold(record->m_lock);
    if (record->m_file >= 0) WriteAll(record->m_file, bytes.data(), bytes.size());
  }
  return count;
}

void GLogger::Close() {
  GAutoLock hold(m_lock);
  if (m_file >= 0) {
    close(m_file);
    // Marks the file as gone, so that a second Close does not close a descriptor number that may
    // be in use again.
    m_file = -1;
  }
}

char16_t* GLogger::ResolvePath(char16_t* out, int32_t outChars, const char16_t* path) {
  if (!out || !path || outChars <= 0) return nullptr;
  std::u16string in = path;
  std::u16string result;
  if (in.empty()) return nullptr;

  if (in[0] == u'/') {
    // The closing '%' is looked for from index 2, so the first name has at least one character.
    result = in;  // absolute
  } else if (in[0] == u'%' && in.find(u'%', 2) != std::u16string::npos) {
    // %NAME% parts are taken from the environment; unknown names stay.
    size_t i = 0;
    while (i < in.size()) {
      size_t open = in.find(u'%', i);
      if (open == std::u16string::npos) {
        result.append(in, i);
        break;
      }
      size_t close = in.find(u'%', open + 1);
      if (close == std::u16string::npos) {
        result.append(in, i);
        break;
      }
      result.append(in, i, open - i);
      std::string name = os::Utf16ToUtf8(in.substr(open + 1, close - open - 1));
      const char* value = name.empty() ? nullptr : getenv(name.c_str());
      if (value) {
        result += os::Utf8ToUtf16(value);
        i = close + 1;
      } else {
        result.append(in, open, close - open);
        // The closing '%' of an unknown name may open the next one. In "%X%HOME%" with X unset,
        // "%X" is copied and the search then finds "%HOME%".
        i = close;
      }
    }
  } else {
    std::u16string folder = os::Utf8ToUtf16(os::FolderOf(os::ExecutablePath()));
    if (folder.empty()) return nullptr;
    // A path that starts with one backslash is under the executable's folder
    // as well; Windows separators become '/'.
    for (char16_t& c : in)
      if (c == u'\\') c = u'/';
    while (!in.empty() && in[0] == u'/') in.erase(0, 1);
    // The path held nothing but separators.
    if (in.empty()) return nullptr;
    result = folder + (folder.back() == u'/' ? u"" : u"/") + in;
  }
  // One more unit is needed for the terminator; a path that does not fit is refused, not cut.
  if (result.size() + 1 > size_t(outChars)) return nullptr;
  std::copy(result.begin(), result.end(), out);
  out[result.size()] = 0;
  return out;
}

void GLogger::Open(const char16_t* path) {
  m_fileSwitch = 1;
  m_timePrefix = 1;
  m_console = 0;
  m_debugger = 1;
  const char16_t* request = path ? path : u"Logfile.log";
  bool deleteFirst = false;
  if (request[0] == u'|') {
    deleteFirst = true;
    ++request;
  }
  std::u16string resolved(kMaxPath, u'\0');
  int fd = -1;
  if (ResolvePath(resolved.data(), kMaxPath, request)) {
    // Cuts the buffer at the terminator, as the zeros behind it would otherwise become part of the
    // file name.
    resolved.resize(std::char_traits<char16_t>::length(resolved.data()));
    std::string file = os::Utf16ToUtf8(resolved);
    if (deleteFirst) unlink(file.c_str());
    // Logs may carry user names and paths: private to the user.
    fd = os::OpenForWriting(file, O_APPEND, 0600);
    if (fd >= 0) {
      struct stat st {};
      // The byte order mark belongs at the very start, so a file that already has content does not
      // get another.
      if (fstat(fd, &st) == 0 && st.st_size == 0) WriteAll(fd, "\xFF\xFE", 2);
    }
  }
  // The file is opened before the lock is taken, so other threads can keep logging meanwhile. The
  // old descriptor is replaced even when the new file failed.
  GAutoLock hold(m_lock);
  if (m_file >= 0) close(m_file);
  m_file = fd;
}

GString GetTempFolder() {
  std::string folder = os::UserTempFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return GString::FromUtf8(folder);
}

GString GetLogFolder(const GString& tempFolder) { return tempFolder + u"/Ferrox/log/"; }
