// Debian's LAME library (libmp3lame.so.0), opened once per process by
// absolute path: from the folder SORVANE_LAME_DIR names (only there when it
// is set), else from beside libSorvane.so, else from the system's library
// folder. The stream calls of be_config.h work once it is loaded.
#pragma once

#include <string>

namespace sorvane {

constexpr const char* kLameFolderSetting = "SORVANE_LAME_DIR";
constexpr const char* kLameFileName = "libmp3lame.so.0";

// Loads the library unless it is loaded; on failure writes the reason (the
// file tried and the loader's text) to the debugger output, leaves it not
// loaded and returns false, so a later call tries again.
bool LoadLameEncoder();

// The path the next load would open.
std::string LameLibraryPath();

}  // namespace sorvane
