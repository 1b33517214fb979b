// The default folders of EDefaultDir, made on demand and cached: one cache
// per recorder.
#pragma once

#include <mutex>

#include "base/gstring.h"

class CDefaultDirs {
 public:
  // Ends with a '/'; null for a kind outside 0..3.
  const char16_t* Get(int kind);

 private:
  std::mutex m_lock;
  GString m_dirs[4];
};
