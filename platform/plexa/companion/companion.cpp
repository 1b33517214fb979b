// Interface and Interface64: the capture library's companion programs. Here
// they have nothing to serve: each keeps one copy running a user and ends
// with the program that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/os/named_mutex.h"

#ifndef COMPANION_NAME
#define COMPANION_NAME "Interface"
#endif

int main() {
  const pid_t parent = getppid();
  // The parent's end sends SIGTERM; a parent gone before this line is seen below.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  os::NamedMutex single;
  if (!single.TryAcquire(COMPANION_NAME)) return 0;  // a second copy exits at once
  while (getppid() == parent) sleep(1);
  return 0;
}
