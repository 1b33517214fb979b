// What the console's session reads of the signed-in account, and the
// requests it sends through it. The account header provides the real one;
// tests put in their own. A getauth answer is read into Authority() by the
// account side, once, and then handed to the listener (the session), which
// keeps its clocks apart.
#pragma once

#include <QByteArray>
#include <QString>

#include "studio/account/live_authority.h"

namespace console {

class LiveAccount {
 public:
  // Where getauth answers go.
  class Listener {
   public:
    virtual ~Listener() = default;
    // An answer nobody waits for is only recorded.
    virtual bool WaitsForAuthority() const = 0;
    // The answer allowed or planned the live; Authority() holds it.
    virtual void OnLiveAuthority() = 0;
    // The request failed or the service refused.
    virtual void OnAuthorityFailed() = 0;
  };

  virtual ~LiveAccount() = default;
  void SetListener(Listener* listener) { m_pListener = listener; }
  Listener* GetListener() const { return m_pListener; }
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
  // getauth for that user; its answer reaches the listener.
  virtual void SendGetAuth(const QString& uid) = 0;
  virtual void AbortGetAuth() = 0;
  // The tags chosen for a live (ids joined by ',').
  virtual void SaveMark(const QString& uid, const QString& ids) = 0;
  // The last getauth answer as the account side read it.
  virtual const LiveAuthority& Authority() const = 0;

 protected:
  Listener* m_pListener = nullptr;
};

}  // namespace console
