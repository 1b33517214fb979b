// The address of a live's chat page on the operator's service.
#pragma once

#include <QString>

namespace console {

// apiBase + "/user/live/chatlist/liveid/<live id>/token/<token>", the base
// taken as it stands, live id and token percent-encoded as path segments
// (unreserved characters unchanged). Empty when the base is not an http or
// https address with a host, or the live id or the token is empty.
QString ChatPageAddress(const QString& apiBase, const QString& liveId, const QString& token);

// The same address for the log: the token left out.
QString ChatPageAddressForLog(const QString& apiBase, const QString& liveId);

}  // namespace console
