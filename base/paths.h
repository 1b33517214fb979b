// The running program's path and folder, the user's special folders by a
// fixed key, path normalisation and folder-tree creation. Paths use '/'.
#pragma once

#include <cstdint>

#include "base/gstring.h"

GString GetExePath();
// Folder of the executable without the trailing '/', computed once.
const GString& GetExeFolder();

// Company and product folder names appended to the local application-data
// folder (key 26); set by the recorder's initialisation.
GString& CompanyFolderName();
GString& ProductFolderName();

// Special-folder keys 0..45 (the recording SDK uses 26, 16, 14 and 18).
enum SpecialFolderKey : int32_t {
  kFolderDesktop = 0,
  kFolderDocuments = 2,
  kFolderMusic = 14,
  kFolderVideos = 16,
  kFolderPictures = 18,
  kFolderProfile = 24,
  kFolderAppData = 25,
  kFolderLocalAppData = 26,
  kFolderTemplates = 43,
  kSpecialFolderCount = 46,
};
// The folder for a key, created when missing; empty for a key outside the
// table or one that has no folder on this system.
GString GetSpecialFolder(int32_t key);

// Separators ('/' or '\') become one '/', trailing ones are dropped, and the
// seven characters " * : < > ? | become '-'.
GString NormalizePath(const GString& path);
// Creates every missing level; true when the whole path exists afterwards.
bool CreateDirectoryTree(const GString& path);
