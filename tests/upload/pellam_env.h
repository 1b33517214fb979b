// Points the uploader at the test's operator stand-in and storage sink, with
// retry and rate pauses short enough for a test.
#pragma once

#include <cstdlib>

#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/storage/storage_server.h"

inline void PointPellamAt(const castdesk::test::OperatorService& operatorService,
                          const castdesk::test::StorageServer& storage) {
  setenv("PELLAM_API_BASE", operatorService.Url().c_str(), 1);
  setenv("PELLAM_STORAGE_BASE", storage.Url().c_str(), 1);
  setenv("PELLAM_RETRY_PAUSE_MS", "20", 1);
  setenv("PELLAM_RETRY_MAX_MS", "200", 1);
  setenv("PELLAM_ADAPT_MS", "300", 1);
  setenv("PELLAM_WRITER_MS", "200", 1);
}
