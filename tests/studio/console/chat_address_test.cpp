/*
 * Checks how the chat page address is built from a base, a live id and a token. The first test
 * runs a table of inputs through ChatPageAddress and compares the whole result, where an empty
 * string means the input was refused. The second looks at the form for logging, which is never
 * handed a token.
 */
#include <gtest/gtest.h>

#include "studio/console/windows/chat_address.h"

namespace {

TEST(ChatAddress, PathSegmentsAreEncodedAndBadInputOpensNothing) {
  struct Case {
    const char* base;
    const char* liveId;
    const char* token;
    const char* expected;  // "" = nothing opened
  };
  // Encoding works on UTF-8 bytes, so 直 becomes %E7%9B%B4. A slash inside the id becomes %2F,
  // which keeps "../.." within one path segment instead of climbing out of it.
  const Case cases[] = {
      {"http://api.example", "42", "abc", "http://api.example/user/live/chatlist/liveid/42/token/abc"},
      // The base is taken as it stands: no slash added or removed.
      {"https://api.example/", "42", "abc", "https://api.example//user/live/chatlist/liveid/42/token/abc"},
      {"http://127.0.0.1:8080", "a-b._~9", "t/k?n#x", "http://127.0.0.1:8080/user/live/chatlist/liveid/a-b._~9/token/t%2Fk%3Fn%23x"},
      {"http://h", "../..", "a b+c=%", "http://h/user/live/chatlist/liveid/..%2F../token/a%20b%2Bc%3D%25"},
      {"http://h", "直播", "x", "http://h/user/live/chatlist/liveid/%E7%9B%B4%E6%92%AD/token/x"},
      {"http://h", "", "abc", ""},
      {"http://h", "42", "", ""},
      {"", "42", "abc", ""},
      {"ftp://h", "42", "abc", ""},
      {"javascript:alert(1)", "42", "abc", ""},
      {"file:///etc", "42", "abc", ""},
      {"http://", "42", "abc", ""},
      {"http://h?x=1", "42", "abc", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console::ChatPageAddress(QString::fromUtf8(c.base), QString::fromUtf8(c.liveId),
                                       QString::fromUtf8(c.token)),
              QString::fromUtf8(c.expected))
        << c.base << " " << c.liveId << " " << c.token;
  }
}

TEST(ChatAddress, LogFormHasNoToken) {
  QString logged = console::ChatPageAddressForLog("http://h", "4 2");
  EXPECT_TRUE(logged.startsWith("http://h/user/live/chatlist/liveid/4%202/token/"));
  EXPECT_FALSE(logged.contains("secret"));
}

}  // namespace
