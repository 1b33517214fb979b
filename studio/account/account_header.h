// What the account dialogs reach through the main window's account header:
// the console's start controls, its live-time clock and its wait for a live
// authority answer. The header implements it; a dialog finds it as its parent.
#pragma once

#include <QString>

class AccountHeader {
 public:
  virtual ~AccountHeader() = default;

  virtual void SetCompanyName(const QString& name) = 0;
  virtual void SetLiveEnabled(bool on) = 0;
  virtual void LockLiveTime() = 0;
  virtual void UnlockLiveTime() = 0;
  virtual void StartLiveTimer() = 0;
  virtual void StopLiveTimer() = 0;
  virtual void OnLiveAuthority() = 0;
  virtual void ClearStatusText() = 0;
  virtual void OnLogoff() = 0;
  virtual void RefreshUserInfo() = 0;
  // The header's signed-in flag.
  virtual void SetSignedIn(int signedIn) = 0;
  // While a sign-in runs the header hides its sign-in and registration
  // labels and their separator; a failed or cancelled one shows sign-in again.
  virtual void ShowSignInLabel(bool shown) = 0;
  virtual void HideSignInLabels() = 0;
  // The console's wait for a live-authority answer.
  virtual bool WaitsForAuthority() const = 0;
  virtual void SetWaitAuth() = 0;
  virtual void StopAuthTimeout() = 0;
  // The dim overlay over the main window behind modal dialogs.
  virtual void ShowKeepBackground() = 0;
  virtual void HideKeepBackground() = 0;
};
