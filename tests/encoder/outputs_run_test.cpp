// End-to-end runs of the encoder object into the MP4, AVI and raw outputs,
// all together with the FLV file and each alone: ffprobe reads every file,
// ffmpeg decodes it whole, our walker checks the AVI's sizes and index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "encoder/avi_container.h"
#include "encoder/avi_walker.h"
#include "encoder/ferrox_fixture.h"
#include "encoder/flv_walker.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr float kFps = 25.0f;
constexpr int kFrames = 75;

const std::map<int, const char*> kFileNames = {{eOutFlvFile, "run.flv"},
                                               {eOutMp4File, "run.mp4"},
                                               {eOutAviFile, "run.avi"},
                                               {eOutH264, "run.264"},
                                               {eOutAac, "run.aac"}};

struct RunSpec {
  uint32_t mask = 0;
  int sampleRate = 44100;
  int channels = 2;
  int bFrames = 0;
  int audioBeforeMs = 0;  // PCM pushed before the first picture
  int firstPicture = 0;   // the first picture's frame id
  int frames = kFrames;
};

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Runs kFrames pictures with their share of PCM into the outputs of the mask.
void Record(CFerrox& f, const RunSpec& spec, const TempFolder& folder, EventLog* events) {
  f.SetSize(kWidth, kHeight, eFmtI420);
  f.SetFps(kFps);
  f.SetPreset(eEncX264, 0);
  f.SetFrameParams(0, 0, 0, spec.bFrames);
  f.SetAudioParam(spec.channels, spec.sampleRate, 0, 0, 96);
  if (events) f.SetCallback(&EventLog::Callback, events);
  for (const auto& [index, name] : kFileNames) {
    if (!(spec.mask & (1u << index))) continue;
    std::u16string path = U16(folder.File(name));
    ASSERT_EQ(f.SetSaveFile(path.c_str(), nullptr, nullptr, index, nullptr), 1);
  }
  ASSERT_EQ(f.Start(spec.mask), 1) << GetLastError();
  const int perFrame = int(spec.sampleRate / kFps);
  int64_t samples = 0;
  auto pushAudio = [&](int count) {
    auto pcm = MakeSine(0, spec.channels, spec.sampleRate, count, samples, 0.5);
    EXPECT_EQ(f.PushAudio(int(samples * 1000 / spec.sampleRate), count, pcm.data()), 1);
    samples += count;
  };
  for (int ms = 0; ms < spec.audioBeforeMs; ms += 40) pushAudio(perFrame);
  std::vector<uint8_t> pixels;
  for (int i = 0; i < spec.frames; ++i) {
    MakeI420Frame(pixels, kWidth, kHeight, i);
    EXPECT_EQ(f.PushVideoFrame(spec.firstPicture + i, -1.0, eFmtI420, 0, pixels.data(), kWidth, kHeight), 1);
    pushAudio(perFrame);
  }
  if (spec.frames == 0)
    for (int i = 0; i < kFrames; ++i) pushAudio(perFrame);
  f.Stop();
}

struct StreamFacts {
  std::string codec;
  int width = 0, height = 0, sampleRate = 0, channels = 0;
  std::string frameRate;
  int64_t packets = -1;
};

struct FileFacts {
  StreamFacts video, audio;
  int streams = 0;
  double duration = 0;  // format duration, 0 when the reader has none
};

// ffprobe's view of a file; raw files are read as the named format.
FileFacts Probe(const std::string& path, const char* format = nullptr) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (format) argv.insert(argv.end(), {"-f", format});
  argv.insert(argv.end(), {"-count_packets", "-show_entries",
                           "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels,"
                           "nb_read_packets:format=duration",
                           "-of", "compact=p=0:nk=0", path});
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out), 0) << path << ": " << out;
  FileFacts facts;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = "|" + out.substr(pos, end - pos) + "|";
    pos = end + 1;
    auto field = [&](const std::string& key) {
      size_t at = line.find("|" + key + "=");
      if (at == std::string::npos) return std::string();
      at += key.size() + 2;
      return line.substr(at, line.find('|', at) - at);
    };
    auto number = [&](const std::string& key) {
      std::string v = field(key);
      return v.empty() || v == "N/A" ? 0.0 : std::stod(v);
    };
    if (line.find("|codec_type=") != std::string::npos) {
      StreamFacts s;
      s.codec = field("codec_name");
      s.width = int(number("width"));
      s.height = int(number("height"));
      s.sampleRate = int(number("sample_rate"));
      s.channels = int(number("channels"));
      s.frameRate = field("r_frame_rate");
      s.packets = int64_t(number("nb_read_packets"));
      ++facts.streams;
      (field("codec_type") == "video" ? facts.video : facts.audio) = s;
    } else if (line.find("|duration=") != std::string::npos) {
      facts.duration = number("duration");
    }
  }
  return facts;
}

