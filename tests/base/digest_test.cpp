/*
 * Checks GDigest and the SYSTEMTIME conversions against known values. Many digest cases go through
 * DigestOf, which feeds a message whole or in two pieces and returns the result as hex text; cases
 * that need several steps drive a GDigest directly. The time cases turn dates into milliseconds or
 * Unix seconds and back, with leap years and the first and last years as edges.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/gdigest.h"
#include "base/timeutil.h"
#include "tests/fixtures/base/system_time.h"

namespace {

std::string Hex(GDigest& d) { return std::string(d.Final().ToHex().View()); }

// A split past the end, or none, means one Update with the whole message. A split equal to the
// size is still allowed and makes the second Update zero bytes long.
std::string DigestOf(int type, const std::string& message, size_t split = std::string::npos) {
  GDigest d(type);
  if (split == std::string::npos || split > message.size()) {
    d.Update(int32_t(message.size()), message.data());
  } else {
    d.Update(int32_t(split), message.data());
    d.Update(int32_t(message.size() - split), message.data() + split);
  }
  return Hex(d);
}

const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

TEST(Digest, PublishedVectors) {
  struct Case {
    int type;
    std::string message;
    const char* hex;
  } cases[] = {
      {GDigest::Md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {GDigest::Md4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {GDigest::Md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {GDigest::Md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {GDigest::Md4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {GDigest::Md4, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {GDigest::Md4, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      {GDigest::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {GDigest::Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {GDigest::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {GDigest::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {GDigest::Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {GDigest::Md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {GDigest::Md5, kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
      {GDigest::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {GDigest::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {GDigest::Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {GDigest::Crc32, "123456789", "2639f4cb"},
      {GDigest::Crc32Low16, "123456789", "2639"},
      {GDigest::Crc32Low8, "123456789", "26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(DigestOf(c.type, c.message), c.hex);
    // Any split of the input gives the same digest.
    for (size_t split : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64)}) {
      // The order of the type constants matters here, because a narrow CRC, unlike the full one,
      // changes with the split. Splits at or past the end are skipped too: a 62-byte message takes
      // 1, 55 and 56 but not 63 or 64.
      if (c.type >= GDigest::Crc32 && split < c.message.size()) {
        EXPECT_EQ(DigestOf(c.type, c.message, split), c.hex) << split;
      }
    }
  }
}

TEST(Digest, MillionAs) {
  GDigest d(GDigest::Sha1);
  std::string block(1000, 'a');
  // 1000 is not a multiple of the 64-byte SHA-1 block (15 * 64 + 40), so calls keep ending inside
  // a block and the carried-over bytes are tested as well.
  for (int i = 0; i < 1000; ++i) d.Update(1000, block.data());
  EXPECT_EQ(Hex(d), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digest, NarrowCrcsContinueFromTheTruncatedValue) {
  // The digest bytes come out lowest first: the CRC-32 of "abc" is 0x352441C2, printed as
  // c2412435, so the 16-bit form is c241 and the 8-bit form c2.
  EXPECT_EQ(DigestOf(GDigest::Crc32Low8, "abc"), "c2");
  EXPECT_EQ(DigestOf(GDigest::Crc32Low8, "abc", 1), "fe");
  EXPECT_EQ(DigestOf(GDigest::Crc32Low16, "abc"), "c241");
  EXPECT_EQ(DigestOf(GDigest::Crc32Low16, "abc", 1), "75a9");
  EXPECT_EQ(DigestOf(GDigest::Crc32, "abc"), "c2412435");
  EXPECT_EQ(DigestOf(GDigest::Crc32, "abc", 1), "c2412435");
  EXPECT_EQ(Crc32Update(0x1234, "x", 0), 0x1234u);
}

TEST(Digest, FinalDoesNotEndTheMessage) {
  for (int type : {GDigest::Md4, GDigest::Md5, GDigest::Sha1, GDigest::Crc32}) {
    GDigest d(type);
    d.Update(1, "a");
    // Final must leave the running state alone, so a second call gives the same bytes and a later
    // Update goes on from "a" to "abc". Only Reset starts a new message.
    GBuffer first = d.Final();
    EXPECT_EQ(d.Final(), first);
    d.Update(2, "bc");
    EXPECT_EQ(std::string(d.Final().ToHex().View()), DigestOf(type, "abc"));
    d.Reset();
    EXPECT_EQ(std::string(d.Final().ToHex().View()), DigestOf(type, ""));
  }
  EXPECT_EQ(DigestOf(GDigest::Crc32, ""), "00000000");
  // An unknown type accepts data without failing and shows itself only by an empty result, while
  // the CRC-32 of no data is still four zero bytes.
  GDigest unknown(9);
  unknown.Update(3, "abc");
  EXPECT_TRUE(unknown.Final().IsEmpty());
}

TEST(Digest, SigningInputIsFortyLowerCaseDigits) {
  GDigest d(GDigest::Sha1);
  std::string secret(40, 'S');
  // Only the first 32 of the 40 bytes go in, so the message is 32 + 6 + 10 = 48 bytes. The test
  // checks the form of the result, not its value.
  d.Update(32, secret.data());
  d.Update(6, "123456");
  d.Update(10, "1700000000");
  std::string hex(d.Final().ToHex().View());
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Time, MillisecondsSinceYearOne) {
  // SYSTEMTIME lists year, month, weekday, day, hour, minute, second, millisecond, so the third
  // number is the weekday and the fourth the day.
  EXPECT_EQ(SystemTimeToMs(SYSTEMTIME{1, 1, 0, 1, 0, 0, 0, 0}), 0);
  EXPECT_EQ(SystemTimeToMs(SYSTEMTIME{1970, 1, 0, 1, 0, 0, 0, 0}), 62135596800000LL);
  EXPECT_EQ(SystemTimeToUnixTime(SYSTEMTIME{1970, 1, 0, 1, 0, 0, 0, 999}), 0u);
  EXPECT_EQ(SystemTimeToUnixTime(SYSTEMTIME{2000, 1, 0, 1, 0, 0, 0, 0}), 946684800u);
  // 2000 divides by 400 and is a leap year, so 29 February is followed by 1 March. 1900 is not
  // one, so there 28 February is.
  EXPECT_EQ(SystemTimeToUnixTime(SYSTEMTIME{2000, 3, 0, 1, 0, 0, 0, 0}) -
                SystemTimeToUnixTime(SYSTEMTIME{2000, 2, 0, 29, 0, 0, 0, 0}),
            86400u);
  EXPECT_EQ(SystemTimeToUnixTime(SYSTEMTIME{1900, 3, 0, 1, 0, 0, 0, 0}) -
                SystemTimeToUnixTime(SYSTEMTIME{1900, 2, 0, 28, 0, 0, 0, 0}),
            86400u);
  EXPECT_EQ(SystemTimeToMs(SYSTEMTIME{2024, 5, 3, 17, 1, 2, 3, 4}),
            SystemTimeToMs(SYSTEMTIME{2024, 5, 6, 17, 1, 2, 3, 4}));  // weekday ignored
  EXPECT_EQ(SystemTimeToUnixTime(SYSTEMTIME{2026, 12, 6, 12, 13, 14, 15, 0}), 1797081255u);
}

TEST(Time, MsToSystemTimeIsTheInverse) {
  const SYSTEMTIME samples[] = {
      {1, 1, 0, 1, 0, 0, 0, 0},         {1600, 2, 0, 29, 23, 59, 59, 999},
      {1900, 2, 0, 28, 12, 0, 0, 0},    {1900, 3, 0, 1, 0, 0, 0, 0},
      {2000, 2, 0, 29, 1, 2, 3, 4},     {2000, 12, 0, 31, 23, 59, 59, 999},
      {2026, 12, 0, 12, 13, 19, 25, 5}, {9999, 12, 0, 31, 0, 0, 0, 0},
  };
  // The samples leave the weekday at 0, so it stays out of this comparison; the last check covers
  // it with a Saturday, day 6.
  for (const SYSTEMTIME& t : samples) {
    SYSTEMTIME back = MsToSystemTime(SystemTimeToMs(t));
    EXPECT_TRUE(castdesk::test::SameDateAndTime(back, t));
    EXPECT_EQ(back.wMilliseconds, t.wMilliseconds);
  }
  EXPECT_EQ(MsToSystemTime(SystemTimeToMs(SYSTEMTIME{2026, 12, 0, 12, 0, 0, 0, 0})).wDayOfWeek, 6);
}

}  // namespace
