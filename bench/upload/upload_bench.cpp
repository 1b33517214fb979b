// Upload throughput and CPU: libPellam.so sends a generated file to a
// storage server on loopback, against the curl program putting the same file
// whole (curl -T) to the same server, alternately in the same run. Three
// servers, each its own process:
//   storage    our storage stand-in (keeps only CRC-32s)
//   python     a plain Python http.server sink, HTTP/1.0 (a connection per request)
//   keepalive  the same sink in HTTP/1.1 keep-alive, header and body of each
//              reply in separate writes with Nagle's algorithm on
// Counters: MB/s of each, throughput_ratio (Pellam / curl; goal >= 1),
// cpu_ratio (Pellam's CPU seconds per byte / curl's; goal <= 1), and the
// server's CPU seconds spent on each client.
//   bench_upload --benchmark_repetitions=3
//   PELLAM_BENCH_BYTES overrides the file size (default 1 GiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/codepage.h"
#include "tests/fixtures/http/operator_service.h"
#include "upload/pellam.h"

extern char** environ;

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
bool g_finished = false;

void OnReport(const char16_t*, int finished, uint64_t, uint64_t, const char16_t*, int) {
  if (!finished) return;
  std::lock_guard lock(g_lock);
  g_finished = true;
  g_changed.notify_all();
}

double CpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string BinDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  std::string s = path;
  return s.substr(0, s.rfind('/'));
}

enum class Server { kStorage, kPython, kKeepAlive };

// Starts the server program; its port from its first line.
pid_t StartServer(Server server, int* port) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  std::vector<std::string> args;
  if (server == Server::kStorage) {
    args = {BinDir() + "/castdesk_storage_server", "--crc-only"};
  } else {
    args = {"/usr/bin/python3", std::string(CASTDESK_SOURCE_DIR) + "/tests/fixtures/storage/python_sink.py"};
    if (server == Server::kKeepAlive) args.push_back("--keep-alive");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  FILE* out = fdopen(pipeFds[0], "r");
  if (!out || fscanf(out, "PORT %d", port) != 1) *port = 0;
  if (out) fclose(out);
  return pid;
}

std::string MakeFile(int64_t size) {
  std::string path = "/tmp/pellam_bench_" + std::to_string(getpid()) + ".bin";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<uint64_t> buffer(1 << 17);
  uint64_t x = 88172645463325252ull;
  for (int64_t done = 0; done < size;) {
    for (auto& v : buffer) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    int64_t n = std::min<int64_t>(size - done, int64_t(buffer.size() * 8));
    if (write(fd, buffer.data(), size_t(n)) != n) break;
    done += n;
  }
  close(fd);
  return path;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  double serverCpu = 0;
};

// CPU seconds (user + system) the server process has spent so far.
double ServerCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char text[1024] = {};
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  // Fields after the command's closing parenthesis: utime and stime are 14 and 15.
  const char* p = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool RunPellam(const std::string& file, Run* run) {
  {
    std::lock_guard lock(g_lock);
    g_finished = false;
  }
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const std::u16string path = os::Utf8ToUtf16(file);
  if (!Pellam_StartUpload(path.c_str())) return false;
  {
    std::unique_lock lock(g_lock);
    if (!g_changed.wait_for(lock, std::chrono::minutes(10), [] { return g_finished; })) return false;
  }
  run->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  run->cpu += CpuSeconds(after) - CpuSeconds(before);
  return true;
}

// curl at its best: no wait for a "100 Continue" that a plain server never sends.
bool RunCurl(const std::string& file, const std::string& url, Run* run) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-T", file, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t curl = -1;
  if (posix_spawnp(&curl, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage usage{};
  wait4(curl, &status, 0, &usage);
  run->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run->cpu += CpuSeconds(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_UploadAgainstCurl(benchmark::State& state, Server server) {
  const char* sizeText = getenv("PELLAM_BENCH_BYTES");
  const int64_t size = sizeText ? atoll(sizeText) : (int64_t(1) << 30);
  const std::string file = MakeFile(size);
  int port = 0;
  const pid_t serverPid = StartServer(server, &port);
  if (serverPid <= 0 || port <= 0) {
    state.SkipWithError("server did not start");
    unlink(file.c_str());
    return;
  }
  castdesk::test::OperatorService service("bench-key", "bench-secret");
  service.AddVideoRoutes();
  service.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  setenv("PELLAM_API_BASE", service.Url().c_str(), 1);
  setenv("PELLAM_STORAGE_BASE", base.c_str(), 1);
  Pellam_Init(u"bench-key", u"bench-secret", u"token", nullptr, OnReport, 0);

  Run pellam, curl;
  int64_t round = 0;
  for (auto _ : state) {
    // Alternate who goes first, so that neither always meets a warm server.
    const bool pellamFirst = (round++ & 1) == 0;
    bool ok = true;
    for (int turn = 0; turn < 2 && ok; ++turn) {
      Run& run = (turn == 0) == pellamFirst ? pellam : curl;
      const double serverBefore = ServerCpuSeconds(serverPid);
      if (&run == &pellam)
        ok = RunPellam(file, &pellam);
      else
        ok = RunCurl(file, base + "/raw", &curl);
      run.serverCpu += ServerCpuSeconds(serverPid) - serverBefore;
    }
    if (!ok) {
      state.SkipWithError("an upload failed");
      break;
    }
  }
  const double mb = double(size) / 1e6 * double(state.iterations());
  state.counters["pellam_MBps"] = mb / pellam.seconds;
  state.counters["curl_MBps"] = mb / curl.seconds;
  state.counters["throughput_ratio"] = curl.seconds / pellam.seconds;
  state.counters["cpu_ratio"] = pellam.cpu / curl.cpu;
  state.counters["pellam_cpu_s"] = pellam.cpu / double(state.iterations());
  state.counters["curl_cpu_s"] = curl.cpu / double(state.iterations());
  // What each client costs the server: a server busy all the time bounds
  // the throughput whatever the client does.
  state.counters["server_cpu_pellam_s"] = pellam.serverCpu / double(state.iterations());
  state.counters["server_cpu_curl_s"] = curl.serverCpu / double(state.iterations());
  service.Stop();
  kill(serverPid, SIGTERM);
  waitpid(serverPid, nullptr, 0);
  unlink(file.c_str());
}
BENCHMARK_CAPTURE(BM_UploadAgainstCurl, storage, Server::kStorage)
    ->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAgainstCurl, python, Server::kPython)
    ->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAgainstCurl, keepalive, Server::kKeepAlive)
    ->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
