// Starting a measured program and reading the CPU time it used.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace bench {

// User and system seconds of a usage record.
inline double CpuSeconds(const rusage& usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Starts argv[0], looked up on PATH, with the given file actions (destroyed
// here); 0 when it did not start.
inline pid_t Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(actions);
  return rc == 0 ? pid : 0;
}

}  // namespace bench
