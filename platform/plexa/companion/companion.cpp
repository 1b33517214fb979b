// Interface and Interface64: the capture library's companion programs. Here
// they have nothing to serve: each keeps one copy running a user and ends
// with the program that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/named_mutex.h"

#ifndef COMPANION_NAME
#define COMPANION_NAME "Interface"
#endif

int main(int argc, char** argv) {
  // The starter names itself: a parent that ended before this line would
  // otherwise leave the reaper's pid as the one to watch, for ever.
  pid_t parent = getppid();
  if (argc > 1) {
    char* end = nullptr;
    const long named = std::strtol(argv[1], &end, 10);
    if (end != argv[1] && *end == '\0' && named > 0) parent = pid_t(named);
  }
  // The parent's end sends SIGTERM; a parent gone before this line is seen below.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;
  os::NamedMutex single;
  if (!single.TryAcquire(COMPANION_NAME)) return 0;  // a second copy exits at once
  while (getppid() == parent) sleep(1);
  return 0;
}
