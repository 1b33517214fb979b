// Reading and writing whole files safely: reads refuse files beyond a size
// bound, and writes never go through a symbolic link at the path (a link
// there is replaced by a regular file), so a link planted where a setting or
// a recording goes cannot redirect the bytes to another file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

// Whether a read takes a symbolic link at the path to its target. Files the
// programs write themselves (settings, saved accounts, caches) refuse one:
// what a link there points to is not theirs to read or to copy on a save.
enum class Links { kFollow, kRefuse };

// The whole content of a regular file of at most maxBytes. False when the
// file cannot be opened or read, is not a regular file (a FIFO or a device
// is never waited on), is a link refused (errno ELOOP), or is larger (errno
// EFBIG); out is then empty.
bool ReadFileBounded(const std::string& path, size_t maxBytes, std::string* out,
                     Links links = Links::kFollow);

// Makes bytes the whole content of path: a temporary file beside it with the
// given mode, flushed, then renamed over the path. A link at the path is
// replaced, never followed. False (the old file untouched) on any failure,
// with errno telling why.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, mode_t mode);

// The permission bits of the regular file at path (a link is not
// followed), else fallback: a rewritten file keeps the mode it had.
mode_t RegularFileMode(const std::string& path, mode_t fallback);

// The mode a file replacing path gets: the old file's when it is a regular
// file owned by this user; else 0600 when the content is private, else
// 0666 less the process's umask, as a newly created file would get.
mode_t ModeForReplacing(const std::string& path, bool privateContent);

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask();

// Opens path for writing (O_WRONLY | O_CREAT | O_CLOEXEC with extraFlags,
// usually O_TRUNC or O_APPEND) without following a link at the path: a
// link there is removed and a new regular file made in its place. The
// descriptor, or -1 with errno.
int OpenForWriting(const std::string& path, int extraFlags, mode_t mode);

}  // namespace os
