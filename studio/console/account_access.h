// What the companion windows (title dialog, mini window) read of the
// signed-in account and the login dialog: the anchor flag, the contact
// numbers of the company list, the user id, the live authority and the login
// dialog's service client. One place, so the windows do not depend on how
// the account header keeps its login dialog (all through the start flow's
// console::LiveAccount).
#pragma once

#include <QString>

class CHttpApis;
class DavavuRazu;
struct LiveAuthority;

namespace console {

// 1 when a user is signed in, after the login dialog when needed.
int EnsureLogin(DavavuRazu* main);
// The login dialog's anchor flag; 0 when nobody is signed in.
int AnchorFlag(DavavuRazu* main);
// "qq" of the chosen company's contact and "tel" of the first company's.
QString ContactQq(DavavuRazu* main);
QString ContactTel(DavavuRazu* main);
// The signed-in user's id as text; empty when nobody is signed in.
QString CurrentUid(DavavuRazu* main);
// The answer to the last live-authority request; null when there is none.
LiveAuthority* Authority(DavavuRazu* main);
// The login dialog's client (replies reach the login dialog); null when
// there is none.
CHttpApis* LoginHttpApis(DavavuRazu* main);

// "亲，您不是主播,如需直播请联系后台\n 联系QQ：%1 Tel：%2" filled in.
QString NotAnchorText(DavavuRazu* main);

}  // namespace console
