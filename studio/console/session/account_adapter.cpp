/*
 * Forwards the session's account calls to the account session and brings the answers of its live
 * requests back. The constructor installs two hooks: one tells whether the listener waits for an
 * authority, the other passes each answer through DeliverLiveAnswer and, when that returns true,
 * has the door show the failure.
 */
#include "studio/console/session/account_adapter.h"

#include "studio/account/account_session.h"
#include "studio/account/http_apis.h"
#include "studio/account/json_fields.h"

namespace console {

AccountAdapter::AccountAdapter(account::AccountSession& account, Door& door)
    : m_account(account), m_door(door), m_self(std::make_shared<AccountAdapter*>(this)) {
  // Weak on purpose: a shared copy held by the hooks would outlive the adapter, and lock() would
  // then yield a dangling pointer instead of null.
  std::weak_ptr<AccountAdapter*> self = m_self;
  m_account.SetLiveRequests(
      {[self] {
         const auto adapter = self.lock();
         if (!adapter) return false;
         Listener* listener = (*adapter)->GetListener();
         return listener && listener->WaitsForAuthority();
       },
       [self](int kind, bool ok, bool waited, const QString& message) {
         const auto adapter = self.lock();
         if (!adapter) return;
         AccountAdapter* a = *adapter;
         // The token is read when the answer arrives, so a sign-out during the request counts. The
         // listener runs first: a ConsoleSession that was asking is idle again before the failure
         // shows.
         if (DeliverLiveAnswer(kind, ok, waited, !a->m_account.Token().isEmpty(), a->GetListener()))
           a->m_door.ShowLiveRequestFailure(message);
       }});
}

AccountAdapter::~AccountAdapter() = default;

QByteArray AccountAdapter::UserValue(const QByteArray& key) const { return m_account.UserValue(key); }
int AccountAdapter::Anchor() const { return m_account.Anchor(); }
QString AccountAdapter::Contact(bool chosen, const char* key) const {
  return account::TextMember(m_account.CompanyContact(chosen), key);
}
void AccountAdapter::SendGetAuth(const QString& uid) { m_account.SendGetAuth(uid); }
void AccountAdapter::AbortGetAuth() { m_account.AbortLiveRequest(); }
void AccountAdapter::SaveMark(const QString& uid, const QString& ids) { m_account.SaveMark(uid, ids); }
const LiveAuthority& AccountAdapter::Authority() const { return m_account.Authority(); }

// For example, a failed getauth nobody waited for returns false while signed in, true once signed
// out.
bool DeliverLiveAnswer(int kind, bool ok, bool waited, bool signedIn, LiveAccount::Listener* listener) {
  if (kind == eApiGetAuth) {
    if (!ok) {
      if (listener) listener->OnAuthorityFailed();
    } else if (waited) {
      listener->OnLiveAuthority();
    }
  }
  // A failed request of the tags, or of an authority the session waited
  // for, is told; so is every failure once signed out.
  return !ok && (kind != eApiGetAuth || waited || !signedIn);
}

}  // namespace console
