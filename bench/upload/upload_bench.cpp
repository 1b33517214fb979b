// Upload throughput and CPU: libPellam.so sends a generated 1 GiB file to the
// storage stand-in (its own process, keeping only CRC-32s), against the curl
// program posting the same file whole to the same server in the same run.
// Counters: throughput of each in MB/s, their ratio (Pellam / curl), and the
// CPU seconds (user + system) each client spent.
//   PELLAM_BENCH_BYTES overrides the file size.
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
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string BinDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  std::string s = path;
  return s.substr(0, s.rfind('/'));
}

// Starts the storage server program; its port from its first line.
pid_t StartStorage(int* port) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  std::string program = BinDir() + "/castdesk_storage_server";
  char* argv[] = {program.data(), const_cast<char*>("--crc-only"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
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

void BM_UploadAgainstCurl(benchmark::State& state) {
  const char* sizeText = getenv("PELLAM_BENCH_BYTES");
  const int64_t size = sizeText ? atoll(sizeText) : (int64_t(1) << 30);
  const std::string file = MakeFile(size);
  int port = 0;
  pid_t storage = StartStorage(&port);
  if (storage <= 0 || port <= 0) {
    state.SkipWithError("storage server did not start");
    return;
  }
  castdesk::test::OperatorService service("bench-key", "bench-secret");
  service.AddVideoRoutes();
  service.Start();
  const std::string storageBase = "http://127.0.0.1:" + std::to_string(port);
  setenv("PELLAM_API_BASE", service.Url().c_str(), 1);
  setenv("PELLAM_STORAGE_BASE", storageBase.c_str(), 1);
  Pellam_Init(u"bench-key", u"bench-secret", u"token", nullptr, OnReport, 0);

  double pellamSeconds = 0, pellamCpu = 0, curlSeconds = 0, curlCpu = 0;
  for (auto _ : state) {
    // Pellam
    {
      std::lock_guard lock(g_lock);
      g_finished = false;
    }
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    std::u16string path = os::Utf8ToUtf16(file);
    if (!Pellam_StartUpload(path.c_str())) {
      state.SkipWithError("upload refused");
      break;
    }
    {
      std::unique_lock lock(g_lock);
      g_changed.wait(lock, [] { return g_finished; });
    }
    pellamSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    pellamCpu += CpuSeconds(after) - CpuSeconds(before);

    // curl, the same bytes in one POST
    std::string url = storageBase + "/raw";
    char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                    const_cast<char*>("/dev/null"), const_cast<char*>("-X"), const_cast<char*>("POST"),
                    const_cast<char*>("-T"), const_cast<char*>(file.c_str()), url.data(), nullptr};
    start = std::chrono::steady_clock::now();
    pid_t curl = -1;
    if (posix_spawnp(&curl, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("curl did not start");
      break;
    }
    int status = 0;
    rusage usage{};
    wait4(curl, &status, 0, &usage);
    curlSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curlCpu += CpuSeconds(usage);
  }
  const double mb = double(size) / 1e6 * double(state.iterations());
  state.counters["pellam_MBps"] = mb / pellamSeconds;
  state.counters["curl_MBps"] = mb / curlSeconds;
  state.counters["throughput_ratio"] = curlSeconds / pellamSeconds;
  state.counters["pellam_cpu_s"] = pellamCpu / double(state.iterations());
  state.counters["curl_cpu_s"] = curlCpu / double(state.iterations());
  service.Stop();
  kill(storage, SIGTERM);
  waitpid(storage, nullptr, 0);
  unlink(file.c_str());
}
BENCHMARK(BM_UploadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
