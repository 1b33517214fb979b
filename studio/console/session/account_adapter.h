// The account as the console's session reads it: the account session (the
// signed-in user, the token, the live authority), which asks for the live's
// authority and tags on its own client and hands the answers to the
// session. Signing in (a dialog) and the boxes of a failed request are the
// account strip's, through a small door.
#pragma once

#include <memory>

#include <QString>

#include "studio/console/session/live_account.h"

namespace account {
class AccountSession;
}

namespace console {

class AccountAdapter final : public LiveAccount {
 public:
  class Door {
   public:
    virtual ~Door() = default;
    // 1 when a user is signed in, after the sign-in dialog when needed.
    virtual int EnsureLogin() = 0;
    // A failed request of the live told to the user.
    virtual void ShowLiveRequestFailure(const QString& message) = 0;
  };

  // The account session's live answers come here while this adapter lives
  // (a later adapter takes them over).
  AccountAdapter(account::AccountSession& account, Door& door);
  ~AccountAdapter() override;

  int EnsureLogin() override { return m_door.EnsureLogin(); }
  QByteArray UserValue(const QByteArray& key) const override;
  int Anchor() const override;
  QString Contact(bool chosen, const char* key) const override;
  void SendGetAuth(const QString& uid) override;
  void AbortGetAuth() override;
  void SaveMark(const QString& uid, const QString& ids) override;
  const LiveAuthority& Authority() const override;

 private:
  account::AccountSession& m_account;
  Door& m_door;
  // What the account session's hooks reach, gone with this adapter.
  std::shared_ptr<AccountAdapter*> m_self;
};

// An answer of the account session's live requests (getauth, the tags),
// already read into its record, for the session: an authority it waited
// for goes on, a failed one ends the wait. True when the user is to hear of
// the failure.
bool DeliverLiveAnswer(int kind, bool ok, bool waited, bool signedIn, LiveAccount::Listener* listener);

}  // namespace console
