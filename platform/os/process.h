// Child processes that never outlive their parent.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace os {

struct ChildOptions {
  // The child's standard input, output and error: a descriptor of the
  // parent's, or -1 for /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // Sent to the child when the thread that started it ends (with the
  // parent's death, a SIGKILL included), so start it from a thread that
  // lives as long as the child should.
  int deathSignal = SIGKILL;
  // Looks a program name without '/' up on PATH.
  bool searchPath = false;
  // The child's environment; null: the parent's.
  const std::vector<std::string>* environment = nullptr;
};

// Starts argv[0] with that argument vector (no shell). Every other
// descriptor is closed in the child, its signals are back at their defaults
// and none is blocked. The child's pid, or -1 with errno (also when the
// program could not be executed).
pid_t StartChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace os
