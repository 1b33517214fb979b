/*
 * Makes and measures test media with ffmpeg and ffprobe as child processes. Run() gives back the
 * exit code and, if wanted, the output; the makers report success for code 0, DecodeAudio() turns
 * the output into samples and Probe() into one line of text. ToneLevel() starts no program and
 * works on samples like those from DecodeAudio().
 */
#include "dubbing/support/media_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace mediatest {

// Returns the exit code, or -1 when the pipe or the start failed or a signal ended the child.
int Run(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Errors are silenced only when no output is wanted; otherwise they appear in the test's own
  // log.
  if (!out) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> v;
  for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, v[0], &actions, nullptr, v.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end left open, read() below would never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[65536];
  ssize_t n;
  // Read even when nobody wants the output, as a full pipe would block the child and waitpid()
  // with it.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeTempFolder(const std::string& tag) {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TEST_TMPDIR");
  std::string root = base ? base : "/tmp";
  // Process id and counter keep parallel runs and repeated calls apart.
  std::string path = root + "/dub_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

bool MakeVideo(const std::string& path, int seconds, double toneHz, const std::string& size,
               const std::string& vcodec) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
  // Negative means no sound track, 0 a silent one.
  if (toneHz >= 0) {
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(toneHz > 0 ? toneHz : 1) +
                           ":sample_rate=44100:duration=" + std::to_string(seconds) +
                           (toneHz > 0 ? "" : ",volume=0"),
                       "-ac", "2", "-c:a", "aac"});
  }
  a.insert(a.end(), {"-c:v", vcodec, "-pix_fmt", "yuv420p", "-shortest", path});
  return Run(a) == 0;
}

bool MakeTone(const std::string& path, double seconds, double toneHz, double amplitude) {
  // An amplitude of 0.5 gives volume 4, and 4 * 1/8 = 0.5.
  return Run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(toneHz) + ":sample_rate=44100:duration=" + std::to_string(seconds) +
                  ",volume=" + std::to_string(amplitude * 8) +  // the sine source peaks at 1/8
                  ",pan=stereo|c0=c0|c1=c0",                    // the same level on both sides
              path}) == 0;
}

std::vector<float> DecodeAudio(const std::string& path, int rate) {
  std::string raw;
  // The left channel as it is (a downmix would scale it).
  Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:a:0", "-af", "pan=mono|c0=c0", "-ar",
       std::to_string(rate), "-f", "f32le", "-"},
      &raw);
  // Four bytes make a sample; a failed run gives an empty list.
  std::vector<float> s(raw.size() / 4);
  std::memcpy(s.data(), raw.data(), s.size() * 4);
  return s;
}

double ToneLevel(const std::vector<float>& s, int rate, double hz, double fromS, double toS) {
  // The stretch is cut to the samples there are; an empty one has level 0.
  size_t a = size_t(std::max(0.0, fromS) * rate), b = std::min(s.size(), size_t(toS * rate));
  if (b <= a) return 0;
  // The Goertzel algorithm: one frequency measured without a full transform.
  double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = a; i < b; ++i) {
    double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // Scaled to the amplitude: a sine peaking at 0.5 gives about 0.5.
  return 2 * std::sqrt(std::max(0.0, power)) / double(b - a);
}

std::string Probe(const std::string& path, const std::string& entries, const std::string& select) {
  std::vector<std::string> a = {"ffprobe", "-v", "error"};
  if (!select.empty()) a.insert(a.end(), {"-select_streams", select});
  a.insert(a.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", path});
  std::string out;
  if (Run(a, &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Several streams give several lines; only the first is returned.
  size_t nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

}  // namespace mediatest
