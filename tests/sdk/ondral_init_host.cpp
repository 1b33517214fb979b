// A host that only opens and closes the SDK, then exits: under the
// sanitizers its exit is where LeakSanitizer looks for what was left.
#include "sdk/api/ondral.h"

namespace {
void OnStatus(int, unsigned, void*) {}
}  // namespace

int main() {
  const int opened = Ondral_Init(u"Acme", u"Studio", &OnStatus, nullptr);
  const int closed = Ondral_Uninit();
  return opened == 1 && closed == 1 ? 0 : 1;
}
