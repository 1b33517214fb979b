// What the account dialog tests share: the operator stand-in's app key and
// secret, waiting on a condition while Qt runs, and a sign-in through a
// login dialog.
#pragma once

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <string>

#include "tests/studio/account/login_access.h"
#include "tests/fixtures/qtworld/qt_world.h"

namespace accounttest {

inline const std::string kKey = "key-1";
inline const std::string kSecret = "secret-longer-than-thirty-two-characters-xyz";

inline bool Pump(const std::function<bool()>& done, int ms = 20000) { return castdesk::test::WaitUntil(done, ms); }

// Signs in as "u" of "acme" once the company list is there, and waits for
// the token check and the avatar. Use under ASSERT_NO_FATAL_FAILURE.
inline void SignIn(DlgLogin& login, int ms = 20000) {
  ASSERT_TRUE(Pump([&] { return login.Account().CompanyList().size() > 0; }, ms));
  QSignalSpy done(&login, &DlgLogin::LoginDone);
  LoginForm(login).lineEdit->setText("acme");
  LoginForm(login).combUsers->setEditText("u");
  LoginForm(login).liedPassword->setText("p");
  login.on_pbutLogin_clicked();
  ASSERT_TRUE(Pump([&] { return done.count() >= 3; }, ms));
}

}  // namespace accounttest
