// Settings of the upload library, read from the environment at each
// Pellam_Init (defaults in brackets):
//   PELLAM_API_BASE        video API base URL, before "/develoapi/video/"
//   PELLAM_STORAGE_BASE    object-storage base URL, before "/mkblk/" etc.
//   PELLAM_ADAPT_MS        adaptation period and speed window [3000]
//   PELLAM_WRITER_MS       resume-file writer period [5000]
//   PELLAM_CONNECT_PAUSE_MS pause after a refused connection [5000]
//   PELLAM_RETRY_PAUSE_MS  first pause before a retry, doubled per failure [500]
//   PELLAM_RETRY_MAX_MS    longest pause before a retry [30000]
//   PELLAM_CONNECT_TIMEOUT_MS, PELLAM_STALL_TIMEOUT_MS  request time-outs [30000, 60000]
//   PELLAM_API_DEADLINE_MS the longest one video API call may take [30000]
//   PELLAM_STORAGE_DEADLINE_MS, PELLAM_STORAGE_MIN_SPEED  an object-storage
//                          request may take the first plus its body at the
//                          second (bytes a second) [30000, 16384]
#pragma once

#include <cstdint>
#include <string>

struct PellamSettings {
  std::string apiBase;
  std::string storageBase;
  uint32_t adaptMs = 3000;
  uint32_t writerMs = 5000;
  uint32_t connectPauseMs = 5000;
  uint32_t retryPauseMs = 500;
  uint32_t retryMaxMs = 30000;
  uint32_t connectTimeoutMs = 30000;
  uint32_t stallTimeoutMs = 60000;
  // Whatever the service sends: a host waits on these calls.
  uint32_t apiDeadlineMs = 30000;
  // A storage service that trickles holds a worker no longer than this.
  uint32_t storageDeadlineMs = 30000;
  uint32_t storageMinBytesPerSecond = 16384;

  static PellamSettings FromEnvironment();
  // The pause before retry number `failures` (1 = first), and at least the
  // connect pause after a refused connection.
  uint32_t RetryPauseMs(int32_t failures, bool refusedConnection) const;
  // The whole-request deadline of a storage request sending bodyBytes.
  uint32_t StorageDeadlineMs(int64_t bodyBytes) const;
};
