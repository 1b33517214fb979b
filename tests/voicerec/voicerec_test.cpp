// The voice recorder as a host sees it: the test host runs from a folder of
// its own with its own Sopra.ini, over simulated devices or a private
// PulseAudio daemon; ffprobe, ffmpeg and a small MP3 frame walker read the
// files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/pulse/pulse_daemon.h"
#include "tests/fixtures/sound/wave_tools.h"
#include "tests/encoder/test_util.h"
#include "tests/voicerec/mp3_check.h"

namespace fs = std::filesystem;
using castdesk::test::PulseDaemon;
using castdesk::test::RunProcess;
using castdesk::test::StopProcess;
using namespace mp3check;

namespace {

// One output line of the host that began with "> ", split by Run at its last space.
struct Step {
  std::string text;  // "<step> <slot> <result>"
  // The number after the last space, in milliseconds. Its zero point does not matter, because the
  // checks use only the difference of two such times.
  long long ms = 0;
};

// What a finished host process left behind. The status starts at -1, so a value of 0 can only come
// from the process runner.
struct HostRun {
  int status = -1;
  std::string output;
  std::vector<Step> steps;

  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (const Step& s : steps) out.push_back(s.text);
    return out;
  }
  // Time of the n-th step that starts with prefix.
  long long At(const std::string& prefix, int n = 0) const {
    // n goes down only on a line that matches, because the && tests the prefix first. With n = 1
    // the first match finds 1 == 0 false and leaves 0, and the second match returns its time.
    for (const Step& s : steps)
      if (s.text.rfind(prefix, 0) == 0 && n-- == 0) return s.ms;
    // A missing step gives -1, which would still subtract without complaint, so a caller has to
    // check the results before it works with times.
    return -1;
  }
};

// The left channel of the file decoded by ffmpeg.
std::vector<float> DecodeLeft(const fs::path& mp3, const fs::path& raw) {
  // The output format is forced to 16-bit stereo at 44100 Hz, so a sample pair has 4 bytes
  // whatever the MP3 holds, and the sample counts used by the tests can be read as time.
  auto r = RunProcess({"ffmpeg", "-v", "error", "-y", "-i", mp3.string(), "-f", "s16le", "-ac", "2", "-ar",
                       "44100", raw.string()},
                      30000);
  std::vector<float> left;
  // A decoder that failed yields no samples, so a caller sees a length of 0 and not the part that
  // was decoded.
  if (r.status != 0) return left;
  const std::vector<uint8_t> b = ReadBytes(raw);
  // Each step of 4 bytes is one left and one right sample; only the first 2 bytes are taken. The
  // bound drops a cut-off pair at the end.
  for (size_t at = 0; at + 4 <= b.size(); at += 4) {
    int16_t s;
    std::memcpy(&s, &b[at], 2);
    left.push_back(float(s) / 32768.0f);
  }
  return left;
}

