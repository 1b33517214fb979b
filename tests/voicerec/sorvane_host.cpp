// A host program of the voice recorder for the tests. The test copies it
// into a folder of its own beside a Sopra.ini and runs it there, so the
// settings path comes from /proc/self/exe as in a real host. The arguments
// are steps, run in order; each step that calls the library prints
// "> <step> <slot> <result> <ms since start>" on standard output, while the
// library's debugger lines go to standard error.
//
// Steps:
//   sim-render <hz> | sim-mic <hz> | sim-mic-unreadable   simulated devices
//   env NAME=VALUE | unenv NAME
//   create <slot> | path <slot> <path|@null|@empty|@long|@max>
//   start <slot> | stop <slot> | close <slot>     slot "null" is a null handle
//   sleep <ms> | wait-grow <file> <timeout ms> | size <file> | mapped <path text>
//   wait-caught-up <file> <kbit/s> <slack ms> <timeout ms>
//     until a buffer has just reached the file and the file holds, at that
//     bit rate, the time since the last start less the slack: a recorder that
//     a busy machine held back has caught up
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/coreaudio/sim_model.h"
#include "voicerec/sorvane.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_begin = Clock::now();
long long g_startMs = 0;  // of the last start step

long long Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_begin).count();
}

void Report(const std::string& step, const std::string& slot, long long result) {
  std::printf("> %s %s %lld %lld\n", step.c_str(), slot.c_str(), result, Ms());
}

long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

ca::SimDeviceSpec Tone(ca::EDataFlow flow, double hz) {
  ca::SimDeviceSpec spec;
  spec.flow = flow;
  spec.friendlyName = flow == ca::eRender ? u"Sim Speakers" : u"Sim Microphone";
  spec.source.kind = ca::SimSource::Tone;
  spec.source.frequencyHz = hz;
  spec.source.amplitude = 0.4;
  return spec;
}

// True when a file whose path holds the text is mapped into the process.
bool Mapped(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // in order with the library's lines on standard error
  std::map<std::string, void*> slots;
  auto handle = [&](const std::string& slot) -> void* { return slot == "null" ? nullptr : slots[slot]; };
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "host: %s needs an argument\n", step.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (step == "sim-render" || step == "sim-mic") {
      ca::SimulatedModel().AddDevice(Tone(step == "sim-render" ? ca::eRender : ca::eCapture, std::stod(next())));
    } else if (step == "sim-mic-unreadable") {
      // 64-bit float: a format the stand-in cannot convert.
      ca::SimDeviceSpec spec = Tone(ca::eCapture, 1000);
      spec.format = ca::MakeFloatFormat(48000, 2);
      spec.format.Format.wBitsPerSample = 64;
      spec.format.Format.nBlockAlign = 16;
      spec.format.Format.nAvgBytesPerSec = 48000 * 16;
      spec.format.Samples.wValidBitsPerSample = 64;
      ca::SimulatedModel().AddDevice(spec);
    } else if (step == "env") {
      const std::string setting = next();
      const size_t eq = setting.find('=');
      setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    } else if (step == "unenv") {
      unsetenv(next().c_str());
    } else if (step == "create") {
      const std::string slot = next();
      slots[slot] = apiRecordAudioCreate();
      Report(step, slot, slots[slot] != nullptr);
    } else if (step == "path") {
      const std::string slot = next();
      const std::string path = next();
      std::string text = path;
      if (path == "@long") text = "/" + std::string(4095, 'a');
      if (path == "@max") text = "/" + std::string(4094, 'a');
      const char* p = path == "@null" ? nullptr : path == "@empty" ? "" : text.c_str();
      Report(step, slot, apiRecordAudioSetOutPath(handle(slot), p));
    } else if (step == "start" || step == "stop" || step == "close") {
      const std::string slot = next();
      void* h = handle(slot);
      const long long result = step == "start"  ? apiRecordAudioStart(h)
                               : step == "stop" ? apiRecordAudioStop(h)
                                                : apiRecordAudioClose(h);
      if (step == "start") g_startMs = Ms();
      Report(step, slot, result);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
    } else if (step == "wait-grow") {
      const std::string file = next();
      const auto limit = Clock::now() + std::chrono::milliseconds(std::stol(next()));
      const long long from = FileSize(file);
      while (FileSize(file) == from && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Report(step, file, FileSize(file) != from);
    } else if (step == "wait-caught-up") {
      const std::string file = next();
      const long long bytesPerSecond = std::stoll(next()) * 1000 / 8;
      const long long slackMs = std::stoll(next());
      const auto limit = Clock::now() + std::chrono::milliseconds(std::stol(next()));
      long long size = FileSize(file);
      bool caught = false;
      while (!caught && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const long long now = FileSize(file);
        if (now == size) continue;
        size = now;
        caught = bytesPerSecond > 0 && size * 1000 / bytesPerSecond >= Ms() - g_startMs - slackMs;
      }
      Report(step, file, caught);
    } else if (step == "size") {
      const std::string file = next();
      Report(step, file, FileSize(file));
    } else if (step == "mapped") {
      const std::string text = next();
      Report(step, text, Mapped(text));
    } else {
      std::fprintf(stderr, "host: unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
