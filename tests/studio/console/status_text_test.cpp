/*
 * Pins the exact texts the console shows for rates, live time and reconnects, and the rule that
 * ends a live after failed reconnects. The functions get everything as arguments, so plain numbers
 * and a hand-filled status are enough.
 */
#include "studio/console/session/status_text.h"

#include <gtest/gtest.h>

#include "studio/console/qt_print.h"

#include "sdk/recorder/rec_status.h"

namespace console {
namespace {

TEST(StatusTextTest, Statistics) {
  // Rates round to one decimal, 14.96 to 15.0, and bits are divided by 1000: 612345 gives 612.3.
  EXPECT_EQ(StatisticsText(true, 14.96f, 15.0f, 612345), " Fps:15.0(15.0)  Up:612.3 kbit/s");
  EXPECT_EQ(StatisticsText(true, 5.0f, 4.24f, 0), " Fps:5.0(4.2)  Up:0.0 kbit/s");
  // Paused source: both rates read 0.0; the send rate still shows.
  EXPECT_EQ(StatisticsText(false, 14.0f, 15.0f, 80000), " Fps:0.0(0.0)  Up:80.0 kbit/s");
}

TEST(StatusTextTest, LiveTime) {
  const QString blanks(20, u' ');
  // Elapsed time is in milliseconds, the remaining time in seconds: 3723000 and 3661 give 01:02:03
  // and 01:01:01. The countdown shows only with true and code 202 or 203.
  EXPECT_EQ(LiveTimeText(false, 202, 100, 3723000), blanks + "01:02:03");
  EXPECT_EQ(LiveTimeText(true, 200, 100, 5000), blanks + "00:00:05");
  EXPECT_EQ(LiveTimeText(true, 202, 3661, 5000), QStringLiteral("   直播将在：01:01:01 后结束"));
  EXPECT_EQ(LiveTimeText(true, 203, 59, 5000), QStringLiteral("   直播将在：00:00:59 后结束"));
  EXPECT_EQ(LiveTimeText(false, 0, 0, 86400000 + 1000), blanks + "00:00:01");  // wraps after a day
}

TEST(StatusTextTest, Reconnect) {
  RecLiveStatus status{};
  status.rtmp[1].attempt = 3;
  status.rtmp[1].nextAttemptMs = 2999;
  ReconnectInfo info = ReadReconnectInfo(&status, 1);
  EXPECT_EQ(info.attempt, 3);
  EXPECT_EQ(info.nextAttemptMs, 2999);
  // An index out of range, or a null status, reads as attempt 0.
  EXPECT_EQ(ReadReconnectInfo(&status, 4).attempt, 0);
  EXPECT_EQ(ReadReconnectInfo(&status, 0xffffffffu).attempt, 0);
  EXPECT_EQ(ReadReconnectInfo(nullptr, 0).attempt, 0);

  EXPECT_EQ(LostText(), QStringLiteral("连接被断开。"));
  EXPECT_EQ(ReconnectingText(1), QStringLiteral("正在进行第 1 次重连。"));
  EXPECT_EQ(ReconnectedText(2), QStringLiteral("第 2 次重连成功，正在直播。"));
  // The wait is cut to whole seconds: 2999 ms shows as 2.
  EXPECT_EQ(ReconnectFailedText(3, 2999), QStringLiteral("第 3 次重连失败，2 秒后将再次尝试。"));
  for (int n : {1, 2, 3}) EXPECT_FALSE(StopAfterFailedReconnect(n));
  for (int n : {4, 5, 9}) EXPECT_TRUE(StopAfterFailedReconnect(n));
}

}  // namespace
}  // namespace console