// Amplitude of one frequency over a stretch of samples.
double ToneAmplitude(const std::vector<float>& x, size_t from, size_t count, double hz) {
  // This is the Goertzel recurrence, a Fourier transform for a single frequency. Each sample needs
  // one multiplication by k, and the two last states s1 and s2 are enough to get the magnitude at
  // the end.
  const double w = 2.0 * M_PI * hz / 44100.0, k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  size_t n = 0;
  // The stretch may run past the end of x. n counts the samples really used, so the result is
  // scaled by the right length.
  for (size_t i = from; i < from + count && i < x.size(); ++i, ++n) {
    const double s = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (n == 0) return 0;
  // Rounding can push the squared magnitude slightly below zero, hence the max before the root.
  // The factor 2 / n turns the magnitude into a peak amplitude: a sine that swings between -0.4
  // and 0.4 gives about 0.4.
  return 2.0 * std::sqrt(std::max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / double(n);
}

// Gives each test a temporary folder holding a copy of the host and, beside it, the settings file
// the test writes. Run starts that copy with a list of steps as its arguments, and RecordAndCheck
// builds a complete recording test on top of Run.
class VoicerecTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test writes into an empty path.
  void SetUp() override {
    ASSERT_FALSE(m_temp.Path().empty());
    m_host = m_dir / "sorvane_host";
    fs::copy_file(SORVANE_HOST_PATH, m_host);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before Run starts the host.
  void WriteIni(const std::string& text) { std::ofstream(m_dir / "Sopra.ini") << text; }
  void WriteOption(int option) { WriteIni("[Sopra]\nOption=" + std::to_string(option) + "\n"); }
  std::string File(const std::string& name) const { return (m_dir / name).string(); }

  // Starts the host once, with all the steps as its arguments, and returns after it ended or timed
  // out. Handles such as "a" therefore live only within one call, while files in the folder stay
  // for the next.
  HostRun Run(const std::vector<std::string>& steps, int timeoutMs = 60000) {
    std::vector<std::string> args = {m_host.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    auto r = RunProcess(args, timeoutMs);
    HostRun run;
    run.status = r.status;
    run.output = r.output;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      // Other lines, such as error messages, are not steps; they remain searchable in run.output.
      if (line.rfind("> ", 0) != 0) continue;
      // For "> stop a 1 4312" the last space is at index 10, so the text is the 8 characters "stop
      // a 1" and the time is 4312. Splitting at the last space keeps the spaces within the step.
      const size_t last = line.rfind(' ');
      run.steps.push_back({line.substr(2, last - 2), std::atoll(line.c_str() + last + 1)});
    }
    return run;
  }

  // Records for about four seconds and stops just after a buffer reached
  // the file with the recorder caught up (within 0.1 s at 128 kbit/s), then
  // checks the file against the time between Start and Stop (Stop drops the
  // buffer under way, which is then only begun).
  void RecordAndCheck(const std::vector<std::string>& setup, double presentHz, double absentHz) {
    const std::string out = File("out.mp3");
    std::vector<std::string> steps = setup;
    // The path goes in as out.c_str() because a braced list in a range-for needs elements of one
    // type, here const char*. The loop variable turns each of them into a string.
    for (const std::string s : {"create", "a", "path", "a", out.c_str(), "start", "a", "sleep", "4000",
                                "wait-caught-up", out.c_str(), "128", "100", "30000", "stop", "a", "size",
                                out.c_str(), "sleep", "400", "size", out.c_str(), "close", "a", "size", out.c_str()})
      steps.push_back(s);
    // Under a strict umask: the voice-over gets what any program's new file gets.
    const mode_t savedMask = umask(027);
    // The child process inherits the umask, which is how it reaches the file the recorder creates.
    const HostRun run = Run(steps);
    // Restored before the first ASSERT, since a failing one returns at once and would leave the
    // strict mask to the tests that follow.
    umask(savedMask);
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // A new file is usually asked for with 0666, and 0666 without the bits of 027 is 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto results = run.Results();
    // The nine are create, path, start, wait-caught-up, stop, size, size, close and size. The
    // sleeps and the setup steps are expected to print no result, so indexes 5, 6 and 8 below are
    // the three sizes.
    ASSERT_EQ(results.size(), 9u) << run.output;
    EXPECT_EQ(results[1], "path a 1");
    EXPECT_EQ(results[2], "start a 1") << run.output;
    EXPECT_EQ(results[3], "wait-caught-up " + out + " 1");
    EXPECT_EQ(results[4], "stop a 1");
    // After Stop the file no longer grows, not even at Close.
    EXPECT_EQ(results[5], results[6]);
    EXPECT_EQ(results[7], "close a 1");
    EXPECT_EQ(results[6], results[8]);
    const double recorded = double(run.At("stop a") - run.At("start a")) / 1000.0;

    std::string why;
    EXPECT_GT(WalkFrames(out, &why), 0) << why;
    const Probe p = ProbeFile(out);
    EXPECT_EQ(p.Get("format_name"), "mp3");
    EXPECT_EQ(p.Get("codec_name"), "mp3");
    EXPECT_EQ(p.Get("bit_rate"), "128000");
    EXPECT_EQ(p.Get("channels"), "2");
    EXPECT_EQ(p.Get("sample_rate"), "44100");
    // The wait step allows the file to lag by 0.1 s, and the tolerance adds 0.05 s to that.
    EXPECT_NEAR(std::atof(p.Get("duration").c_str()), recorded, 0.15) << "recorded " << recorded << " s";

    // The tones over the last 1.5 s: a PulseAudio loopback begins with up
    // to the player's latency (2 s) of silence, what the sink took before
    // the monitor started (a plain parecord hears the same).
    const std::vector<float> left = DecodeLeft(out, m_dir / "out.raw");
    // Two seconds are 88200 samples. The subtraction below takes away 66150 + 4410 = 70560, so
    // past this check the unsigned result cannot wrap.
    ASSERT_GT(left.size(), 44100u * 2) << "decoded too little";
    // The window is 1.5 s long and ends 0.1 s before the end of the file. With 176400 decoded
    // samples it runs from 105840 to 171990.
    const size_t count = 44100 * 3 / 2, from = left.size() - count - 4410;
    EXPECT_GT(ToneAmplitude(left, from, count, presentHz), 0.25) << presentHz << " Hz missing";
    // Once heard, throughout: a source that hands out two seconds at a time
    // lost half of each block.
    size_t at = from;
    while (at + 4410 <= from + count && ToneAmplitude(left, at, 4410, presentHz) <= 0.25) at += 4410;
    // Goes on from the first 0.1 s window in which the tone was heard. If there was none, the loop
    // does not run, and the check over the whole stretch has to report the missing tone. In 4410
    // samples 440 Hz makes 44 whole cycles and 1000 Hz makes 100, so each window measures the tone
    // cleanly.
    for (; at + 4410 <= from + count; at += 4410)
      EXPECT_GT(ToneAmplitude(left, at, 4410, presentHz), 0.25)
          << presentHz << " Hz missing at " << (at - from) / 44 << " ms of the last 1.5 s";
    // The other source must not be mixed in. Both 440 and 1000 Hz make whole numbers of cycles in
    // 1.5 s (660 and 1500), so the tone that is present does not leak into this measurement.
    EXPECT_LT(ToneAmplitude(left, from, count, absentHz), 0.01) << absentHz << " Hz present";
  }

  TempFolder m_temp{"sorvane"};
  // Initialised from m_temp, so it has to stay declared after it: members are built in the order
  // of their declaration.
  const fs::path m_dir{m_temp.Path()};
  fs::path m_host;
};

// ------------------------------------------------------ simulated devices

class SimulatedOptions : public VoicerecTest, public ::testing::WithParamInterface<int> {};

// The playback device and the microphone carry different tones, so the tones in the file tell
// which source was recorded: option 1 the playback, option 2 the microphone, option 3 both.
TEST_P(SimulatedOptions, RecordsTheChosenSourceIntoTheMp3) {
  const int option = GetParam();
  WriteOption(option);
  const std::vector<std::string> devices = {"sim-render", "440", "sim-mic", "1000"};
  if (option == 1) RecordAndCheck(devices, 440, 1000);
  if (option == 2) RecordAndCheck(devices, 1000, 440);
  if (option == 3) {
    // With both sources in the file neither tone can serve as the absent one, so 3000 Hz, which no
    // device plays, takes that place.
    RecordAndCheck(devices, 440, 3000);
    // Both tones are in the sum.
    const std::vector<float> left = DecodeLeft(File("out.mp3"), m_dir / "again.raw");
    // Leaves out 4410 samples, 0.1 s, at either end: the start is moved by 4410 and the length
    // shortened by twice that.
    EXPECT_GT(ToneAmplitude(left, 4410, left.size() - 8820, 1000), 0.25);
    EXPECT_GT(ToneAmplitude(left, 4410, left.size() - 8820, 440), 0.25);
  }
}

INSTANTIATE_TEST_SUITE_P(Option, SimulatedOptions, ::testing::Values(1, 2, 3));

// ---------------------------------------------------------------- PulseAudio

TEST_F(VoicerecTest, PulseSineSourceAndPlayedSink) {
  PulseDaemon daemon({
      "load-module module-null-sink sink_name=speakers rate=44100",
      "load-module module-sine-source source_name=mic rate=44100 frequency=1000",
      "set-default-sink speakers",
      "set-default-source mic",
  });
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  daemon.UseInThisProcess();
  const fs::path wav = m_dir / "tone.wav";
  castdesk::test::WriteToneWav(wav, 440, 0.4, 30, 44100);
  const pid_t player = daemon.Play("speakers", wav);
  ASSERT_GT(player, 0);
  bool playing = false;
  // Waits up to 250 times 20 ms, 5 s in all, until the daemon lists a stream playing into a sink.
  // Having a process id does not yet mean that the player has connected.
  for (int i = 0; i < 250 && !playing; ++i) {
    playing = !daemon.Pactl({"list", "short", "sink-inputs"}).output.empty();
    if (!playing) usleep(20000);
  }
  ASSERT_TRUE(playing) << "paplay did not start";
  const std::vector<std::string> pulse = {"env", "CASTDESK_AUDIO_MODEL=pulse"};
  // The player keeps running through both recordings. The 440 Hz tone is thus sounding while
  // option 2 is checked for its absence, and the second recording goes to the same out.mp3 as the
  // first.
  WriteOption(2);
  RecordAndCheck(pulse, 1000, 440);
  WriteOption(1);
  RecordAndCheck(pulse, 440, 1000);
  // Reached even when a recording check fails, because an ASSERT inside RecordAndCheck returns
  // only from that function.
  StopProcess(player);
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
  const char* name;
  std::string ini;  // "@dir": a folder in its place; "@none": no file
  std::vector<std::string> steps;
  // Compared as a whole, so an extra, missing or reordered step result fails the case.
  std::vector<std::string> results;
  // From here on the members default to empty, so a row can stop early. A row that needs a later
  // one has to write {} for those in between.
  std::vector<std::string> texts{};     // in the output
  std::vector<std::string> notTexts{};  // not in it
  // Files the run must leave as valid MP3 recordings.
  std::vector<std::string> mp3s{};
  // Files a failed start must not leave behind (it created them).
  std::vector<std::string> gone{};
};

// Runs each row as a host process of its own in the same folder, after putting the settings and
// both target files back into a known state. A row therefore does not depend on the one before it.
TEST_F(VoicerecTest, ErrorTable) {
  const std::string a = File("a.mp3"), b = File("配音2.mp3");  // UTF-8, the default ANSI code page
  // Three folders to load LAME from: one without the library, one with a link to the system's
  // library, and one whose library lacks a function.
  const std::string emptyDir = File("no-lame"), goodDir = File("lame"), incomplete = LAME_INCOMPLETE_DIR;
  const std::string option2 = "[Sopra]\nOption=2\n";
  // The line number in the expected message tells at which stage a start gave up: 63 for
  // unreadable settings, 70 for no usable option, 80 for LAME, 89 for the output file, 97 for the
  // device and 105 for another handle already recording. A row that expects success forbids "ERROR
  // LINE" altogether, or expects only the messages of its failed starts.
  const std::vector<ErrorCase> cases = {
      {"paths: null, empty and too long keep the old one",
       option2,
       {"sim-mic", "1000", "create", "a", "path", "a", "@null", "path", "a", a, "path", "a", "@null", "path", "a",
        "@empty", "path", "a", "@long", "start", "a", "sleep", "300", "stop", "a", "close", "a"},
       {"create a 1", "path a 0", "path a 1", "path a 0", "path a 0", "path a 0", "start a 1", "stop a 1",
        "close a 1"},
       {},
       {"ERROR LINE"},
       {a}},
      {"a path of 4095 bytes is taken, and cannot be opened",
       option2,
       {"sim-mic", "1000", "create", "a", "path", "a", "@max", "start", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 0", "close a 1"},
       {"CRecordAudio ERROR LINE:89"}},
      {"start without a path",
       option2,
       {"sim-mic", "1000", "create", "a", "start", "a", "close", "a"},
       {"create a 1", "start a 0", "close a 1"},
       {"/Sopra.ini\n", "CRecordAudio ERROR LINE:89"}},
      {"unreadable settings: no LAME load (one would fail loudly here)",
       "@dir",
       {"sim-mic", "1000", "env", "SORVANE_LAME_DIR=" + emptyDir, "create", "a", "path", "a", a, "start", "a",
        "close", "a"},
       {"create a 1", "path a 1", "start a 0", "close a 1"},
       {"CRecordAudio ERROR LINE:63"},
       {"LINE:70", "Error loading", "LINE:80"}},
      {"no settings file: no option",
       "@none",
       {"sim-mic", "1000", "create", "a", "path", "a", a, "start", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 0", "close a 1"},
       {"CRecordAudio ERROR LINE:70"}},
      {"option 0",
       "[Sopra]\nOption=0\n",
       {"sim-mic", "1000", "create", "a", "path", "a", a, "start", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 0", "close a 1"},
       {"CRecordAudio ERROR LINE:70"}},
      {"a microphone format the stand-in refuses",
       option2,
       {"sim-mic-unreadable", "create", "a", "path", "a", a, "start", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 0", "close a 1"},
       {"CRecordAudio ERROR LINE:97"},
       {},
       {},
       {a}},
      {"no microphone for option 2",
       option2,
       {"sim-render", "440", "create", "a", "path", "a", a, "start", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 0", "close a 1"},
       {"CRecordAudio ERROR LINE:97"},
       {},
       {},
       {a}},
      {"start while another handle records",
       option2,
       {"sim-mic", "1000", "create", "a", "path", "a", a, "start", "a", "create", "b", "path", "b", b, "start", "b",
        "sleep", "600", "stop", "a", "close", "a", "close", "b"},
       {"create a 1", "path a 1", "start a 1", "create b 1", "path b 1", "start b 0", "stop a 1", "close a 1",
        "close b 1"},
       {"CRecordAudio ERROR LINE:105"},
       {},
       {a},
       {b}},
      {"start into the file another handle records into",
       option2,
       {"sim-mic", "1000", "create", "a", "path", "a", a, "start", "a", "sleep", "300", "create", "b", "path", "b",
        a, "start", "b", "sleep", "300", "close", "b", "stop", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 1", "create b 1", "path b 1", "start b 0", "close b 1", "stop a 1",
        "close a 1"},
       {"CRecordAudio ERROR LINE:89"},
       {},
       {a}},
      {"an empty LAME folder, then one with the library",
       option2,
       {"sim-mic", "1000", "env", "SORVANE_LAME_DIR=" + emptyDir, "create", "a", "path", "a", a, "start", "a",
        "env", "SORVANE_LAME_DIR=" + goodDir, "start", "a", "sleep", "300", "stop", "a", "close", "a"},
       {"create a 1", "path a 1", "start a 0", "start a 1", "stop a 1", "close a 1"},
       {"Error loading lame_enc.DLL: " + emptyDir + "/libmp3lame.so.0: ", "CRecordAudio ERROR LINE:80"},
       {},
       {a}},
      {"a LAME library lacking a function is refused and unloaded",
       option2,
       {"sim-mic", "1000", "env", "SORVANE_LAME_DIR=" + incomplete, "create", "a", "path", "a", a, "start", "a",
        "mapped", incomplete, "close", "a"},
       {"create a 1", "path a 1", "start a 0", "mapped " + incomplete + " 0", "close a 1"},
       {"Unable to get LAME interfaces: " + incomplete + "/libmp3lame.so.0", "CRecordAudio ERROR LINE:80"}},
      {"handles: null, unknown, twice, out of order",
       option2,
       {"sim-mic", "1000", "create", "a", "create", "b", "start", "null", "stop", "null", "close", "null", "path",
        "null", a, "stop", "a", "path", "a", a, "start", "a", "start", "a", "stop", "b", "sleep", "300", "wait-grow",
        a, "2000", "stop", "a", "stop", "a", "close", "a", "close", "a", "stop", "a", "start", "a", "path", "a", b,
        "close", "b", "close", "b"},
       {"create a 1", "create b 1", "start null 0", "stop null 0", "close null 0", "path null 0", "stop a 1",
        "path a 1", "start a 1", "start a 0", "stop b 1", "wait-grow " + a + " 1", "stop a 1", "stop a 1",
        "close a 1", "close a 0", "stop a 0", "start a 0", "path a 0", "close b 1", "close b 0"},
       {},
       {"ERROR LINE"},
       {a}},
      {"close while recording, and start again after stop",
       option2,
       {"sim-mic", "1000", "create", "a", "path", "a", a, "start", "a", "sleep", "300", "stop", "a", "start", "a",
        "sleep", "300", "create", "b", "path", "b", b, "stop", "b", "close", "a", "start", "b", "sleep", "300",
        "close", "b"},
       {"create a 1", "path a 1", "start a 1", "stop a 1", "start a 1", "create b 1", "path b 1", "stop b 1",
        "close a 1", "start b 1", "close b 1"},
       {},
       {"ERROR LINE"},
       {a, b}},
  };

  fs::create_directories(emptyDir);
  fs::create_directories(goodDir);
  // The link bears the file name that the expected loader messages show, so the host finds it by
  // folder alone.
  fs::create_symlink(SYSTEM_LAME_PATH, fs::path(goodDir) / "libmp3lame.so.0");
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The row before may have left a file or a folder under this name, and remove_all takes
    // either.
    fs::remove_all(m_dir / "Sopra.ini", ec);
    if (c.ini == "@dir") {
      // A folder in this place exists but cannot be read as a file, which differs from having no
      // settings file at all.
      fs::create_directory(m_dir / "Sopra.ini");
    } else if (c.ini != "@none") {
      WriteIni(c.ini);
    }
    // An older file at the path is replaced, not appended to.
    for (const std::string& f : {a, b}) std::ofstream(f) << std::string(5000, 'J');
    const HostRun run = Run(c.steps);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.Results(), c.results) << run.output;
    for (const std::string& t : c.texts) EXPECT_NE(run.output.find(t), std::string::npos) << t << "\n" << run.output;
    for (const std::string& t : c.notTexts) EXPECT_EQ(run.output.find(t), std::string::npos) << t << "\n" << run.output;
    // Each recording listed had at least 300 ms to run. An MP3 frame at 44100 Hz holds 1152
    // samples, about 26 ms, so more than 5 frames leaves ample room for a slow start.
    for (const std::string& f : c.mp3s) {
      std::string why;
      EXPECT_GT(WalkFrames(f, &why), 5) << f << ": " << why;
    }
    // The loop above put 5000 bytes at this path before the run, so the failed start has to leave
    // nothing there even though an older file existed.
    for (const std::string& f : c.gone) EXPECT_FALSE(fs::exists(f)) << f;
  }
}

}  // namespace
