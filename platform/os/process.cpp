/*
 * Starts a program by fork and exec and reports a failed exec to the caller as an errno. Argument
 * arrays, the resolved path and the descriptor limit are prepared before the fork, because the
 * child must not allocate memory. A close-on-exec pipe links the two: a successful exec closes it
 * and the parent reads end of file, while a failed one sends its errno through it. The caller has
 * to reap the returned pid.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace os {
namespace {

std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing ":" count as an empty entry, which means the current folder: "/bin:"
  // tries /bin, then ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void BecomeChild(pid_t parent, const char* path, char* const* argv, char* const* envp,
                              const ChildOptions& options, int reportFd, int highestFd) {
  prctl(PR_SET_PDEATHSIG, options.deathSignal);
  // A parent that died before the line above sends no signal any more.
  if (getppid() != parent) _exit(127);

  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so without this the program would inherit them from
  // the parent.
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec too.
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Each source moves above the standard numbers first, so that one of them
  // may be another's target.
  const int given[3] = {options.in, options.out, options.err};
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    const int source = given[i] >= 0 ? given[i] : open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    // With out = 2 and err = 1, copying straight onto 1 would destroy the descriptor that err
    // still needs; copies from 3 upwards cannot collide.
    moved[i] = source >= 0 ? fcntl(source, F_DUPFD, 3) : -1;
    if (moved[i] < 0) _exit(127);
  }
  // dup2 leaves close-on-exec off on its target, so these three stay open in the new program.
  for (int i = 0; i < 3; ++i)
    if (dup2(moved[i], i) < 0) _exit(127);

  // Everything else closes at exec, the report pipe with it.
#ifdef CLOSE_RANGE_CLOEXEC
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
    for (int fd = 3; fd <= highestFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);

  execve(path, argv, envp);
  // Reached only when execve failed; errno is saved before write can change it.
  const int error = errno;
  ssize_t ignored = write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string path = argv[0];
  if (options.searchPath && path.find('/') == std::string::npos) {
    path = FindOnPath(path);
    if (path.empty()) {
      errno = ENOENT;
      return -1;
    }
  }
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  // args must not grow after this, as the pointers lead into its strings.
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = options.environment ? *options.environment : std::vector<std::string>();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* environment = options.environment ? envp.data() : environ;

  rlimit limit {};
  // The highest descriptor for the fallback loop: a limit of 1024 gives 1023, and 65535 is the
  // cap.
  const int highestFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? int(limit.rlim_cur < 65536 ? limit.rlim_cur : 65536) - 1
                            : 65535;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    // close may change errno, so the error of fork is kept across it.
    const int error = errno;
    close(report[0]);
    close(report[1]);
    errno = error;
    return -1;
  }
  if (pid == 0) BecomeChild(parent, path.c_str(), argp.data(), environment, options, report[1], highestFd);
  // While the parent held this write end, the read below would never see end of file.
  close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof error)) {
    // The failed child is reaped here, since the caller gets no pid to wait for.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    return -1;
  }
  return pid;
}

}  // namespace os
