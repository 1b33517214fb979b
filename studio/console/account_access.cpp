/*
 * Forwards each question about the account from the main window to its LiveAccount. When either
 * pointer is null the answer is a neutral one: 0, an empty string or a null pointer. Nothing is
 * cached here, so each call asks again.
 */
#include "studio/console/account_access.h"

#include "studio/account/http_apis.h"
#include "studio/console/davavurazu.h"
#include "studio/console/live_account.h"

namespace console {

// Everything goes through the start flow's view of the account, so the
// companion windows and the main window read the same values.

int EnsureLogin(DavavuRazu* main) {
  return main && main->LiveAccount() ? main->LiveAccount()->EnsureLogin() : 0;
}

int AnchorFlag(DavavuRazu* main) { return main && main->LiveAccount() ? main->LiveAccount()->Anchor() : 0; }

QString ContactQq(DavavuRazu* main) {
  return main && main->LiveAccount() ? main->LiveAccount()->Contact(true, "qq") : QString();
}

QString ContactTel(DavavuRazu* main) {
  return main && main->LiveAccount() ? main->LiveAccount()->Contact(false, "tel") : QString();
}

QString CurrentUid(DavavuRazu* main) {
  return main && main->LiveAccount() ? QString::fromUtf8(main->LiveAccount()->UserValue("uid")) : QString();
}

// Points at the account's own record, not a copy; callers must test for null.
LiveAuthority* Authority(DavavuRazu* main) {
  return main && main->LiveAccount() ? &main->LiveAccount()->Authority() : nullptr;
}

CHttpApis* LoginHttpApis(DavavuRazu* main) {
  return main && main->LiveAccount() ? main->LiveAccount()->AuthClient() : nullptr;
}

QString NotAnchorText(DavavuRazu* main) {
  // Passing both texts to one arg call fills %1 and %2 in a single pass, so a "%2" inside the
  // first is not replaced.
  return QStringLiteral("亲，您不是主播,如需直播请联系后台\n 联系QQ：%1 Tel：%2").arg(ContactQq(main), ContactTel(main));
}

}  // namespace console
