// GDigest: CRC-32 (three widths), MD4, MD5 and SHA-1 by a type number.
// Final() does not end the running state: a later Update continues the same
// message.
#pragma once

#include <cstdint>
#include <memory>

#include "base/gstring.h"

uint32_t Crc32Update(uint32_t crc, const void* bytes, uint32_t length);

class GDigest {
 public:
  enum Type : int32_t {
    Crc32Low8 = 0,
    Crc32Low16 = 1,
    Crc32 = 2,
    Md4 = 3,
    Md5 = 4,
    Sha1 = 5,
  };

  explicit GDigest(int32_t type);
  ~GDigest();
  GDigest(const GDigest&) = delete;
  GDigest& operator=(const GDigest&) = delete;

  void Reset();
  void Update(int32_t length, const void* bytes);
  GBuffer Final();
  int32_t GetType() const;

 private:
  struct State;
  void DeleteState();
  State* m_state = nullptr;
};
