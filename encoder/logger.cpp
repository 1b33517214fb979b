#include "base/glogger.h"

// The process-wide log record: this library owns it, and the SDK writes into
// it through IFerrox::GetLogger.
GLogger* FerroxLog() {
  static GLogger record;
  return &record;
}
