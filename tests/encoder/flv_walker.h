// A small FLV reader for tests: walks the tags, checks the PreviousTagSize
// chain and reads the onMetaData numbers.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Parses a whole FLV file held in memory into tags and metadata, so tests can compare what was
// written. ReadFileBytes supplies the bytes, WalkFlv steps from tag to tag, and ReadMeta fills the
// metadata from a script tag. The walk stops at the first fault, leaving its reason in error and
// the tags read up to there in place, so valid has to be checked before the result counts as a
// complete file.
struct FlvTag {
  uint8_t type = 0;
  uint32_t timeMs = 0;
  uint64_t offset = 0;  // of the tag header in the file
  std::vector<uint8_t> data;
};

struct FlvFile {
  bool valid = false;
  std::string error;
  uint8_t flags = 0;
  std::vector<FlvTag> tags;
  std::vector<std::string> metaKeys;  // in file order
  std::map<std::string, double> meta;
  uint32_t metaCount = 0;  // ECMA array count
  uint64_t fileSize = 0;

  int Count(uint8_t type) const {
    int n = 0;
    for (const auto& t : tags) n += t.type == type;
    return n;
  }
};

inline uint32_t Be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Assembling the bits by shifts makes the result independent of the host's byte order.
inline double BeDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

inline void ReadMeta(const std::vector<uint8_t>& d, FlvFile& f) {
  size_t pos = 0;
  if (d.size() < 3 || d[0] != 2) return;
  uint32_t len = Be(&d[1], 2);
  pos = 3 + len;
  if (std::string(d.begin() + 3, d.begin() + 3 + len) != "onMetaData") return;
  if (pos + 5 > d.size() || d[pos] != 8) return;
  f.metaCount = Be(&d[pos + 1], 4);
  pos += 5;
  while (pos + 2 <= d.size()) {
    uint32_t klen = Be(&d[pos], 2);
    pos += 2;
    // An empty key marks the end of the array, whatever metaCount announced.
    if (klen == 0) break;
    std::string key(d.begin() + long(pos), d.begin() + long(pos + klen));
    pos += klen;
    // A value other than a number (marker 0) ends the reading, as its length is not worked out
    // here; earlier entries stay.
    if (pos + 9 > d.size() || d[pos] != 0) return;
    f.metaKeys.push_back(key);
    f.meta[key] = BeDouble(&d[pos + 1]);
    pos += 9;
  }
}

inline FlvFile WalkFlv(const std::vector<uint8_t>& b) {
  FlvFile f;
  f.fileSize = b.size();
  if (b.size() < 13 || std::memcmp(b.data(), "FLV\x01", 4) != 0) {
    f.error = "no FLV header";
    return f;
  }
  f.flags = b[4];
  if (Be(&b[5], 4) != 9 || Be(&b[9], 4) != 0) {
    f.error = "bad header size or PreviousTagSize0";
    return f;
  }
  size_t pos = 13;
  while (pos < b.size()) {
    if (pos + 11 > b.size()) {
      f.error = "truncated tag header at " + std::to_string(pos);
      return f;
    }
    FlvTag t;
    t.offset = pos;
    t.type = b[pos];
    uint32_t size = Be(&b[pos + 1], 3);
    // The fourth byte holds the top 8 bits: 00 00 01 followed by 01 gives 0x01000001, 16777217 ms.
    t.timeMs = Be(&b[pos + 4], 3) | uint32_t(b[pos + 7]) << 24;
    if (pos + 11 + size + 4 > b.size()) {
      f.error = "truncated tag at " + std::to_string(pos);
      return f;
    }
    t.data.assign(b.begin() + long(pos + 11), b.begin() + long(pos + 11 + size));
    // The trailing size counts the 11 header bytes too: a tag at 13 with 5 data bytes must store
    // 16 at 29, and the next tag starts at 33.
    if (Be(&b[pos + 11 + size], 4) != size + 11) {
      f.error = "PreviousTagSize mismatch at " + std::to_string(pos);
      return f;
    }
    // Once a script tag has given a number, later ones are kept as tags but not parsed.
    if (t.type == 18 && f.meta.empty()) ReadMeta(t.data, f);
    f.tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  f.valid = true;
  return f;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
