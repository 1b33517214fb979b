// The answer to the last live-authority request (getauth), held by the
// account session: the code (200 without limit, 202 until the plan ends,
// 203 the plan has not opened), the service's message and the plan's seconds.
#pragma once

#include <QString>

namespace Json {
class Value;
}

struct LiveAuthority {
  int code = 0;
  QString message;
  int beginTime = 0;
  int spanTime = 0;
  int endTime = 0;
  int remainTime = 0;
};

namespace account {

// The plan's seconds of a getauth reply (missing or not integers: 0); the
// client has already written its code and message. The remaining time is
// the console's clock, not the reply's.
void ReadAuthorityPlan(const Json::Value& reply, LiveAuthority& record);

}  // namespace account
