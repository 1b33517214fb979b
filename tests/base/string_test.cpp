/*
 * Checks the UTF-16 string GString and the byte buffer GBuffer by the exact text, lengths and
 * capacities they give. Narrow text enters through a code page and leaves through ToMultiByte or
 * ToUtf8, and the conversion tests follow it in both directions. Other tests cover who owns the
 * characters, comparison, number parsing and printing, searching and cutting. The expected values
 * also fix what happens at the edges: negative positions, empty text, bad radixes and invalid
 * bytes.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/gstring.h"
#include "platform/os/codepage.h"

namespace {

std::string U8(const GString& s) { return s.Utf8(); }

TEST(String, AllocatesInStepsOfSixteen) {
  // Capacity leaves room for two units after the text and rounds up to 16: 15 + 2 = 17 needs 32,
  // while 14 + 2 = 16 fits exactly.
  EXPECT_EQ(GString(u"123456789012345").Capacity(), 32);  // 15 characters
  EXPECT_EQ(GString(u"12345678901234").Capacity(), 16);   // 14 characters

  GString s(u"0123456789012345678901234567890123456789");  // 40
  int32_t capacity = s.Capacity();
  s = u"";
  EXPECT_EQ(s.Length(), 0);
  EXPECT_STREQ(s.ToUtf8(), "");
  EXPECT_EQ(s.Capacity(), capacity);  // the own buffer stays
  s = u"0123456789012345678901234567890123456789";
  s = "";
  EXPECT_EQ(s.Length(), 0);

  GString grow;
  for (int i = 0; i < 100; ++i) grow.Append(u"x");
  EXPECT_EQ(grow.Length(), 100);
  EXPECT_EQ(grow.Capacity() % 16, 0);
  EXPECT_GE(grow.Capacity(), 102);
  grow = u"short";  // more than a step shorter: the allocation shrinks
  EXPECT_EQ(grow.Capacity(), 16);
}

TEST(String, NarrowInputIsCutAtTheFirstInvalidSequence) {
  // The literal is split because d, e and f are hex digits and would otherwise be read as part of
  // the \xFF escape.
  const char bytes[] = "abc\xFF" "def";
  GString s(bytes, -1, 65001);
  EXPECT_EQ(U8(s), "abc");
  EXPECT_EQ(GString::ValidMultiByteLength(7, bytes, 65001), 3);
  // An incomplete character at the end is dropped too.
  EXPECT_EQ(GString::ValidMultiByteLength(4, "ab\xE4\xB8", 65001), 2);
  EXPECT_EQ(U8(GString("\xE4\xB8\xAD", -1, 65001)), "\xE4\xB8\xAD");
}

TEST(String, CodePagesRoundTrip) {
  // "中文测试" and a character outside GBK (U+20000) that GB18030 holds.
  const std::u16string chinese = u"\u4E2D\u6587\u6D4B\u8BD5";
  // In UTF-16 this is a surrogate pair, two units for one character, and it must come back as the
  // same pair.
  const std::u16string beyond = u"\U00020000";
  struct Case {
    int codePage;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {936, chinese, "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4"},
      {54936, chinese, "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4"},
      {54936, beyond, "\x95\x32\x82\x36"},
      {950, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5"},
      {65001, chinese, "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    GString wide(c.text);
    int32_t bytes = 0;
    // The byte count comes back through the pointer, so the comparison covers the exact length
    // instead of stopping at a zero byte.
    const char* narrow = wide.ToMultiByte(c.codePage, &bytes);
    EXPECT_EQ(std::string(narrow, size_t(bytes)), c.bytes);
    GString back(c.bytes.data(), int32_t(c.bytes.size()), c.codePage);
    EXPECT_EQ(back.ToU16(), c.text);
  }
  // GBK cannot hold U+20000: '?' stands in.
  GString outside(beyond);
  // The surrogate pair gives one question mark, not one for each of its two units.
  EXPECT_STREQ(outside.ToMultiByte(936), "?");
  // A GBK lead byte without its trail byte is invalid input.
  EXPECT_EQ(GString("\xD6\xD0\xD6", -1, 936).Length(), 1);
}

TEST(String, NarrowCacheFollowsTheCodePageAsked) {
  // One object is asked for several code pages in turn, so a narrow copy kept from an earlier call
  // must not answer for another page.
  GString s(u"\u4E2D");
  EXPECT_STREQ(s.ToMultiByte(65001), "\xE4\xB8\xAD");
  EXPECT_STREQ(s.ToMultiByte(936), "\xD6\xD0");  // not the UTF-8 copy again
  EXPECT_STREQ(s.ToUtf8(), "\xE4\xB8\xAD");
  int32_t bytes = 0;
  // Code page 1200 is little-endian UTF-16, so U+4E2D comes out as the bytes 2D 4E.
  EXPECT_EQ(memcmp(s.ToMultiByte(1200, &bytes), "\x2D\x4E", 2), 0);
  EXPECT_EQ(bytes, 2);
}

TEST(String, CopyOfAWrappedStringOwnsItsText) {
  char16_t text[] = u"borrowed";
  GString wrapped;
  // Wrap takes the caller's pointer without copying, so the array has to outlive the wrapping
  // string or its first change.
  wrapped.Wrap(text);
  EXPECT_TRUE(wrapped.IsBorrowed());
  EXPECT_EQ(wrapped.Text(), text);
  GString copy(wrapped);
  GString assigned;
  assigned = wrapped;
  // Writing to the caller's array after both copies were made shows whether they still read from
  // it.
  text[0] = u'X';
  EXPECT_TRUE(copy.Equals(u"borrowed"));
  EXPECT_TRUE(assigned.Equals(u"borrowed"));
  EXPECT_FALSE(copy.IsBorrowed());
  wrapped.Append(u"!");  // the first change copies; the caller's text is untouched
  EXPECT_FALSE(wrapped.IsBorrowed());
  EXPECT_EQ(std::u16string(text), u"Xorrowed");
}

TEST(String, Compare) {
  GString empty, a(u"A"), lower(u"a");
  EXPECT_LT(empty.Compare(a), 0);
  EXPECT_GT(a.Compare(empty), 0);
  EXPECT_EQ(empty.Compare(GString()), 0);
  // With -1 this string compares by unit value, 'A' (65) before 'a' (97). With 0 the case is
  // ignored.
  EXPECT_LT(a.Compare(lower, -1), 0);
  EXPECT_EQ(a.Compare(lower, 0), 0);
  GString folding(u"A");
  folding.SetCaseSensitive(0);
  EXPECT_TRUE(folding.Equals(u"a"));
  EXPECT_EQ(GString(u"Speakers").CompareNoCase("SPEAKERS"), 0);
  // The result must be exactly 1, not the difference of the units, which would be 254.
  EXPECT_EQ(GString(u"\xFF\xFF").Compare(u"\x01", 1), 1);  // unsigned units
}

// The prefixes 0x, #, &H, #h and & select hex, but a leading zero alone stays decimal. Parsing
// ends at the first character that is no digit, so -12x gives -12, and a plus sign is not
// accepted. Values past the signed range wrap: 2^64 - 1 becomes -1.
TEST(String, ToInt64) {
  struct Case {
    const char16_t* text;
    int64_t value;
  } cases[] = {
      {u"0x1F", 31}, {u"#1f", 31},  {u"&H1F", 31},          {u"#h1f", 31}, {u"&1F", 31},
      {u"-12x", -12}, {u"0123", 123}, {u"+5", 0},           {u"", 0},      {u"0xg", 0},
      {u"-9223372036854775808", INT64_MIN}, {u"18446744073709551615", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(GString(c.text).ToInt64(), c.value) << U8(GString(c.text));
}

// A minus sign appears in radix 10, while in radixes 2 and 16 a negative value prints as its two's
// complement bits, 32 or 64 wide by the function used. Radix 99 is out of range and falls back to
// 10.
TEST(String, NumberText) {
  struct Case {
    GString text;
    const char* expected;
  } cases[] = {
      {GString::FromInt(-255, 10), "-255"},
      {GString::FromInt(255, 16), "ff"},
      {GString::FromInt(255, 99), "255"},
      {GString::FromInt(0, 2), "0"},
      {GString::FromUInt(0xFFFFFFFFu, 2), "11111111111111111111111111111111"},
      {GString::FromUInt(35, 36), "z"},
      {GString::FromUInt(4294967295u), "4294967295"},
      {GString::FromInt(INT32_MIN, 10), "-2147483648"},
      {GString::FromInt64(INT64_MIN, 10), "-9223372036854775808"},
      {GString::FromInt64(INT64_MAX, 36), "1y2p0ij32e8e7"},
      {GString::FromInt64(-1, 2),
       "1111111111111111111111111111111111111111111111111111111111111111"},
      {GString::FromInt(-1, 16), "ffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(c.text), c.expected);
  for (int radix = 2; radix <= 36; ++radix) {
    std::u16string text = GString::FromInt64(123456789, radix).ToU16();
    // Parsing with the standard library checks the digits independently of ToInt64.
    EXPECT_EQ(std::stoll(std::string(text.begin(), text.end()), nullptr, radix), 123456789) << radix;
  }
}

TEST(String, FindSplitMidLeft) {
  GString hay(u"xAbab");
  // The second argument turns case sensitivity on: "ab" is then found at 3, and without it "Ab" at
  // 1 matches first.
  EXPECT_EQ(hay.Find(0, 1, GString(u"ab")), 3);
  EXPECT_EQ(hay.Find(0, 0, GString(u"ab")), 1);
  EXPECT_EQ(hay.Find(-1, 1, GString(u"ab")), 3);
  EXPECT_EQ(hay.Find(0, 1, GString()), -1);
  EXPECT_EQ(GString(u"Speakers").Find(0, 0, GString(u"Stereo")), -1);

  // The default separator is "->". Two separators make three pieces, so the trailing one leaves an
  // empty last piece, whereas an empty string gives none.
  auto pieces = GString(u"a->b->").Split();
  ASSERT_EQ(pieces.Count(), 3);
  EXPECT_EQ(U8(pieces.At(0)), "a");
  EXPECT_EQ(U8(pieces.At(1)), "b");
  EXPECT_TRUE(pieces.At(2).IsEmpty());
  EXPECT_EQ(GString(u"->").Split().Count(), 2);
  EXPECT_EQ(GString(u"a,,b").Split(GString(u",")).Count(), 3);
  EXPECT_EQ(GString().Split().Count(), 0);

  GString hello(u"hello");
  // A negative start counts from the end, 5 - 2 = 3, and a length of -1 takes the rest.
  EXPECT_EQ(U8(hello.Mid(-2, -1)), "lo");
  EXPECT_EQ(U8(hello.Left(-1)), "hello");
  EXPECT_EQ(U8(hello.Left(2)), "he");
  EXPECT_EQ(U8(hello.Mid(5)), "");
  EXPECT_EQ(U8(hello.Mid(1, 0)), "");
  EXPECT_EQ(U8(hello.Mid(1, 100)), "ello");

  GString s(u"ac");
  s.InsertChar(1, u'b');
  // Positions outside the text are clamped to its start or end, and inserting a zero character
  // changes nothing.
  s.InsertChar(-100, u'>');
  s.Insert(100, GString(u"<"));
  s.InsertChar(0, u'\0');
  EXPECT_EQ(U8(s), ">abc<");
  EXPECT_EQ(U8(GString(u"a") + u"b" + GString(u"c") + "d"), "abcd");
  // The argument ends at the string's own terminator, index 5, which is where the first appended
  // character lands. Its length must therefore be known before copying starts.
  s.Append(s.Text() + 1);  // appending a piece of itself
  EXPECT_EQ(U8(s), ">abc<abc<");
}

TEST(Buffer, KeepsTwoZeroBytesAndGrowsByThirtyTwo) {
  GBuffer b(std::string(30, 'x').c_str());
  EXPECT_EQ(b.Length(), 30);
  EXPECT_EQ(b.Capacity(), 32);
  EXPECT_EQ(b.Data()[30], 0);
  EXPECT_EQ(b.Data()[31], 0);
  // The 31 bytes and two zeros need 33, one more than the 32 available, so another step of 32 is
  // added.
  b.InsertChar(-1, 'y');  // before the last byte
  EXPECT_EQ(b.Capacity(), 64);
  EXPECT_EQ(b.View().substr(28), "xyx");
  EXPECT_EQ(b.Data()[31], 0);
  EXPECT_EQ(b.Data()[32], 0);

  // An integer argument is a length, and a negative one gives an empty buffer.
  GBuffer zeros(5);
  EXPECT_EQ(zeros.Length(), 5);
  EXPECT_EQ(GBuffer(-3).Length(), 0);

  // 0x0A checks that a byte below 16 keeps its leading zero.
  const uint8_t raw[] = {0x0A, 0xFF};
  EXPECT_EQ(GBuffer(raw, 2).ToHex().View(), "0aff");
  EXPECT_EQ(GBuffer(raw, 2).ToHex(true).View(), "0AFF");
  EXPECT_EQ(GBuffer().ToHex().Length(), 0);
  EXPECT_EQ(GBuffer("abcdef").Left(3).View(), "abc");
  EXPECT_EQ(GBuffer("ab").Left(9).View(), "ab");

  GBuffer boundary("xyz");
  boundary.PrependDashes();
  EXPECT_EQ(boundary.View(), "--xyz");
  EXPECT_EQ(MultipartContentType(GBuffer("B")).View(), "multipart/form-data; boundary=B");
  // Three more dashes go in after the two already there, which makes five.
  boundary.InsertFill(2, '-', 3);
  EXPECT_EQ(boundary.View(), "-----xyz");
}

}  // namespace
