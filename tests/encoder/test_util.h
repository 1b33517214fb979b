// Helpers of the encoder tests: temporary folders, running the ffmpeg
// programs with an argument vector, and synthetic pictures and tones.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/fixtures/base/temp_folder.h"

extern char** environ;

// The encoder tests' folders keep their own prefix.
class TempFolder : public castdesk::test::TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "ferrox-test") : castdesk::test::TempFolder(tag) {}
};

// Small synthetic H.264 units: the parameter sets, an SEI, a key slice and a
// P slice.
inline const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x01};
inline const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};
inline const std::vector<uint8_t> kSei = {0x06, 0x05, 0x01, 0x80};
inline const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
inline const std::vector<uint8_t> kP = {0x41, 0x9A, 0x02, 0x04};

// NAL units behind start codes (four bytes, or three without longCodes).
inline std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> units, bool longCodes = true) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    if (longCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// NAL units behind four-byte big-endian lengths.
inline std::vector<uint8_t> Prefixed(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    uint32_t n = uint32_t(u.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A loopback TCP port nobody listens on: bound once and closed again; 0 when
// no port could be bound.
inline int ClosedLoopbackPort() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool bound = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  close(sock);
  return bound ? ntohs(addr.sin_port) : 0;
}

// Starts a program with its standard streams on /dev/null; its pid, or -1.
inline pid_t SpawnSilent(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Kills a child started by SpawnSilent and reaps it; pid becomes -1.
inline void KillChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs a program with its arguments; returns its exit status and what it
// printed on standard output (and standard error when mergeErrors).
inline int RunProgram(const std::vector<std::string>& argv, std::string* output, bool mergeErrors = false) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (mergeErrors) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(pipeFds[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "key=value" lines of ffprobe's default writer with nokey=0.
inline std::string ProbeValue(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  size_t start = at == std::string::npos ? (text.rfind(key + "=", 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (start == std::string::npos) return "";
  start += key.size() + 1;
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A moving BGRA pattern: bars and a block whose place depends on the frame.
inline void MakeBgraFrame(std::vector<uint8_t>& pixels, int width, int height, int frame) {
  pixels.resize(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      int bar = (x * 8 / width);
      p[0] = uint8_t((bar & 1) ? 220 : 30);
      p[1] = uint8_t((bar & 2) ? 200 : 40);
      p[2] = uint8_t((bar & 4) ? 210 : 50);
      p[3] = 255;
      int bx = (frame * 7) % (width > 64 ? width - 64 : 1);
      if (x >= bx && x < bx + 64 && y >= height / 3 && y < height / 3 + 64) p[0] = p[1] = p[2] = 255;
    }
  }
}

// Interleaved sine at the given level (1.0 = full scale) in a sample format
// (0 s16, 1 s32, 2 float).
inline std::vector<uint8_t> MakeSine(int format, int channels, int sampleRate, int samplesPerChannel,
                                     int64_t firstSample, double level, double hz = 440.0) {
  const size_t count = size_t(samplesPerChannel) * channels;
  std::vector<uint8_t> bytes(count * (format == 0 ? 2 : 4));
  for (int i = 0; i < samplesPerChannel; ++i) {
    double v = level * std::sin(2 * M_PI * hz * double(firstSample + i) / sampleRate);
    for (int c = 0; c < channels; ++c) {
      size_t at = size_t(i) * channels + c;
      if (format == 0) {
        reinterpret_cast<int16_t*>(bytes.data())[at] = int16_t(std::lrint(v * 32767.0));
      } else if (format == 1) {
        reinterpret_cast<int32_t*>(bytes.data())[at] = int32_t(std::llrint(v * 2147483647.0));
      } else {
        reinterpret_cast<float*>(bytes.data())[at] = float(v);
      }
    }
  }
  return bytes;
}
