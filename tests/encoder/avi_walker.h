// A small AVI reader for tests: walks the RIFF tree, checks that every LIST,
// "movi" and the RIFF size add up to what they hold, and that each "idx1"
// entry points at the chunk it names.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct AviChunk {
  std::string id;
  uint64_t offset = 0;  // of the chunk header in the file
  uint32_t size = 0;
};

struct AviIndexEntry {
  std::string id;
  uint32_t flags = 0;
  uint32_t offset = 0;  // from the "movi" FourCC
  uint32_t size = 0;
};

struct AviStreamInfo {
  std::vector<uint8_t> strh;
  std::vector<uint8_t> strf;
  std::vector<uint8_t> vprp;
  std::string Type() const { return strh.size() >= 4 ? std::string(strh.begin(), strh.begin() + 4) : ""; }
};

struct AviFile {
  bool valid = false;
  std::string error;
  uint64_t fileSize = 0;
  std::vector<uint8_t> avih;
  std::vector<AviStreamInfo> streams;
  std::vector<std::string> topLevel;  // chunk ids after "RIFF AVI ", LISTs as "LIST hdrl"
  uint64_t moviFourCC = 0;
  std::vector<AviChunk> chunks;  // in "movi"
  std::vector<AviIndexEntry> index;

  int Count(const std::string& id, bool emptyOnly = false) const {
    int n = 0;
    for (const auto& c : chunks) n += c.id == id && (!emptyOnly || c.size == 0);
    return n;
  }
};

inline uint32_t Le(const uint8_t* p, int bytes = 4) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

namespace avi_walker {

inline std::string Id(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// Walks the chunks in [begin, end): each must fit, padded to even; the last
// one must end exactly at end.
template <typename Visit>
bool Walk(const std::vector<uint8_t>& b, uint64_t begin, uint64_t end, std::string* error, Visit visit) {
  uint64_t pos = begin;
  while (pos < end) {
    if (pos + 8 > end) {
      *error = "truncated chunk header at " + std::to_string(pos);
      return false;
    }
    const uint32_t size = Le(&b[pos + 4]);
    const uint64_t next = pos + 8 + size + (size & 1);
    if (pos + 8 + size > end) {
      *error = Id(&b[pos]) + " at " + std::to_string(pos) + " runs past its parent";
      return false;
    }
    if (!visit(Id(&b[pos]), pos, size)) return false;
    pos = std::min(next, end);
  }
  return true;
}

}  // namespace avi_walker

inline AviFile WalkAvi(const std::vector<uint8_t>& b) {
  using avi_walker::Id;
  using avi_walker::Walk;
  AviFile f;
  f.fileSize = b.size();
  if (b.size() < 12 || Id(&b[0]) != "RIFF" || Id(&b[8]) != "AVI ") {
    f.error = "no RIFF AVI header";
    return f;
  }
  if (uint64_t(Le(&b[4])) + 8 != b.size()) {
    f.error =
        "RIFF size " + std::to_string(Le(&b[4])) + " + 8 is not the file size " + std::to_string(b.size());
    return f;
  }
  bool sawMovi = false;
  auto strl = [&](const std::string& id, uint64_t pos, uint32_t size) {
    std::vector<uint8_t> data(b.begin() + long(pos + 8), b.begin() + long(pos + 8 + size));
    if (id == "strh") f.streams.back().strh = data;
    if (id == "strf") f.streams.back().strf = data;
    if (id == "vprp") f.streams.back().vprp = data;
    return true;
  };
  auto hdrl = [&](const std::string& id, uint64_t pos, uint32_t size) {
    if (id == "avih") f.avih.assign(b.begin() + long(pos + 8), b.begin() + long(pos + 8 + size));
    if (id == "LIST" && size >= 4 && Id(&b[pos + 8]) == "strl") {
      f.streams.emplace_back();
      return Walk(b, pos + 12, pos + 8 + size, &f.error, strl);
    }
    return true;
  };
  auto movi = [&](const std::string& id, uint64_t pos, uint32_t size) {
    f.chunks.push_back({id, pos, size});
    return true;
  };
  auto top = [&](const std::string& id, uint64_t pos, uint32_t size) {
    if (id == "LIST" && size >= 4) {
      const std::string kind = Id(&b[pos + 8]);
      f.topLevel.push_back("LIST " + kind);
      if (kind == "hdrl") return Walk(b, pos + 12, pos + 8 + size, &f.error, hdrl);
      if (kind == "movi") {
        sawMovi = true;
        f.moviFourCC = pos + 8;
        return Walk(b, pos + 12, pos + 8 + size, &f.error, movi);
      }
      return true;
    }
    f.topLevel.push_back(id);
    if (id == "idx1") {
      if (size % 16 != 0) {
        f.error = "idx1 size is not a multiple of 16";
        return false;
      }
      for (uint64_t at = pos + 8; at < pos + 8 + size; at += 16)
        f.index.push_back({Id(&b[at]), Le(&b[at + 4]), Le(&b[at + 8]), Le(&b[at + 12])});
    }
    return true;
  };
  if (!Walk(b, 12, b.size(), &f.error, top)) return f;
  if (!sawMovi) {
    f.error = "no movi list";
    return f;
  }
  // Every index entry names the chunk at its place, in the same order.
  if (f.index.size() != f.chunks.size()) {
    f.error = "idx1 has " + std::to_string(f.index.size()) + " entries for " +
              std::to_string(f.chunks.size()) + " chunks";
    return f;
  }
  for (size_t i = 0; i < f.index.size(); ++i) {
    const AviIndexEntry& e = f.index[i];
    const AviChunk& c = f.chunks[i];
    if (f.moviFourCC + e.offset != c.offset || e.id != c.id || e.size != c.size) {
      f.error = "idx1 entry " + std::to_string(i) + " (" + e.id + ") does not point at its chunk";
      return f;
    }
  }
  f.valid = true;
  return f;
}
