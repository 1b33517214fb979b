// What the account dialogs reach through the main window's account header:
// the console's start controls and the header's own display. The header
// implements it; a dialog finds it as its parent.
#pragma once

#include <QString>

// What the header passes on to the console that shows it.
class AccountNoticeSink {
 public:
  virtual ~AccountNoticeSink() = default;

  virtual void SetCompanyName(const QString& name) = 0;
  virtual void SetLiveEnabled(bool on) = 0;
  // Signed out: no start until the next sign-in.
  virtual void OnLogoff() = 0;
  // The dim overlay over the main window behind modal dialogs.
  virtual void ShowKeepBackground() = 0;
  virtual void HideKeepBackground() = 0;
  // The recorder's status (0 idle), -1 without one; the last live's id.
  virtual int RecorderStatusCode() const { return -1; }
  virtual QString LiveId() const { return {}; }
};

class AccountHeader : public AccountNoticeSink {
 public:
  virtual void RefreshUserInfo() = 0;
  // The header's signed-in flag.
  virtual void SetSignedIn(int signedIn) = 0;
  // While a sign-in runs the header hides its sign-in and registration
  // labels and their separator; a failed or cancelled one shows sign-in again.
  virtual void ShowSignInLabel(bool shown) = 0;
  virtual void HideSignInLabels() = 0;
};