void ExpectCleanDecode(const std::string& path, const char* format = nullptr) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-xerror"};
  if (format) argv.insert(argv.end(), {"-f", format});
  argv.insert(argv.end(), {"-i", path, "-f", "null", "-"});
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out, true), 0) << path << ": " << out;
  EXPECT_EQ(out, "") << path;
}

// The AAC configuration of the FLV's sequence header.
std::vector<uint8_t> FlvAudioConfig(const std::string& path) {
  FlvFile flv = WalkFlv(ReadFileBytes(path));
  for (const FlvTag& t : flv.tags)
    if (t.type == 8 && t.data.size() == 4 && t.data[1] == 0) return {t.data[2], t.data[3]};
  return {};
}

class OutputsRun : public ::testing::TestWithParam<RunSpec> {
 protected:
  void SetUp() override { FerroxEnvironment::TempRoot(); }
  std::string File(int index) const { return m_folder.File(kFileNames.at(index)); }
  TempFolder m_folder;
};

}  // namespace

// Every file output in one run, against the FLV of the same run: streams,
// sizes, rates, channels, packet counts and durations within a frame; a
// clean decode of each; the AVI's sizes and index; the AVI's audio format
// carries the stream's own configuration.
TEST_P(OutputsRun, AllOutputsAgreeWithTheFlv) {
  RunSpec spec = GetParam();
  spec.mask = 1u << eOutFlvFile | 1u << eOutMp4File | 1u << eOutAviFile | 1u << eOutH264 | 1u << eOutAac;
  CFerrox f;
  EventLog events;
  Record(f, spec, m_folder, &events);
  EXPECT_EQ(events.Count(eEncOutputError), 0);

  const FileFacts flv = Probe(File(eOutFlvFile));
  ASSERT_EQ(flv.video.packets, kFrames);
  ASSERT_GT(flv.audio.packets, 50);
  const double frame = 1.0 / kFps;
  const double flvAudioSeconds = double(flv.audio.packets) * 1024 / spec.sampleRate;

  struct Output {
    int index;
    const char* format;
    bool video, audio;
  } outputs[] = {{eOutMp4File, nullptr, true, true},
                 {eOutAviFile, nullptr, true, true},
                 {eOutH264, "h264", true, false},
                 {eOutAac, "aac", false, true}};
  for (const Output& o : outputs) {
    SCOPED_TRACE(kFileNames.at(o.index));
    const FileFacts facts = Probe(File(o.index), o.format);
    EXPECT_EQ(facts.streams, int(o.video) + int(o.audio));
    if (o.video) {
      EXPECT_EQ(facts.video.codec, "h264");
      EXPECT_EQ(facts.video.width, kWidth);
      EXPECT_EQ(facts.video.height, kHeight);
      EXPECT_EQ(facts.video.frameRate, "25/1");
      EXPECT_EQ(facts.video.packets, flv.video.packets);
    }
    if (o.audio) {
      EXPECT_EQ(facts.audio.codec, "aac");
      EXPECT_EQ(facts.audio.sampleRate, spec.sampleRate);
      EXPECT_EQ(facts.audio.channels, spec.channels);
      EXPECT_EQ(facts.audio.packets, flv.audio.packets);
      EXPECT_NEAR(double(facts.audio.packets) * 1024 / spec.sampleRate, flvAudioSeconds, frame + 1e-6);
    }
    if (!o.format) {
      // The FLV counts its duration by the pictures; the others end with the
      // longer track, and the sound's track may end after the last picture
      // by its last frame (padded) and the frame the codec's priming puts
      // it later (the encoder's flush gives that tail at the stop).
      EXPECT_NEAR(facts.duration, flv.duration, frame + 2 * 1024.0 / spec.sampleRate + 1e-6);
    }
    ExpectCleanDecode(File(o.index), o.format);
  }

  std::vector<uint8_t> aviBytes = ReadFileBytes(File(eOutAviFile));
  AviFile avi = WalkAvi(aviBytes);
  ASSERT_TRUE(avi.valid) << avi.error;
  EXPECT_EQ(avi.Count("00dc"), kFrames);
  EXPECT_EQ(avi.Count("01wb"), flv.audio.packets);
  ASSERT_EQ(avi.streams.size(), 2u);
  const std::vector<uint8_t>& strf = avi.streams[1].strf;
  ASSERT_EQ(strf.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(strf.begin() + 18, strf.end()), FlvAudioConfig(File(eOutFlvFile)));
}

