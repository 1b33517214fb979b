/*
 * Tests GUrl's parsing, host splitting, query editing and percent coding, and the HZ codec it
 * reaches through the os code page functions. Most tests walk a table of literal cases, build a
 * GUrl from UTF-8 text and compare its public fields, or the request target rebuilt from them, as
 * UTF-8 strings. The tests build their own objects and can run in any order. What they share is
 * the process-wide count of converter opens, so the reuse test compares differences of that count
 * and not its absolute value.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/net/gurl.h"
#include "platform/os/codepage.h"

// Counts the converters opened, and opens them.
std::atomic<int> g_iconvOpens{0};
// Defined in the test program with C linkage and the library's signature, so the dynamic linker
// binds iconv_open calls here first. The count rises before the real call, so a failed open is
// counted too.
extern "C" iconv_t iconv_open(const char* to, const char* from) {
  using Open = iconv_t (*)(const char*, const char*);
  // RTLD_NEXT looks up the next definition after this one; calling iconv_open by name here would
  // recurse without end. The static is initialised once even when two threads arrive together.
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "iconv_open"));
  ++g_iconvOpens;
  return real(to, from);
}

namespace {

std::string U8(const GString& s) { return s.Utf8(); }
GString W(const std::string& utf8) { return GString::FromUtf8(utf8); }

// A name without '=' prints the same as one with an empty value: "c?x" and "c?x=" both give "x=".
std::string Query(const GUrl& url) {
  std::string text;
  for (int32_t i = 0; i < url.m_query.Count(); ++i) {
    if (i > 0) text += "|";
    text += U8(url.m_query[i].name) + "=" + U8(url.m_query[i].value);
  }
  return text;
}

// Copies the bytes, so the result does not depend on the lifetime of the buffer behind the view.
std::string Target(const GUrl& url) { return std::string(url.GetRequestTarget().View()); }

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;
  // The explicit port if there is one, otherwise the scheme's: 1935 for rtmp, 443 for https in any
  // case, 21 for ftp, and 80 for an unknown or absent scheme.
  int defaultedPort;
  const char* path;
  // The part of the path after its last '/', so empty for a path that ends in '/'.
  const char* fileName;
  // What follows the last ';' of the path, once fragment and query are cut off: "/a;b;c?x" leaves
  // path "/a;b" and params "c", and the ';' in "#f;g" stays in the fragment.
  const char* params;
  const char* query;  // pairs as name=value joined by '|'
  const char* fragment;
  // Takes the whole host when there is nothing to split, as for an IP address or a name without
  // dots; domain is then empty.
  const char* subDomain;
  const char* domain;
};

TEST(Url, ParsesIntoParts) {
  const ParseCase cases[] = {
      {"rtmp://live.example.com/app/stream", "rtmp", "", "", "live.example.com", 0, 1935,
       "/app/stream", "stream", "", "", "", "live", "example.com"},
      // Stream key in the path, token in the query (decoded).
      {"rtmp://push.example.com.cn:1936/live/key_AB12?token=abc%3D%3D&expire=1700000000", "rtmp", "",
       "", "push.example.com.cn", 1936, 1936, "/live/key_AB12", "key_AB12", "",
       "token=abc==|expire=1700000000", "", "push", "example.com.cn"},
      {"https://user:pw@a.example.com.cn:8080/a/b.php?x=1&y=&z#top", "https", "user", "pw",
       "a.example.com.cn", 8080, 8080, "/a/b.php", "b.php", "", "x=1|y=|z=", "top", "a",
       "example.com.cn"},
      {"rtmp://user@host.example.org/app", "rtmp", "user", "", "host.example.org", 0, 1935, "/app",
       "app", "", "", "", "host", "example.org"},
      // The last '@' ends the user part.
      {"http://u:p@ss@h.example.com/", "http", "u", "p@ss", "h.example.com", 0, 80, "/", "", "", "",
       "", "h", "example.com"},
      {"HTTPS://Example.com", "HTTPS", "", "", "Example.com", 0, 443, "/", "", "", "", "", "",
       "Example.com"},
      {"ftp://files", "ftp", "", "", "files", 0, 21, "/", "", "", "", "", "files", ""},
      {"other://h/", "other", "", "", "h", 0, 80, "/", "", "", "", "", "h", ""},
      {"10.0.0.1", "", "", "", "10.0.0.1", 0, 80, "/", "", "", "", "", "10.0.0.1", ""},
      {"http://192.168.1.20:8080/x", "http", "", "", "192.168.1.20", 8080, 8080, "/x", "x", "", "",
       "", "192.168.1.20", ""},
      {"http://[::1]:8080/p", "http", "", "", "::1", 8080, 8080, "/p", "p", "", "", "", "::1", ""},
      {"http://[2001:db8::1]/v?a=1", "http", "", "", "2001:db8::1", 0, 80, "/v", "v", "", "a=1", "",
       "2001:db8::1", ""},
      // A '/' inside the query ends the authority.
      {"http://host?a=1/b", "http", "", "", "host?a=1", 0, 80, "/b", "b", "", "", "", "host?a=1", ""},
      {"rtmp:\\\\host\\dir\\ x", "rtmp", "", "", "host", 0, 1935, "/dir/x", "x", "", "", "", "host",
       ""},
      {"http://h/d/f;p?q=1#frag", "http", "", "", "h", 0, 80, "/d/f", "f", "p", "q=1", "frag", "h",
       ""},
      {"http://h/a;b;c?x", "http", "", "", "h", 0, 80, "/a;b", "a;b", "c", "x=", "", "h", ""},
      {"http://h/a;b#f;g", "http", "", "", "h", 0, 80, "/a", "a", "b", "", "f;g", "h", ""},
      {"http://h//a//b", "http", "", "", "h", 0, 80, "/a//b", "b", "", "", "", "h", ""},
      {"http://..www..example...com/", "http", "", "", "www.example.com", 0, 80, "/", "", "", "", "",
       "www", "example.com"},
      {"/only/a/path?k=v", "", "", "", "", 0, 80, "/only/a/path", "path", "", "k=v", "", "", ""},
      {"http://h:/x", "http", "", "", "h", 0, 80, "/x", "x", "", "", "", "h", ""},
      {"http://h:65535", "http", "", "", "h", 65535, 65535, "/", "", "", "", "", "h", ""},
      {"http://h/p?&&a=1&", "http", "", "", "h", 0, 80, "/p", "p", "", "a=1", "", "h", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    GUrl url;
    // The second argument turns percent decoding on, which is why "abc%3D%3D" is expected as
    // "abc==". A failure here ends the whole test, since the fields below would mean nothing.
    ASSERT_TRUE(url.Parse(W(c.text), true));
    EXPECT_EQ(U8(url.m_scheme), c.scheme);
    EXPECT_EQ(U8(url.m_user), c.user);
    EXPECT_EQ(U8(url.m_password), c.password);
    EXPECT_EQ(U8(url.m_host), c.host);
    EXPECT_EQ(url.m_port, c.port);
    EXPECT_EQ(url.GetPort(), c.defaultedPort);
    EXPECT_EQ(U8(url.m_path), c.path);
    EXPECT_EQ(U8(url.m_fileName), c.fileName);
    EXPECT_EQ(U8(url.m_params), c.params);
    EXPECT_EQ(Query(url), c.query);
    EXPECT_EQ(U8(url.m_fragment), c.fragment);
    EXPECT_EQ(U8(url.m_subDomain), c.subDomain);
    EXPECT_EQ(U8(url.m_domain), c.domain);
  }
}

TEST(Url, SplitsHostsAtKnownSuffixes) {
  struct Case {
    const char* host;
    const char* subDomain;
    const char* domain;
  } cases[] = {
      {"www.example.gd.cn", "www", "example.gd.cn"},
      {"a.b.example.mo.cn", "a.b", "example.mo.cn"},
      {"WWW.EXAMPLE.COM.CN", "WWW", "EXAMPLE.COM.CN"},
      {"x.example.org.uk", "x", "example.org.uk"},  // any pair that begins with org.
      {"x.example.gov.au", "x", "example.gov.au"},
      {"example.sh.cn", "", "example.sh.cn"},  // only two dots: the whole host
      {"x.ab.cn", "x", "ab.cn"},               // ab.cn is no suffix
      {"x.y.example.cn", "x.y", "example.cn"},
      {"a.b.c.d.e.f.g.h.example.com", "a.b.c.d.e.f.g.h", "example.com"},  // more than seven dots
      {"256.1.1.1", "256.1", "1.1"},  // not an address
      {"localhost", "localhost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    GUrl url(W(std::string("http://") + c.host + "/"));
    EXPECT_EQ(U8(url.m_subDomain), c.subDomain);
    EXPECT_EQ(U8(url.m_domain), c.domain);
  }
}

TEST(Url, RefusesBadPortsAndNeverCrashesOnJunk) {
  for (const char* text : {"http://h:65536/", "http://h:99999999999999999999/", "http://h:8o/",
                           "http://h:-1/", "http://[::1/", "http://[::1]x/", "http://[::1]:70000/"}) {
    SCOPED_TRACE(text);
    GUrl url;
    EXPECT_FALSE(url.Parse(W(text), true));
    // A failed parse must leave no half-filled URL behind, although the host stands before the bad
    // port in the text.
    EXPECT_TRUE(url.m_host.IsEmpty());
    EXPECT_TRUE(url.m_path.IsEmpty());
    EXPECT_EQ(url.m_port, 0);
  }
  // Texts that are odd but parse.
  for (const char* text : {"", ":/", "://", "?", "#", ";", "@", "http://@", "http://:@/", "%",
                           "%G0%", "a:/b:/c", "////", "http://h/%%%?%=%&=&#%", "..", "http://...",
                           "[]", "http://[]/"}) {
    SCOPED_TRACE(text);
    GUrl url;
    // The result is ignored on purpose: these texts only have to get through parsing and the two
    // getters, whatever the fields hold.
    url.Parse(W(text), true);
    url.GetRequestTarget();
    url.GetPort();
  }
}

TEST(Url, QueryParamsFollowTheListRules) {
  GUrl url(W("http://h/p?a=1&B=2"));
  url.SetQueryParam(u"b", u"3");  // any case
  url.SetQueryParam(u"c", u"");   // appended even when empty
  url.SetQueryParam(u"a", u"");   // removed
  // The replaced parameter keeps its stored name, "B" and not "b", and its place in the list.
  EXPECT_EQ(U8(url.GetQueryText()), "B=3&c=");
  // An empty name clears the whole list.
  url.SetQueryParam(u"", u"x");
  EXPECT_EQ(url.m_query.Count(), 0);
  EXPECT_EQ(U8(url.GetQueryText()), "");
}

TEST(Url, RequestTargetIsEncodedInTheUrlsCodePage) {
  GUrl url;
  // With false the escapes are kept as they came, so the target can be compared with the input.
  ASSERT_TRUE(url.Parse(W("http://h/d/f;p?q=1#frag"), false));
  EXPECT_EQ(Target(url), "/d/f;p?q=1#frag");

  // A URL given encoded is sent as given; a stray '%' is encoded.
  ASSERT_TRUE(url.Parse(W("http://h/a%20b c/?q=x%26y&r=50%&s=a|b"), false));
  // The raw blank in "b c" is dropped in parsing, not sent as %20, while the existing %20 and %26
  // are not encoded twice.
  EXPECT_EQ(Target(url), "/a%20bc/?q=x%26y&r=50%25&s=a%7Cb");

  ASSERT_TRUE(url.Parse(W("http://h/中文?k=中"), false));
  EXPECT_EQ(Target(url), "/%E4%B8%AD%E6%96%87?k=%E4%B8%AD");
  // The code page is read when the target is built, so changing it re-encodes the same text
  // without another parse.
  url.m_codePage = 54936;
  EXPECT_EQ(Target(url), "/%D6%D0%CE%C4?k=%D6%D0");
  url.m_codePage = 52936;  // HZ
  // HZ writes the GB bytes D6 D0 without their high bits, as 56 50 or "VP", between "~{" and "~}".
  // The braces are then escaped and the '~' is not.
  EXPECT_EQ(Target(url), "/~%7BVPND~%7D?k=~%7BVP~%7D");

  GBuffer encoded;
  std::string text = "a b/\xC3\xA4";
  // kPathSafe lets '/' through; the two UTF-8 bytes of the last letter get an escape each.
  GUrl::PercentEncode(encoded, text.data(), int32_t(text.size()), GUrl::kPathSafe);
  EXPECT_EQ(encoded.View(), "a%20b/%C3%A4");
}

TEST(Url, FormValuesArriveAsTheyWereSent) {
  // '&', '=' and '+' would split a form value or turn into a blank.
  EXPECT_EQ(GUrl::EncodeFormValue(W("a&b=c+d e/?:@~中")).View(), "a%26b%3Dc%2Bd%20e/?:@~%E4%B8%AD");
  EXPECT_EQ(GUrl::EncodeFormValue(W("100%")).View(), "100%25");
}

// Code pages are tried in order, UTF-8 first. D6 D0 fails there because D0 cannot follow the lead
// byte D6, so GB18030 is taken. An escaped zero byte ends the text, as "a%00b" shows.
TEST(Url, PercentDecodingFindsTheCodePage) {
  struct Case {
    const char* text;
    const char* decoded;
    int32_t codePage;
  } cases[] = {
      {"%E4%B8%AD%E6%96%87", "中文", 65001},
      {"%d6%d0%ce%c4", "中文", 54936},  // GB18030, lower-case digits
      // The UTF-8 prefix "A" fits but the rest does not: the whole text decides.
      {"%41%D6%D0%CE%C4", "A中文", 54936},
      // Big5 bytes are valid GB18030 as well; GB18030 comes first.
      {"%A4%A4%A4%E5", "\xE3\x81\x84\xE3\x82\x85", 54936},
      // HZ is 7-bit, and 7-bit text reads as UTF-8 first.
      {"~%7BVPND~%7D", "~{VPND~}", 65001},
      {"plain", "plain", 65001},
      {"a+b%20c", "a+b c", 65001},
      // Characters outside ASCII stay what they are around the escapes.
      {"中%E6%96%87", "中文", 65001},
      {"中%D6%D0", "中中", 54936},
      // No code page fits: the text stays undecoded.
      {"%FF%FE%FD", "%FF%FE%FD", 65001},
      {"%4", "%4", 65001},
      {"%zz%", "%zz%", 65001},
      {"a%00b", "a", 65001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no case expects, so a call that leaves it unset fails the check.
    int32_t codePage = -1;
    EXPECT_EQ(U8(GUrl::PercentDecode(W(c.text), &codePage)), c.decoded);
    EXPECT_EQ(codePage, c.codePage);
  }
}

// Opening a converter costs milliseconds: decoding keeps the ones it used.
TEST(Url, PercentDecodingReusesItsConverters) {
  std::string text;
  // The raw character between the escapes makes 300 separate runs, so a converter opened per run
  // would show up clearly in the count.
  for (int i = 0; i < 300; ++i) text += "%D6%D0中";
  int32_t codePage = 0;
  GString expected = GUrl::PercentDecode(W(text), &codePage);
  ASSERT_EQ(codePage, 54936);
  // Read after the first decoding, which may open converters; the repeats must then open none.
  const int before = g_iconvOpens.load();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(U8(GUrl::PercentDecode(W(text), &codePage)), U8(expected));
  EXPECT_EQ(g_iconvOpens.load() - before, 0);
  // Another thread has its own.
  std::thread([&] {
    EXPECT_EQ(U8(GUrl::PercentDecode(W(text), &codePage)), U8(expected));
  }).join();
  // The join comes first, because the thread writes codePage and the count through references. A
  // new thread must open at least one converter, but a few at most, not one per run.
  EXPECT_GE(g_iconvOpens.load() - before, 1);
  EXPECT_LE(g_iconvOpens.load() - before, 4);
}

TEST(Url, DecodedUrlIsEncodedAgainAsItCame) {
  // A later piece in plain ASCII does not turn the URL back to UTF-8.
  GUrl url(W("http://h/s/%D6%D0.flv?q=%D6%D0%CE%C4&r=1"));
  EXPECT_EQ(url.m_codePage, 54936);
  EXPECT_EQ(U8(url.m_fileName), "中.flv");
  EXPECT_EQ(U8(url.m_query[0].value), "中文");
  EXPECT_EQ(Target(url), "/s/%D6%D0.flv?q=%D6%D0%CE%C4&r=1");

  GUrl utf8(W("http://h/s?q=%E4%B8%AD"));
  EXPECT_EQ(utf8.m_codePage, 65001);
  EXPECT_EQ(Target(utf8), "/s?q=%E4%B8%AD");
}

TEST(CodePage, HzDecodesAndEncodes) {
  ASSERT_TRUE(os::CodePageSupported(52936));
  struct Case {
    std::string bytes;
    std::u16string text;
    // Bytes used up to the end of the last whole character or escape. "a~~b~{VP~}c" counts
    // 1+2+1+2+2+2+1 = 11, while "~{VPN" stops at 4 and leaves the 'N' for a following piece.
    size_t consumed;
  } cases[] = {
      {"~{VPND~}", u"中文", 8},
      {"a~~b~{VP~}c", u"a~b中c", 11},
      {"x~\ny", u"xy", 4},           // line join
      {"~{VP", u"中", 4},            // still in GB mode at the end
      {"~{VPN", u"中", 4},           // half a character
      {"ab~", u"ab", 2},             // a lone '~' at the end
      {"a~xb", u"a", 1},             // unknown escape
      {"a\xD6\xD0", u"a", 1},        // 8-bit bytes are not HZ
      {"~{\x21\x7F~}", u"", 2},      // pair out of range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::u16string text;
    size_t consumed = 0;
    // Returns true even when decoding stops early, as at an unknown escape, so a caller has to
    // compare consumed with the size to notice it.
    ASSERT_TRUE(os::MultiByteToWide(52936, c.bytes.data(), c.bytes.size(), text, &consumed));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(consumed, c.consumed);
  }
  std::string bytes;
  const std::u16string text = u"x中文~y😀z";
  ASSERT_TRUE(os::WideToMultiByte(52936, text.data(), text.size(), bytes));
  // Neighbouring GB characters share one "~{ ~}" pair and '~' is doubled. The emoji, two UTF-16
  // units, has no HZ form and becomes a single '?' without failing the call.
  EXPECT_EQ(bytes, "x~{VPND~}~~y?z");
  // The same boundary as consumed above: a cut at 4 does not split the character that 'N' begins.
  EXPECT_EQ(GString::ValidMultiByteLength(6, "~{VPN", 52936), 4);
}

}  // namespace
