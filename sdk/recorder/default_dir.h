// The default folders of EDefaultDir, made on demand and cached: one cache
// per recorder.
#pragma once

#include <mutex>

#include "base/gstring.h"

// Sets the process's company and product folder names from Init's
// arguments: a missing name, or one that would leave its folder, takes the
// default.
void SetFolderNames(const char16_t* company, const char16_t* product);

class CDefaultDirs {
 public:
  // Ends with a '/'; null for a kind outside 0..3.
  const char16_t* Get(int kind);

 private:
  std::mutex m_lock;
  GString m_dirs[4];
};
