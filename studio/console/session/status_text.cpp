/*
 * Turns the recorder's numbers into the finished texts of the status line, the time label and the
 * reconnect messages. The functions keep no state. ReadReconnectInfo copies the values out of the
 * SDK's record, and the attempt texts are built from such plain numbers.
 */
#include "studio/console/session/status_text.h"

#include <iterator>

#include <QTime>

#include "sdk/recorder/rec_status.h"

namespace console {

QString StatisticsText(bool sourceActive, float inputFps, float encodeFps, int sendRateBps) {
  double in = sourceActive ? inputFps : 0.0;
  double enc = sourceActive ? encodeFps : 0.0;
  // Thousands of bits with one decimal: 1234567 shows as 1234.6.
  return QStringLiteral(" Fps:%1(%2)  Up:%3 kbit/s")
      .arg(in, 2, 'f', 1)
      .arg(enc, 2, 'f', 1)
      .arg(sendRateBps / 1000.0, 3, 'f', 1);
}

QString LiveTimeText(bool liveTimeLimited, int authorityCode, int remainSeconds, int32_t elapsedMs) {
  // With any other authority code the label counts up instead: 3725000 ms reads 01:02:05.
  bool remaining = liveTimeLimited && (authorityCode == 202 || authorityCode == 203);
  // addMSecs wraps around midnight, so 24 hours show as 00:00:00 again.
  QTime time = remaining ? QTime(0, 0).addSecs(remainSeconds) : QTime(0, 0).addMSecs(elapsedMs);
  QString clock = time.toString(QStringLiteral("HH:mm:ss"));
  if (remaining) return QStringLiteral("   直播将在：%1 后结束").arg(clock);
  return QStringLiteral("                    %1").arg(clock);
}

ReconnectInfo ReadReconnectInfo(const RecLiveStatus* status, unsigned outputIndex) {
  ReconnectInfo info;
  // The index is unsigned, so a -1 passed in becomes a huge number and fails this check too.
  if (!status || outputIndex >= std::size(status->rtmp)) return info;
  info.attempt = status->rtmp[outputIndex].attempt;
  info.nextAttemptMs = status->rtmp[outputIndex].nextAttemptMs;
  return info;
}

QString LostText() { return QStringLiteral("连接被断开。"); }

QString ReconnectingText(int attempt) {
  return QStringLiteral("正在进行第 %1 次重连。").arg(attempt);
}

QString ReconnectedText(int attempt) {
  return QStringLiteral("第 %1 次重连成功，正在直播。").arg(attempt);
}

QString ReconnectFailedText(int attempt, int nextAttemptMs) {
  // Whole seconds, rounded down: 2999 ms reads as 2.
  return QStringLiteral("第 %1 次重连失败，%2 秒后将再次尝试。")
      .arg(attempt)
      .arg(unsigned(nextAttemptMs) / 1000u);
}

}  // namespace console
