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

// The whole content of a regular file of at most maxBytes. False when the
// file cannot be opened or read, is not a regular file, or is larger
// (errno EFBIG); out is then empty.
bool ReadFileBounded(const std::string& path, size_t maxBytes, std::string* out);

// Makes bytes the whole content of path: a temporary file beside it with the
// given mode, flushed, then renamed over the path. A link at the path is
// replaced, never followed. False (the old file untouched) on any failure,
// with errno telling why.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, mode_t mode);

// The permission bits of the regular file at path (a link is not
// followed), else fallback: a rewritten file keeps the mode it had.
mode_t RegularFileMode(const std::string& path, mode_t fallback);

// Opens path for writing (O_WRONLY | O_CREAT | O_CLOEXEC with extraFlags,
// usually O_TRUNC or O_APPEND) without following a link at the path: a
// link there is removed and a new regular file made in its place. The
// descriptor, or -1 with errno.
int OpenForWriting(const std::string& path, int extraFlags, mode_t mode);

}  // namespace os