INSTANTIATE_TEST_SUITE_P(Streams, OutputsRun,
                         ::testing::Values(RunSpec{0, 44100, 2, 0, 0}, RunSpec{0, 22050, 1, 2, 0}),
                         [](const auto& info) {
                           return std::to_string(info.param.sampleRate) + "Hz" +
                                  std::to_string(info.param.channels) + "ch" +
                                  std::to_string(info.param.bFrames) + "B";
                         });

// Each output alone is a file of its own: the raw video holds only video,
// the raw audio only audio.
TEST(OutputsAlone, EachFileStandsOnItsOwn) {
  FerroxEnvironment::TempRoot();
  struct Case {
    int index;
    const char* format;
    int videoPackets;  // -1: no such stream
    bool audio;
  } cases[] = {{eOutMp4File, nullptr, kFrames, true},
               {eOutAviFile, nullptr, kFrames, true},
               {eOutH264, "h264", kFrames, false},
               {eOutAac, "aac", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kFileNames.at(c.index));
    TempFolder folder;
    CFerrox f;
    EventLog events;
    RunSpec spec;
    spec.mask = 1u << c.index;
    Record(f, spec, folder, &events);
    EXPECT_EQ(events.Count(eEncOutputError), 0);
    const std::string path = folder.File(kFileNames.at(c.index));
    const FileFacts facts = Probe(path, c.format);
    EXPECT_EQ(facts.video.packets, c.videoPackets);
    EXPECT_EQ(facts.audio.packets > 100, c.audio) << facts.audio.packets;
    if (c.audio) {
      EXPECT_EQ(facts.audio.sampleRate, 44100);
    }
    ExpectCleanDecode(path, c.format);
    if (c.index == eOutAviFile) {
      AviFile avi = WalkAvi(ReadFileBytes(path));
      EXPECT_TRUE(avi.valid) << avi.error;
    }
  }
}

// Audio pushed before the first picture: every file keeps it, the AVI and
// MP4 still begin with their header, and all three play.
TEST(OutputsEarlyAudio, AviAndMp4BeginWithTheirHeaderAndKeepTheSoundBeforeIt) {
  FerroxEnvironment::TempRoot();
  TempFolder folder;
  CFerrox f;
  RunSpec spec;
  spec.mask = 1u << eOutFlvFile | 1u << eOutMp4File | 1u << eOutAviFile;
  spec.audioBeforeMs = 600;
  Record(f, spec, folder, nullptr);
  const std::vector<uint8_t> avi = ReadFileBytes(folder.File("run.avi"));
  ASSERT_GE(avi.size(), 4u);
  EXPECT_EQ(std::string(avi.begin(), avi.begin() + 4), "RIFF");
  AviFile walked = WalkAvi(avi);
  EXPECT_TRUE(walked.valid) << walked.error;
  // However late the first picture's packet comes, the sound before it is
  // all there, as in the FLV.
  const FileFacts flv = Probe(folder.File("run.flv"));
  for (const char* name : {"run.mp4", "run.avi"}) {
    SCOPED_TRACE(name);
    const FileFacts facts = Probe(folder.File(name));
    EXPECT_EQ(facts.video.packets, kFrames);
    EXPECT_EQ(facts.audio.packets, flv.audio.packets);
    ExpectCleanDecode(folder.File(name));
  }
}

// The first stamp of a stream as ffprobe reads it, in seconds (the least
// pts of its packets: with B-frames the first packet is not the first shown).
double FirstPts(const std::string& path, const char* stream) {
  std::string out;
  EXPECT_EQ(RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time",
                        "-of", "csv=p=0", path},
                       &out),
            0)
      << out;
  double first = 1e9;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line != "N/A") first = std::min(first, std::stod(line));
  }
  return first;
}

// Sound and picture start together in every container, with B-frames as
// without: a container that cannot store times below 0 (FLV) shifts both
// by the reorder delay; the first stamps as ffprobe reads them.
TEST(OutputsStart, SoundAndPictureStartTogetherWithAndWithoutBFrames) {
  FerroxEnvironment::TempRoot();
  struct Case {
    int index;
    int bFrames;
    double pictureStart;  // seconds
  } cases[] = {
      {eOutFlvFile, 0, 0.0}, {eOutFlvFile, 2, 0.08},  // two frames of reorder delay at 25 fps
      {eOutMp4File, 0, 0.0}, {eOutMp4File, 2, 0.0},
  };
  for (const int bFrames : {0, 2}) {
    TempFolder folder;
    CFerrox f;
    RunSpec spec;
    spec.mask = 1u << eOutFlvFile | 1u << eOutMp4File;
    spec.bFrames = bFrames;
    Record(f, spec, folder, nullptr);
    for (const Case& c : cases) {
      if (c.bFrames != bFrames) continue;
      const std::string path = folder.File(kFileNames.at(c.index));
      SCOPED_TRACE(kFileNames.at(c.index) + std::string(" with B-frames ") + std::to_string(bFrames));
      const double picture = FirstPts(path, "v:0"), sound = FirstPts(path, "a:0");
      std::printf("%s, %d B-frames: picture starts at %.3f s, sound at %.3f s\n", kFileNames.at(c.index), bFrames,
                  picture, sound);
      EXPECT_NEAR(picture, c.pictureStart, 0.001);
      EXPECT_NEAR(sound, picture, 0.001);
      ExpectCleanDecode(path);
    }
  }
}

