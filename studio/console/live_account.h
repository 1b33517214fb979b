// What the start flow reads of the signed-in account, and the client its
// live-authority requests go through. The account header provides the real
// one; tests put in their own.
#pragma once

#include <QByteArray>
#include <QString>

#include "studio/account/http_apis.h"

namespace console {

class LiveAccount {
 public:
  virtual ~LiveAccount() = default;
  // 1 when a user is signed in, after the login dialog when needed.
  virtual int EnsureLogin() = 0;
  // "token", "uid", "anchor": as the account header gives them; empty when
  // nobody is signed in.
  virtual QByteArray UserValue(const QByteArray& key) const = 0;
  // The signed-in user's current anchor flag; 0 may not go live.
  virtual int Anchor() const = 0;
  // "qq" or "tel" of the contact of the chosen company (chosen) or of the
  // first company in the list.
  virtual QString Contact(bool chosen, const char* key) const = 0;
  // The client that sends getauth; its replies reach DavavuRazu::on_AuthApis_Done.
  virtual CHttpApis* AuthClient() = 0;
  virtual LiveAuthority& Authority() = 0;
};

}  // namespace console
