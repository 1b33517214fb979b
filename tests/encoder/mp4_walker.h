// A small MP4 reader for tests: the boxes of a file or of a box (a box that
// runs past its parent ends the list, marked cut, as the last one of a
// file cut short is), and the sample tables of a regular moov: where each
// sample lies and its size, from stsz, stsc and stco or co64.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct Mp4Box {
  std::string type;
  uint64_t offset = 0;  // of its first byte in the file
  uint64_t size = 0;    // header included; what the file holds of it when cut
  uint32_t header = 8;
  bool cut = false;
  uint64_t Body() const { return offset + header; }
  uint64_t End() const { return offset + size; }
};

struct Mp4Track {
  std::string handler;  // "vide", "soun"
  uint32_t timescale = 0;
  std::vector<uint64_t> offsets;  // of each sample
  std::vector<uint32_t> sizes;
  // Bodies of the tables readers time and seek by.
  std::vector<uint8_t> stts, ctts, stss, elst;
};

namespace mp4_walker {

inline uint64_t Be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

inline std::vector<Mp4Box> Boxes(const std::vector<uint8_t>& bytes, uint64_t begin, uint64_t end) {
  std::vector<Mp4Box> out;
  uint64_t at = begin;
  end = std::min<uint64_t>(end, bytes.size());
  while (end - at >= 8) {
    Mp4Box box;
    box.offset = at;
    box.type.assign(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    uint64_t size = Be(&bytes[at], 4);
    if (size == 1) {
      if (end - at < 16) break;
      size = Be(&bytes[at + 8], 8);
      box.header = 16;
    } else if (size == 0) {
      size = end - at;  // to the end of the file
    }
    if (size < box.header) break;
    if (size > end - at) {
      box.cut = true;
      size = end - at;
    }
    box.size = size;
    out.push_back(box);
    at += size;
  }
  return out;
}

inline std::vector<uint8_t> Body(const std::vector<uint8_t>& bytes, const Mp4Box& box) {
  return std::vector<uint8_t>(bytes.begin() + int64_t(box.Body()), bytes.begin() + int64_t(box.End()));
}

}  // namespace mp4_walker

inline std::vector<Mp4Box> Mp4TopLevel(const std::vector<uint8_t>& bytes) {
  return mp4_walker::Boxes(bytes, 0, bytes.size());
}

// The boxes at a path below a box ("trak/mdia/mdhd"): every match.
inline std::vector<Mp4Box> Mp4Find(const std::vector<uint8_t>& bytes, const Mp4Box& parent,
                                   const std::string& path) {
  const size_t slash = path.find('/');
  const std::string first = path.substr(0, slash);
  // stsd's entries follow its version, flags and count.
  const uint64_t skip = parent.type == "stsd" ? 8 : 0;
  std::vector<Mp4Box> out;
  for (const Mp4Box& child : mp4_walker::Boxes(bytes, parent.Body() + skip, parent.End())) {
    if (child.type != first) continue;
    if (slash == std::string::npos) {
      out.push_back(child);
    } else {
      for (const Mp4Box& below : Mp4Find(bytes, child, path.substr(slash + 1))) out.push_back(below);
    }
  }
  return out;
}

// The tracks of a regular moov, with each sample's place.
inline std::vector<Mp4Track> Mp4Tracks(const std::vector<uint8_t>& bytes, const Mp4Box& moov) {
  using mp4_walker::Be;
  std::vector<Mp4Track> tracks;
  for (const Mp4Box& trak : Mp4Find(bytes, moov, "trak")) {
    Mp4Track t;
    auto one = [&](const std::string& path) {
      std::vector<Mp4Box> found = Mp4Find(bytes, trak, path);
      return found.empty() ? std::vector<uint8_t>() : mp4_walker::Body(bytes, found[0]);
    };
    const std::vector<uint8_t> hdlr = one("mdia/hdlr");
    if (hdlr.size() >= 12) t.handler.assign(reinterpret_cast<const char*>(&hdlr[8]), 4);
    const std::vector<uint8_t> mdhd = one("mdia/mdhd");
    if (mdhd.size() >= 24) t.timescale = uint32_t(Be(&mdhd[mdhd[0] == 1 ? 20 : 12], 4));
    t.stts = one("mdia/minf/stbl/stts");
    t.ctts = one("mdia/minf/stbl/ctts");
    t.stss = one("mdia/minf/stbl/stss");
    t.elst = one("edts/elst");
    const std::vector<uint8_t> stsz = one("mdia/minf/stbl/stsz");
    const std::vector<uint8_t> stsc = one("mdia/minf/stbl/stsc");
    std::vector<uint8_t> chunks = one("mdia/minf/stbl/stco");
    int offsetBytes = 4;
    if (chunks.empty()) {
      chunks = one("mdia/minf/stbl/co64");
      offsetBytes = 8;
    }
    if (stsz.size() < 12 || stsc.size() < 8 || chunks.size() < 8) {
      tracks.push_back(t);
      continue;
    }
    const uint32_t fixed = uint32_t(Be(&stsz[4], 4));
    const uint32_t count = uint32_t(Be(&stsz[8], 4));
    for (uint32_t i = 0; i < count && (fixed || 12 + 4 * size_t(i) + 4 <= stsz.size()); ++i)
      t.sizes.push_back(fixed ? fixed : uint32_t(Be(&stsz[12 + 4 * size_t(i)], 4)));
    const uint32_t chunkCount = uint32_t(Be(&chunks[4], 4));
    const uint32_t entries = uint32_t(Be(&stsc[4], 4));
    size_t sample = 0;
    for (uint32_t chunk = 1; chunk <= chunkCount && 8 + size_t(chunk) * offsetBytes <= chunks.size(); ++chunk) {
      // The samples of this chunk: from the last stsc entry that starts at or before it.
      uint32_t perChunk = 0;
      for (uint32_t e = 0; e < entries && 8 + 12 * size_t(e) + 12 <= stsc.size(); ++e) {
        if (Be(&stsc[8 + 12 * size_t(e)], 4) <= chunk) perChunk = uint32_t(Be(&stsc[8 + 12 * size_t(e) + 4], 4));
      }
      uint64_t at = Be(&chunks[8 + size_t(chunk - 1) * offsetBytes], offsetBytes);
      for (uint32_t k = 0; k < perChunk && sample < t.sizes.size(); ++k, ++sample) {
        t.offsets.push_back(at);
        at += t.sizes[sample];
      }
    }
    tracks.push_back(t);
  }
  return tracks;
}