// Sound and picture on one timeline when the picture comes late: the first
// picture stamped 1.6 s after the first sound stands 1.6 s into every file
// (the AVI's empty frames before it), the sound from 0; and a run that gets
// no picture at all keeps its sound in every file. Each decodes cleanly.
TEST(OutputsStart, ALatePictureStandsAfterTheSoundAndNoPictureLeavesTheSound) {
  FerroxEnvironment::TempRoot();
  struct Case {
    const char* what;
    int frames;
  } cases[] = {{"late picture", kFrames}, {"no picture", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    CFerrox f;
    RunSpec spec;
    spec.mask = 1u << eOutFlvFile | 1u << eOutMp4File | 1u << eOutAviFile;
    spec.audioBeforeMs = 1600;
    spec.firstPicture = 40;  // 1.6 s at 25 fps
    spec.frames = c.frames;
    Record(f, spec, folder, nullptr);
    for (const char* name : {"run.flv", "run.mp4", "run.avi"}) {
      SCOPED_TRACE(name);
      const std::string path = folder.File(name);
      const FileFacts facts = Probe(path);
      EXPECT_NEAR(FirstPts(path, "a:0"), 0.0, 0.001);
      // 1.6 s and three seconds of pictures' sound, the codec's frames around it.
      EXPECT_NEAR(double(facts.audio.packets) * 1024 / 44100, 1.6 + double(kFrames) / kFps, 0.1);
      if (c.frames > 0 && std::string(name) == "run.avi") {
        // Frames without stamps: empty ones stand for the time before it.
        AviFile avi = WalkAvi(ReadFileBytes(path));
        EXPECT_EQ(avi.Count("00dc"), spec.firstPicture + kFrames);
      } else if (c.frames > 0) {
        EXPECT_NEAR(FirstPts(path, "v:0"), 1.6, 0.001);
        EXPECT_EQ(facts.video.packets, kFrames);
      } else {
        EXPECT_LE(facts.video.packets, 0);
      }
      ExpectCleanDecode(path);
    }
  }
}

// An AVI that reaches its size limit is ended complete and closed, with one
// output error (ERROR_FILE_TOO_LARGE); the other outputs go on to the end.
TEST(OutputsAviLimit, EndsTheFileAndReportsOnce) {
  FerroxEnvironment::TempRoot();
  struct LimitGuard {
    explicit LimitGuard(uint64_t bytes) { CAviContainer::SetDefaultSizeLimitForTesting(bytes); }
    ~LimitGuard() { CAviContainer::SetDefaultSizeLimitForTesting(0); }
  } guard(50000);
  TempFolder folder;
  CFerrox f;
  EventLog events;
  RunSpec spec;
  spec.mask = 1u << eOutFlvFile | 1u << eOutAviFile;
  Record(f, spec, folder, &events);
  {
    std::lock_guard hold(events.lock);
    int errors = 0;
    for (const auto& [event, index] : events.events) {
      if (event != eEncOutputError) continue;
      ++errors;
      EXPECT_EQ(index, eOutAviFile);
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(events.outputErrors, std::vector<int>{int(CAviContainer::kErrorFileTooLarge)});
  }
  const std::string aviPath = folder.File("run.avi");
  // Ended before the chunk that would not fit; the largest is a key frame.
  EXPECT_LE(FileSize(aviPath), 50000u);
  EXPECT_GT(FileSize(aviPath), 30000u);
  AviFile avi = WalkAvi(ReadFileBytes(aviPath));
  ASSERT_TRUE(avi.valid) << avi.error;
  const FileFacts facts = Probe(aviPath);
  EXPECT_GT(facts.video.packets, 5);
  EXPECT_LT(facts.video.packets, kFrames);
  ExpectCleanDecode(aviPath);
  EXPECT_EQ(Probe(folder.File("run.flv")).video.packets, kFrames);
}
