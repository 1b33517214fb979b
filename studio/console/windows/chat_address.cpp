/*
 * Builds the chat page's address from a base, a live id and a token, once the base has passed a
 * check.
 */
#include "studio/console/windows/chat_address.h"

#include <QUrl>

namespace console {

namespace {

bool IsWebBase(const QString& base) {
  const QUrl url(base, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // The path is appended to the base as plain text, so after a query or a fragment it would no
  // longer be a path.
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// A slash in an id becomes %2F and so cannot start a new segment.
QString Segment(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

QString ChatPageAddress(const QString& apiBase, const QString& liveId, const QString& token) {
  if (liveId.isEmpty() || token.isEmpty() || !IsWebBase(apiBase)) return {};
  return apiBase + QStringLiteral("/user/live/chatlist/liveid/") + Segment(liveId) + QStringLiteral("/token/") +
         Segment(token);
}

QString ChatPageAddressForLog(const QString& apiBase, const QString& liveId) {
  return apiBase + QStringLiteral("/user/live/chatlist/liveid/") + Segment(liveId) + QStringLiteral("/token/…");
}

}  // namespace console
