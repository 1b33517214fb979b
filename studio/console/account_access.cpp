#include "studio/console/account_access.h"

#include "studio/account/http_apis.h"
#include "studio/console/davavurazu.h"
#include "studio/console/head_view_area.h"

namespace console {

// The account header keeps no login dialog yet: the anchor flag and the
// user id are the header's user values, and the header's own client stands
// for the login dialog's.

int AnchorFlag(DavavuRazu* main) {
  return main ? main->ui.widHeadArea->GetUserValue("anchor").toInt() : 0;
}

QString ContactQq(DavavuRazu*) { return {}; }
QString ContactTel(DavavuRazu*) { return {}; }

QString CurrentUid(DavavuRazu* main) {
  return main ? QString::fromUtf8(main->ui.widHeadArea->GetUserValue("uid")) : QString();
}

LiveAuthority* Authority(DavavuRazu*) { return nullptr; }

CHttpApis* LoginHttpApis(DavavuRazu* main) {
  if (!main) return nullptr;
  auto* client = main->ui.widHeadArea->findChild<CHttpApis*>(QStringLiteral("LoginHttpApis"));
  if (!client) {
    client = new CHttpApis(main->ui.widHeadArea, nullptr);
    client->setObjectName(QStringLiteral("LoginHttpApis"));
  }
  return client;
}

QString NotAnchorText(DavavuRazu* main) {
  return QStringLiteral("亲，您不是主播,如需直播请联系后台\n 联系QQ：%1 Tel：%2").arg(ContactQq(main), ContactTel(main));
}

}  // namespace console
