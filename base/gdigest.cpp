/*
 * Computes CRC-32, MD4, MD5 and SHA-1 digests over messages that arrive in pieces. The type number
 * given to GDigest picks one member of a union in its private state; Reset sets the starting
 * values, Update feeds bytes to the matching function and Final writes the result. The hash
 * functions gather input into 64-byte blocks and pad through their own update functions. Final
 * works on a copy of a hash context and caches what it returns, and Update drops that cache.
 * Nothing here takes a lock, so an object shared between threads needs one from its owner.
 */
#include "base/gdigest.h"

#include <cstring>

namespace {

// ---- CRC-32 (reflected 0xEDB88320) ----

struct CrcTable {
  // entries[i] is what eight single-bit steps make of the byte i, so that Crc32Update can take a
  // whole byte per lookup. For i = 0x80, seven shifts give 1 and the eighth step, finding the low
  // bit set, gives 0xEDB88320.
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
const CrcTable kCrcTable;

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Built from single bytes, so p needs no alignment and the result is the same on any host byte
// order. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not
// fit a signed int.
inline uint32_t LoadLe(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t LoadBe(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void StoreLe(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline void StoreBe(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Feeds bytes to a hash of 64-byte blocks: tops up the partial block in
// `block` (`used` bytes of it filled), hashes whole blocks straight from the
// caller and keeps the tail. transform(p, n) hashes n blocks at p.
template <class Transform>
void FeedBlocks(uint8_t* block, size_t used, const uint8_t* data, size_t length, Transform transform) {
  // `used` must be below 64 and must be worked out before the caller adds `length` to its count.
  // With 60 bytes held and 100 arriving, 4 complete the block, 64 are hashed from the caller's
  // memory and 32 are kept.
  if (used) {
    size_t take = 64 - used;
    if (length < take) {
      memcpy(block + used, data, length);
      return;
    }
    memcpy(block + used, data, take);
    transform(block, 1);
    data += take;
    length -= take;
  }
  if (length >= 64) {
    transform(data, length / 64);
    data += length & ~size_t(63);
    length &= 63;
  }
  // The block is empty at this point, so the tail, 0 to 63 bytes, starts at its front.
  memcpy(block, data, length);
}

// ---- MD4 (RFC 1320) ----

struct Md4Context {
  // Splitting at 2^29 bytes is splitting at 2^32 bits, so countHigh is already the upper word of
  // the length in bits.
  uint32_t count;      // bytes modulo 2^29
  uint32_t countHigh;  // units of 2^29 bytes
  uint32_t a, b, c, d;
  uint8_t block[64];
};

// Instead of naming the registers differently in each step, the loops shift the values through a,
// b, c and d. Sixteen steps are four full turns, so the names line up again at the end of a round.
void Md4Transform(Md4Context& ctx, const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe(data + 4 * i);
    uint32_t a = ctx.a, b = ctx.b, c = ctx.c, d = ctx.d;
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int r1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = Rotl(a + f(b, c, d) + x[i], r1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static const int r2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
      // Walks the words by columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
      int k = (i % 4) * 4 + i / 4;
      uint32_t t = Rotl(a + g(b, c, d) + x[k] + 0x5A827999u, r2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static const int r3[4] = {3, 9, 11, 15};
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = Rotl(a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, r3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    ctx.a += a, ctx.b += b, ctx.c += c, ctx.d += d;
  }
}

void Md4Update(Md4Context& ctx, const uint8_t* data, size_t length) {
  // Read before the count moves on, since it tells how much of ctx.block is filled.
  size_t used = ctx.count & 63;
  // Summed in 64 bits so that the carry survives: a count of 0x1FFFFFFF plus one byte becomes 0,
  // and countHigh goes up by one.
  uint64_t total = uint64_t(ctx.count) + length;
  ctx.count = uint32_t(total & 0x1FFFFFFFu);
  ctx.countHigh += uint32_t(total >> 29);
  FeedBlocks(ctx.block, used, data, length,
             [&](const uint8_t* blocks, size_t count) { Md4Transform(ctx, blocks, count); });
}

// MD4 and MD5 end alike: padding to 56 bytes modulo 64, the message length
// in bits (64 bits, little-endian), the state out, the context wiped.
template <class Context, void (*Update)(Context&, const uint8_t*, size_t)>
void FinishLittleEndian(Context& ctx, size_t used, uint32_t bitsLow, uint32_t bitsHigh, uint8_t out[16]) {
  uint8_t bits[8];
  StoreLe(bits, bitsLow);
  StoreLe(bits + 4, bitsHigh);
  static const uint8_t pad[64] = {0x80};
  // Pads by 1 to 64 bytes, so that the eight length bytes end a block exactly. With 55 bytes used
  // one byte is enough; with 56 the length no longer fits, and 64 bytes carry the padding into the
  // next block.
  Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
  // The length was passed in by value before the padding, because Update counts the padding bytes
  // too.
  Update(ctx, bits, 8);
  StoreLe(out, ctx.a), StoreLe(out + 4, ctx.b), StoreLe(out + 8, ctx.c), StoreLe(out + 12, ctx.d);
  memset(&ctx, 0, sizeof ctx);
}

void Md4Final(Md4Context& ctx, uint8_t out[16]) {
  // (count << 3) never carries: count < 2^29
  FinishLittleEndian<Md4Context, Md4Update>(ctx, ctx.count & 63, ctx.count << 3, ctx.countHigh, out);
}

// ---- MD5 (RFC 1321) ----

struct Md5Context {
  uint32_t a, b, c, d;
  // A 64-bit byte count in two halves; Md5Final turns it into bits.
  uint32_t countLow, countHigh;  // bytes
  uint8_t block[64];
};

// Hashes one 64-byte block. Four groups of 16 steps differ in the mixing function and in the order
// of the words: step 16 reads word 1, step 32 word 5, step 48 word 0.
void Md5Transform(Md5Context& ctx, const uint8_t* data) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe(data + 4 * i);
  uint32_t a = ctx.a, b = ctx.b, c = ctx.c, d = ctx.d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d), g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d, g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d), g = (7 * i) % 16;
    }
    // `a` has already gone into the new b when it is overwritten, so t only needs to carry the old
    // d.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + k[i] + x[g], r[i]);
    a = t;
  }
  ctx.a += a, ctx.b += b, ctx.c += c, ctx.d += d;
}

void Md5Update(Md5Context& ctx, const uint8_t* data, size_t length) {
  size_t used = ctx.countLow & 63;
  uint32_t before = ctx.countLow;
  ctx.countLow += uint32_t(length);
  // An unsigned sum smaller than before has wrapped: 0xFFFFFFF0 plus 0x20 gives 0x10 and a carry.
  if (ctx.countLow < before) ctx.countHigh++;
  // Widened first, because shifting a 32-bit size_t by 32 would be undefined.
  ctx.countHigh += uint32_t(uint64_t(length) >> 32);
  while (length > 0) {
    size_t take = 64 - used;
    if (take > length) take = length;
    memcpy(ctx.block + used, data, take);  // each block goes through the buffer
    used += take;
    data += take;
    length -= take;
    if (used == 64) {
      Md5Transform(ctx, ctx.block);
      used = 0;
    }
  }
}

void Md5Final(Md5Context& ctx, uint8_t out[16]) {
  // Bytes become bits by a shift of 3 across both words. The top three bits of countLow would be
  // lost from the low word, so they move to the high one: 0x20000000 bytes give 0 and 1.
  FinishLittleEndian<Md5Context, Md5Update>(ctx, ctx.countLow & 63, ctx.countLow << 3,
                                            (ctx.countHigh << 3) | (ctx.countLow >> 29), out);
}

// ---- SHA-1 (FIPS 180-1) ----

struct Sha1Context {
  uint32_t h[5];
  uint32_t spare;
  uint64_t count;  // bytes
  uint8_t block[64];
};

// Hashes one block. The 16 big-endian words are stretched to 80, each later one mixed from four
// earlier ones, and each step uses up one word.
void Sha1Transform(Sha1Context& ctx, const uint8_t* data) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe(data + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = ctx.h[0], b = ctx.h[1], c = ctx.h[2], d = ctx.h[3], e = ctx.h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6u;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d, d = c, c = Rotl(b, 30), b = a, a = t;
  }
  ctx.h[0] += a, ctx.h[1] += b, ctx.h[2] += c, ctx.h[3] += d, ctx.h[4] += e;
}

void Sha1Update(Sha1Context& ctx, const uint8_t* data, int64_t length) {
  // Leaves before the cast to size_t, which would turn a negative length into a huge one.
  if (length <= 0) return;
  size_t used = size_t(ctx.count & 63);
  ctx.count += uint64_t(length);
  FeedBlocks(ctx.block, used, data, size_t(length), [&](const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) Sha1Transform(ctx, blocks);
  });
}

void Sha1WriteDigest(const Sha1Context& ctx, uint8_t out[20]) {
  for (int i = 0; i < 5; ++i) StoreBe(out + 4 * i, ctx.h[i]);
}

void Sha1Final(Sha1Context& ctx, uint8_t out[20]) {
  uint8_t bits[8];
  // Taken before the padding, which goes through Sha1Update and raises the count.
  uint64_t bitCount = ctx.count << 3;
  // Most significant byte first, unlike the length in MD4 and MD5.
  for (int i = 0; i < 8; ++i) bits[i] = uint8_t(bitCount >> (56 - 8 * i));
  static const uint8_t pad[64] = {0x80};
  size_t used = size_t(ctx.count & 63);
  Sha1Update(ctx, pad, int64_t(used < 56 ? 56 - used : 120 - used));
  Sha1Update(ctx, bits, 8);
  // Clears the buffered bytes and the count but leaves h, which Sha1WriteDigest still has to read.
  memset(ctx.block, 0, sizeof ctx.block);
  ctx.count = 0;
  Sha1WriteDigest(ctx, out);
}

// The digest so far, from a copy: the message may go on.
template <class Context, void (*Final)(Context&, uint8_t*)>
void FinalOfCopy(const Context& ctx, int32_t size, GBuffer& result) {
  // The final functions pad the message and clear their context, which would destroy the running
  // state.
  Context work = ctx;
  result.Resize(size);
  Final(work, result.Data());
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* bytes, uint32_t length) {
  if (length == 0) return crc;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The register is kept inverted between calls. Start with 0 and pass each result to the next
  // call: the inversion here undoes the one at the end, so "ab" followed by "c" gives the CRC of
  // "abc".
  uint32_t reg = ~crc;
  for (uint32_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kCrcTable.entries[(reg ^ p[i]) & 0xFF];
  return ~reg;
}

struct GDigest::State {
  int32_t type = 0;
  // `type` tells which member is in use. It is set in the constructor before Reset fills that
  // member, and must not change afterwards.
  union {
    uint32_t crc;
    Md4Context md4;
    Md5Context md5;
    Sha1Context sha1;
  };
  GBuffer result;  // cached result; empty when none
  State() : md4() {}
};

GDigest::GDigest(int32_t type) : m_state(new State) {
  m_state->type = type;
  Reset();
}

GDigest::~GDigest() { DeleteState(); }

void GDigest::DeleteState() {
  delete m_state;
  m_state = nullptr;
}

int32_t GDigest::GetType() const { return m_state ? m_state->type : -1; }

void GDigest::Reset() {
  if (!m_state) return;
  State& s = *m_state;
  s.result.Clear();
  switch (s.type) {
    case Crc32Low8:
    case Crc32Low16:
    case Crc32: s.crc = 0; break;
    case Md4:
      // The block needs no clearing: a count of 0 means that none of its bytes are used.
      s.md4.count = s.md4.countHigh = 0;
      s.md4.a = 0x67452301u, s.md4.b = 0xEFCDAB89u, s.md4.c = 0x98BADCFEu, s.md4.d = 0x10325476u;
      break;
    case Md5:
      s.md5.countLow = s.md5.countHigh = 0;
      s.md5.a = 0x67452301u, s.md5.b = 0xEFCDAB89u, s.md5.c = 0x98BADCFEu, s.md5.d = 0x10325476u;
      break;
    case Sha1:
      s.sha1.count = 0;
      s.sha1.h[0] = 0x67452301u, s.sha1.h[1] = 0xEFCDAB89u, s.sha1.h[2] = 0x98BADCFEu;
      s.sha1.h[3] = 0x10325476u, s.sha1.h[4] = 0xC3D2E1F0u;
      break;
    // An unknown type is accepted, but Update ignores its bytes and Final returns an empty buffer.
    default: break;
  }
}

void GDigest::Update(int32_t length, const void* bytes) {
  // An empty or null piece leaves the cached result in place, since the message has not changed.
  if (!m_state || length <= 0 || !bytes) return;
  State& s = *m_state;
  const auto* p = static_cast<const uint8_t*>(bytes);
  switch (s.type) {
    case Crc32Low8: s.result.Clear(); s.crc = Crc32Update(s.crc, p, uint32_t(length)) & 0xFFu; break;
    case Crc32Low16: s.result.Clear(); s.crc = Crc32Update(s.crc, p, uint32_t(length)) & 0xFFFFu; break;
    case Crc32: s.result.Clear(); s.crc = Crc32Update(s.crc, p, uint32_t(length)); break;
    case Md4: s.result.Clear(); Md4Update(s.md4, p, size_t(length)); break;
    case Md5: s.result.Clear(); Md5Update(s.md5, p, size_t(length)); break;
    case Sha1: s.result.Clear(); Sha1Update(s.sha1, p, int64_t(length)); break;
    default: break;
  }
}

GBuffer GDigest::Final() {
  if (!m_state) return GBuffer();
  State& s = *m_state;
  // Repeated calls without an Update between them return the stored bytes again.
  if (!s.result.IsEmpty()) return s.result;
  switch (s.type) {
    case Crc32Low8:
    case Crc32Low16:
    case Crc32: {
      int32_t n = s.type == Crc32Low8 ? 1 : s.type == Crc32Low16 ? 2 : 4;
      s.result.Resize(n);
      // Low byte first: a 32-bit value of 0x12345678 is stored as 78 56 34 12.
      for (int32_t i = 0; i < n; ++i) s.result.Data()[i] = uint8_t(s.crc >> (8 * i));
      break;
    }
    case Md4:
      FinalOfCopy<Md4Context, Md4Final>(s.md4, 16, s.result);
      break;
    case Md5:
      FinalOfCopy<Md5Context, Md5Final>(s.md5, 16, s.result);
      break;
    case Sha1:
      FinalOfCopy<Sha1Context, Sha1Final>(s.sha1, 20, s.result);
      break;
    default: return GBuffer();
  }
  return s.result;
}
