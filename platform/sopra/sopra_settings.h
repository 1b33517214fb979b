// Sopra.ini: an INI file of the stand-in's own,
//   [Sopra]
//   Option=3
// Section and key names are case-insensitive; ';' and '#' start comments.
// Read and written through the INI layer: a save replaces the file in one
// rename and keeps every other line.
#pragma once

#include <cstdint>
#include <string>

namespace sopra {

struct SopraSettings {
  int32_t option = -1;  // -1: none stored
};

// Reads the file at path (UTF-8). A missing file gives the defaults and
// true; a file that exists but cannot be read gives false.
bool ReadSopraSettings(const std::string& path, SopraSettings& out);
// Stores the option in the file at path, other keys kept; false (the file
// untouched) when it cannot be written.
bool WriteSopraSettings(const std::string& path, const SopraSettings& settings);

}  // namespace sopra
