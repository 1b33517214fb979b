// The MP4 writer's fragments: a file cut while recording (as a killed
// process leaves it) plays to its last fragment, and a stopped one is a
// regular MP4 with one index, the same for readers as a plain mux.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "encoder/flv_walker.h"
#include "encoder/mp4_container.h"
#include "encoder/mp4_walker.h"
#include "encoder/packets.h"
#include "encoder/stream_fixture.h"
#include "encoder/stream_params.h"
#include "platform/os/lasterror.h"

namespace {

std::u16string U16Path(const std::string& path) { return std::u16string(path.begin(), path.end()); }

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

struct Packet {
  int stream = -1;
  double pts = 0, dts = 0, duration = 0;
  int64_t size = 0;
  bool key = false;
  std::string hash;
  bool operator==(const Packet& o) const {
    return stream == o.stream && pts == o.pts && dts == o.dts && duration == o.duration && size == o.size &&
           key == o.key && hash == o.hash;
  }
};

// Every packet ffprobe reads, in seconds; *status is its exit status.
std::vector<Packet> ProbePackets(const std::string& path, int* status = nullptr) {
  std::string out;
  const int rc = RunProgram({"ffprobe", "-v", "error", "-show_data_hash", "crc32", "-show_entries",
                             "packet=stream_index,pts_time,dts_time,duration_time,size,flags,data_hash", "-of",
                             "csv=p=0", path},
                            &out);
  if (status) *status = rc;
  std::vector<Packet> packets;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = std::min(out.find('\n', pos), out.size());
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> fields;
    for (size_t from = 0, comma = 0; comma != std::string::npos; from = comma + 1) {
      comma = line.find(',', from);
      fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    }
    if (fields.size() != 7) continue;
    // "N/A" where a time is unknown (the stretched first sound frame of a
    // fragmented file) reads as 0.
    Packet p;
    p.stream = std::atoi(fields[0].c_str());
    p.pts = std::atof(fields[1].c_str());
    p.dts = std::atof(fields[2].c_str());
    p.duration = std::atof(fields[3].c_str());
    p.size = std::atol(fields[4].c_str());
    p.key = fields[5].size() > 0 && fields[5][0] == 'K';
    p.hash = fields[6];
    packets.push_back(p);
  }
  return packets;
}

// Where the last packet of a stream ends, in seconds; 0 without packets.
double PlaysTo(const std::vector<Packet>& packets, int stream) {
  double end = 0;
  for (const Packet& p : packets)
    if (p.stream == stream) end = std::max(end, p.pts + p.duration);
  return end;
}

// Each track's packets in a cut are the finished file's first ones, timed
// alike; how many each track holds.
std::vector<size_t> ExpectFirstOnesOf(const std::vector<Packet>& cut, const std::vector<Packet>& whole) {
  std::vector<size_t> counts;
  for (int stream : {0, 1}) {
    std::vector<const Packet*> mine, theirs;
    for (const Packet& p : cut)
      if (p.stream == stream) mine.push_back(&p);
    for (const Packet& p : whole)
      if (p.stream == stream) theirs.push_back(&p);
    counts.push_back(mine.size());
    EXPECT_LE(mine.size(), theirs.size());
    for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
      EXPECT_EQ(mine[i]->hash, theirs[i]->hash) << stream << " " << i;
      EXPECT_EQ(mine[i]->key, theirs[i]->key) << stream << " " << i;
      EXPECT_NEAR(mine[i]->pts, theirs[i]->pts, 1e-3) << stream << " " << i;
      if (i > 0) {
        EXPECT_NEAR(mine[i]->duration, theirs[i]->duration, 1e-6) << stream << " " << i;
      }
    }
  }
  return counts;
}

int Count(const std::vector<Mp4Box>& boxes, const std::string& type) {
  int n = 0;
  for (const Mp4Box& b : boxes) n += b.type == type;
  return n;
}

std::string Types(const std::vector<Mp4Box>& boxes) {
  std::string out;
  for (const Mp4Box& b : boxes) out += b.type + (b.cut ? "(cut) " : " ");
  return out;
}

bool Installed(const std::string& program) {
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (size_t from = 0, colon = 0; colon != std::string::npos; from = colon + 1) {
    colon = folders.find(':', from);
    const std::string folder = folders.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// What GStreamer and MediaInfo (where installed) make of a file: the
// duration each states and whether it found both tracks, and where
// GStreamer's playback of each track ends (its stated duration of a
// fragmented file is only the first fragment's); -1 where absent.
struct OtherReaders {
  double gstreamer = -1, mediainfo = -1;
  bool gstreamerTracks = false, mediainfoTracks = false;
  double gstreamerPlaysTo[2] = {-1, -1};
};

// The greatest "pts: h:mm:ss.nnnnnnnnn" on the lines of a fake sink.
double LastPts(const std::string& out, const std::string& sink) {
  double last = -1;
  for (size_t at = out.find(sink); at != std::string::npos; at = out.find(sink, at + 1)) {
    const size_t pts = out.find("pts: ", at);
    const size_t line = out.find('\n', at);
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (pts < line && sscanf(out.c_str() + pts, "pts: %d:%d:%lf", &hours, &minutes, &seconds) == 3)
      last = std::max(last, hours * 3600.0 + minutes * 60.0 + seconds);
  }
  return last;
}

OtherReaders ReadWithOthers(const std::string& path) {
  OtherReaders r;
  std::string out;
  if (Installed("gst-discoverer-1.0") &&
      RunProgram({"timeout", "60", "gst-discoverer-1.0", "-t", "30", path}, &out, true) == 0) {
    const size_t at = out.find("Duration: ");
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (at != std::string::npos && sscanf(out.c_str() + at, "Duration: %d:%d:%lf", &hours, &minutes, &seconds) == 3)
      r.gstreamer = hours * 3600.0 + minutes * 60.0 + seconds;
    r.gstreamerTracks = out.find("H.264") != std::string::npos && out.find("AAC") != std::string::npos;
  }
  // The tracks end together in these files, and not before the stated
  // duration. On a busy machine gst-launch now and then prints the last
  // buffers of a sink no more (its verbose lines are property notices, not
  // the buffers themselves), so a run that ends the tracks apart or short
  // is repeated.
  for (int run = 0; run < 3 && Installed("gst-launch-1.0"); ++run) {
    RunProgram({"timeout", "60", "gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "qtdemux", "name=d",
                "d.video_0", "!", "queue", "!", "fakesink", "name=v", "silent=false", "d.audio_0", "!", "queue", "!",
                "fakesink", "name=a", "silent=false"},
               &out, true);
    // A buffer's end is near enough its start here (25 fps, 1024 samples).
    r.gstreamerPlaysTo[0] = std::max(r.gstreamerPlaysTo[0], LastPts(out, "(v:sink)"));
    r.gstreamerPlaysTo[1] = std::max(r.gstreamerPlaysTo[1], LastPts(out, "(a:sink)"));
    const double shortest = std::min(r.gstreamerPlaysTo[0], r.gstreamerPlaysTo[1]);
    if (std::abs(r.gstreamerPlaysTo[0] - r.gstreamerPlaysTo[1]) < 0.5 && shortest >= r.gstreamer - 0.1) break;
  }
  if (Installed("mediainfo") &&
      RunProgram({"timeout", "60", "mediainfo", "--Inform=General;%Duration%|%VideoCount%|%AudioCount%", path},
                 &out) == 0) {
    int ms = 0, videos = 0, audios = 0;
    if (sscanf(out.c_str(), "%d|%d|%d", &ms, &videos, &audios) == 3) {
      r.mediainfo = ms / 1000.0;
      r.mediainfoTracks = videos == 1 && audios == 1;
    }
  }
  return r;
}

// A stream of 25 fps pictures with B-frames and 44.1 kHz stereo AAC, each
// sound frame written once the pictures have passed its time.
struct Recording {
  Recording(int frames, int keyint) : video(EncodeH264(frames, 2, 64, 48, keyint)),
                                      audio(EncodeAac(44100, 2, frames / 25.0)) {}
  // Writes it all; after each picture, at (seconds of pictures written).
  template <typename After>
  void Into(CMp4Container* mp4, const std::string& path, After after) {
    ASSERT_TRUE(mp4->Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord();
    ASSERT_TRUE(mp4->SetStreams(&v, &audio.params));
    ASSERT_TRUE(mp4->SetVideoHeaders(video.Headers()));
    size_t sound = 0;
    for (size_t i = 0; i < video.frames.size(); ++i) {
      const AccessUnit& f = video.frames[i];
      ASSERT_TRUE(mp4->WritePacket(VideoPacket(f.bytes.data(), uint32_t(f.bytes.size()), f.pts, f.dts)));
      const double seconds = double(i + 1) / 25.0;
      for (; sound < audio.frames.size() && double(sound) * 1024 / 44100 < seconds; ++sound) {
        const auto& a = audio.frames[sound];
        ASSERT_TRUE(mp4->WritePacket(AudioPacket(int64_t(sound * 1024 * 1000 / 44100), a.data(), uint32_t(a.size()))));
      }
      after(seconds);
    }
  }
  H264Stream video;
  AacStream audio;
};

class Mp4Fragments : public ::testing::Test {
 protected:
  std::string Path(const char* name) { return m_folder.File(name); }
  TempFolder m_folder;
};

}  // namespace

// The file as a killed recording leaves it, cut at three moments: right
// after the first key picture (its first fragment), just after a later
// fragment was written, and in the middle of the next one. A key picture
// every 4 s, so the fragments before it come from the time bound. Each cut
// plays to within 2 s of the pictures written, and its packets are the
// first ones of the finished file.
TEST_F(Mp4Fragments, CutWhileRecordingPlaysToItsLastFragment) {
  Recording rec(200, 100);
  ASSERT_EQ(rec.video.frames.size(), 200u);
  const std::string path = Path("cut.mp4");
  struct Cut {
    const char* when;
    double seconds = -1;
    std::vector<uint8_t> bytes = {};
  } cuts[3] = {{"after the first key picture"}, {"just after a fragment"}, {"mid-fragment"}};
  uint64_t lastSize = 0;
  {
    CMp4Container mp4;
    rec.Into(&mp4, path, [&](double seconds) {
      const uint64_t size = FileSize(path);
      auto take = [&](Cut& cut) {
        if (cut.seconds >= 0) return;
        cut.seconds = seconds;
        cut.bytes = ReadFileBytes(path);
      };
      if (seconds == 1 / 25.0) take(cuts[0]);
      if (size > lastSize && lastSize > 0 && seconds > 1.0) take(cuts[1]);
      if (cuts[1].seconds >= 0 && seconds >= cuts[1].seconds + 1.0) take(cuts[2]);
      lastSize = size;
    });
    ASSERT_TRUE(mp4.Close());
  }
  const std::vector<Packet> whole = ProbePackets(path);
  ASSERT_GT(whole.size(), 400u);
  for (Cut& cut : cuts) {
    SCOPED_TRACE(cut.when);
    ASSERT_GE(cut.seconds, 0);
    const std::string copy = Path("copy.mp4");
    WriteFile(copy, cut.bytes);
    int status = -1;
    const std::vector<Packet> packets = ProbePackets(copy, &status);
    EXPECT_EQ(status, 0);
    std::string streams;
    RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", copy}, &streams);
    EXPECT_EQ(streams, "h264\naac\n");
    EXPECT_GE(PlaysTo(packets, 0), cut.seconds - 2.0) << cut.seconds;
    EXPECT_GE(PlaysTo(packets, 1), cut.seconds - 2.0) << cut.seconds;
    if (cut.seconds > 1.0) {
      // A fragment from the time bound: no key picture before 4 s.
      EXPECT_LT(cut.seconds, 4.0);
      EXPECT_GT(PlaysTo(packets, 0), 1.5);
    }
    // Each track's samples are the finished file's first ones.
    ExpectFirstOnesOf(packets, whole);
    // The other readers, where more than the first picture is in.
    if (cut.seconds > 1.0) {
      const OtherReaders others = ReadWithOthers(copy);
      if (Installed("gst-discoverer-1.0")) {
        EXPECT_TRUE(others.gstreamerTracks);
      }
      if (Installed("gst-launch-1.0")) {
        EXPECT_GE(others.gstreamerPlaysTo[0], cut.seconds - 2.0);
        EXPECT_GE(others.gstreamerPlaysTo[1], cut.seconds - 2.0);
      }
      if (Installed("mediainfo")) {
        EXPECT_TRUE(others.mediainfoTracks);
        EXPECT_GE(others.mediainfo, cut.seconds - 2.0);
      }
    }
    const std::vector<Mp4Box> top = Mp4TopLevel(cut.bytes);
    EXPECT_EQ(Count(top, "moov"), 1) << Types(top);
    EXPECT_EQ(Count(top, "mdat"), Count(top, "moof")) << Types(top);
  }
}

// The first seconds of a recording cut at moments from its first picture
// on, as a kill leaves it, with and without B-frames, and with the picture
// after the first one lost (the first fragment ends with the first picture,
// so the loss falls between two fragments). Sound encoded before the first
// picture waits for it. Every cut holds pictures and sound that decode
// without a complaint, each at the time the finished file gives it (the
// first picture at 0).
TEST_F(Mp4Fragments, CutInItsFirstSecondsPlaysFromItsFirstPicture) {
  const struct {
    int bFrames;
    bool secondLost;
  } cases[] = {{0, false}, {2, false}, {0, true}, {2, true}};
  for (const auto [bFrames, secondLost] : cases) {
    SCOPED_TRACE(testing::Message() << bFrames << " B-frames" << (secondLost ? ", the second picture lost" : ""));
    const H264Stream video = EncodeH264(75, bFrames, 64, 48, 100);
    const AacStream audio = EncodeAac(44100, 2, 3.5);
    const std::string path = Path("early.mp4");
    std::vector<std::pair<int, std::vector<uint8_t>>> cuts;  // pictures written, the file then
    {
      CMp4Container mp4;
      ASSERT_TRUE(mp4.Open(U16Path(path).c_str(), 0));
      VideoStreamParams v = VideoRecord();
      ASSERT_TRUE(mp4.SetStreams(&v, &audio.params));
      size_t sound = 0;
      auto writeSound = [&](double until) {
        for (; sound < audio.frames.size() && double(sound) * 1024 / 44100 < until; ++sound) {
          const auto& a = audio.frames[sound];
          ASSERT_TRUE(mp4.WritePacket(AudioPacket(int64_t(sound * 1024 * 1000 / 44100), a.data(), uint32_t(a.size()))));
        }
      };
      writeSound(0.3);  // before the encoder gave its first picture
      ASSERT_TRUE(mp4.SetVideoHeaders(video.Headers()));
      for (size_t i = 0; i < video.frames.size(); ++i) {
        const AccessUnit& f = video.frames[i];
        const int64_t lost = secondLost && i > 0 ? 1 : 0;
        ASSERT_TRUE(
            mp4.WritePacket(VideoPacket(f.bytes.data(), uint32_t(f.bytes.size()), f.pts + lost, f.dts + lost)));
        writeSound(0.3 + double(i + 1) / 25.0);
        for (int at : {1, 13, 38})
          if (int(i) + 1 == at) cuts.emplace_back(at, ReadFileBytes(path));
      }
      ASSERT_TRUE(mp4.Close());
    }
    const std::vector<Packet> whole = ProbePackets(path);
    if (secondLost) {
      // The loss is a gap: nothing at 0.04 s, the next picture at 0.08 s.
      std::vector<double> times;
      for (const Packet& p : whole)
        if (p.stream == 0) times.push_back(p.pts);
      std::sort(times.begin(), times.end());
      ASSERT_GE(times.size(), 2u);
      EXPECT_NEAR(times[0], 0.0, 1e-3);
      EXPECT_NEAR(times[1], 0.08, 1e-3);
    }
    for (const auto& [pictures, bytes] : cuts) {
      SCOPED_TRACE(pictures);
      const std::string copy = Path("copy.mp4");
      WriteFile(copy, bytes);
      std::string complaints;
      EXPECT_EQ(RunProgram({"ffmpeg", "-v", "warning", "-i", copy, "-f", "null", "-"}, &complaints, true), 0);
      EXPECT_EQ(complaints, "");
      const std::vector<size_t> counts = ExpectFirstOnesOf(ProbePackets(copy), whole);
      EXPECT_GT(counts[0], 0u);
      EXPECT_GT(counts[1], 0u);
    }
  }
}

// A stopped recording is a plain MP4: the ftyp of one, a single moov at the
// end (the header's and the fragments' boxes turned 'free'), every sample
// inside an mdat. Readers find in it what a plain mux of the same packets
// gives them (ffmpeg's, with the same time scales): the same timing, key
// and size tables and edit lists, the same packets and the same pictures
// where they seek; GStreamer and MediaInfo, where installed, both tracks and
// the whole duration.
TEST_F(Mp4Fragments, StoppedFileIsAPlainMp4WithOneIndex) {
  Recording rec(150, 50);
  ASSERT_EQ(rec.video.frames.size(), 150u);
  const std::string path = Path("stopped.mp4"), plain = Path("plain.mp4");
  {
    CMp4Container mp4;
    rec.Into(&mp4, path, [](double) {});
    ASSERT_TRUE(mp4.Close());
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::vector<Mp4Box> top = Mp4TopLevel(bytes);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "isom");
  EXPECT_EQ(Count(top, "moov"), 1) << Types(top);
  EXPECT_EQ(top.back().type, "moov") << Types(top);
  EXPECT_EQ(Count(top, "moof"), 0) << Types(top);
  EXPECT_EQ(Count(top, "mfra"), 0) << Types(top);
  EXPECT_GE(Count(top, "mdat"), 3) << Types(top);  // a fragment at each key picture, 2 s apart
  EXPECT_EQ(Count(top, "free"), Count(top, "mdat") + 1) << Types(top);
  for (const Mp4Box& b : top) EXPECT_FALSE(b.cut) << b.type;

  const std::vector<Mp4Track> tracks = Mp4Tracks(bytes, top.back());
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].handler, "vide");
  EXPECT_EQ(tracks[0].timescale, 90000u);
  EXPECT_EQ(tracks[1].handler, "soun");
  EXPECT_EQ(tracks[1].timescale, 44100u);
  EXPECT_EQ(tracks[0].sizes.size(), rec.video.frames.size());
  EXPECT_EQ(tracks[1].sizes.size(), rec.audio.frames.size());
  // Every sample lies inside an mdat, and none over another.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const Mp4Track& t : tracks) {
    ASSERT_EQ(t.offsets.size(), t.sizes.size());
    for (size_t i = 0; i < t.offsets.size(); ++i) spans.emplace_back(t.offsets[i], t.offsets[i] + t.sizes[i]);
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(spans[i - 1].second, spans[i].first) << i;
    }
    bool inside = false;
    for (const Mp4Box& b : top) inside |= b.type == "mdat" && b.Body() <= spans[i].first && spans[i].second <= b.End();
    EXPECT_TRUE(inside) << spans[i].first;
  }

  std::string out;
  ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0", "-c", "copy", "-movie_timescale",
                        "90000", "-video_track_timescale", "90000", plain},
                       &out, true),
            0)
      << out;
  const std::vector<uint8_t> plainBytes = ReadFileBytes(plain);
  const std::vector<Mp4Box> plainTop = Mp4TopLevel(plainBytes);
  ASSERT_EQ(Count(plainTop, "moov"), 1);
  const std::vector<Mp4Track> plainTracks = Mp4Tracks(plainBytes, plainTop.back());
  ASSERT_EQ(plainTracks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(tracks[i].handler);
    EXPECT_EQ(tracks[i].timescale, plainTracks[i].timescale);
    EXPECT_EQ(tracks[i].stts, plainTracks[i].stts);
    EXPECT_EQ(tracks[i].ctts, plainTracks[i].ctts);
    EXPECT_EQ(tracks[i].stss, plainTracks[i].stss);
    EXPECT_EQ(tracks[i].elst, plainTracks[i].elst);
    EXPECT_EQ(tracks[i].sizes, plainTracks[i].sizes);
  }
  EXPECT_FALSE(tracks[0].ctts.empty());  // B-frames
  EXPECT_FALSE(tracks[0].elst.empty());

  const std::vector<Packet> packets = ProbePackets(path), plainPackets = ProbePackets(plain);
  for (int stream : {0, 1}) {
    std::vector<Packet> mine, theirs;
    for (const Packet& p : packets)
      if (p.stream == stream) mine.push_back(p);
    for (const Packet& p : plainPackets)
      if (p.stream == stream) theirs.push_back(p);
    EXPECT_EQ(mine.size(), stream == 0 ? rec.video.frames.size() : rec.audio.frames.size());
    EXPECT_TRUE(mine == theirs) << "stream " << stream;
  }
  for (const char* at : {"0", "1.3", "2.9", "4.5"}) {
    SCOPED_TRACE(at);
    std::string mine, theirs;
    for (auto [file, picture] : {std::pair{&path, &mine}, std::pair{&plain, &theirs}})
      EXPECT_EQ(RunProgram({"ffmpeg", "-v", "error", "-ss", at, "-i", *file, "-frames:v", "1", "-an", "-f",
                            "framemd5", "-"},
                           picture),
                0);
    EXPECT_NE(mine.find("\n0, "), std::string::npos) << mine;  // a picture came
    EXPECT_EQ(mine, theirs);
  }
  const OtherReaders others = ReadWithOthers(path);
  if (Installed("gst-discoverer-1.0")) {
    EXPECT_TRUE(others.gstreamerTracks);
    EXPECT_NEAR(others.gstreamer, 6.0, 0.05);
  }
  if (Installed("gst-launch-1.0")) {
    EXPECT_NEAR(others.gstreamerPlaysTo[0], 6.0, 0.1);
    EXPECT_NEAR(others.gstreamerPlaysTo[1], 6.0, 0.1);
  }
  if (Installed("mediainfo")) {
    EXPECT_TRUE(others.mediainfoTracks);
    EXPECT_NEAR(others.mediainfo, 6.0, 0.05);
  }
}

// A disk that takes the last fragment but not the index (here a file size
// limit halfway through the moov): Close reports the full disk, the part of
// the moov that went is cut off, and the file stays the fragmented one,
// playable to its last sample.
TEST_F(Mp4Fragments, IndexThatDoesNotFitLeavesTheFragmentsWhole) {
  Recording rec(75, 25);
  const std::string whole = Path("whole.mp4"), path = Path("short.mp4");
  {
    CMp4Container mp4;
    rec.Into(&mp4, whole, [](double) {});
    ASSERT_TRUE(mp4.Close());
  }
  const std::vector<Mp4Box> wholeTop = Mp4TopLevel(ReadFileBytes(whole));
  ASSERT_EQ(wholeTop.back().type, "moov");
  const Mp4Box moov = wholeTop.back();
  {
    CMp4Container mp4;
    rec.Into(&mp4, path, [](double) {});
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = rlim_t(moov.offset + moov.size / 2);
    const sighandler_t before = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    SetLastError(0);
    const bool closed = mp4.Close();
    const uint32_t error = GetLastError();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, before);
    EXPECT_FALSE(closed);
    EXPECT_EQ(error, ERROR_DISK_FULL);
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  EXPECT_EQ(bytes.size(), moov.offset);
  const std::vector<Mp4Box> top = Mp4TopLevel(bytes);
  EXPECT_EQ(Count(top, "moov"), 1) << Types(top);
  EXPECT_EQ(Count(top, "free"), 0) << Types(top);
  EXPECT_EQ(Count(top, "moof"), Count(top, "mdat")) << Types(top);
  for (const Mp4Box& b : top) EXPECT_FALSE(b.cut) << b.type;
  int status = -1;
  const std::vector<Packet> packets = ProbePackets(path, &status);
  EXPECT_EQ(status, 0);
  size_t counts[2] = {0, 0};
  for (const Packet& p : packets) ++counts[p.stream == 0 ? 0 : 1];
  EXPECT_EQ(counts[0], rec.video.frames.size());
  EXPECT_EQ(counts[1], rec.audio.frames.size());
}

// Sound alone: its fragments come from the time bound (the first ones
// shorter), and the stopped file is a plain MP4 with every frame.
TEST_F(Mp4Fragments, SoundAloneIsFragmentedByTime) {
  AacStream audio = EncodeAac(22050, 1, 5.0);
  ASSERT_GT(audio.frames.size(), 100u);
  const std::string path = Path("sound.mp4");
  {
    CMp4Container mp4;
    ASSERT_TRUE(mp4.Open(U16Path(path).c_str(), 0));
    ASSERT_TRUE(mp4.SetStreams(nullptr, &audio.params));
    for (size_t i = 0; i < audio.frames.size(); ++i) {
      const auto& a = audio.frames[i];
      ASSERT_TRUE(mp4.WritePacket(AudioPacket(int64_t(i * 1024 * 1000 / 22050), a.data(), uint32_t(a.size()))));
    }
    ASSERT_TRUE(mp4.Close());
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::vector<Mp4Box> top = Mp4TopLevel(bytes);
  EXPECT_EQ(Count(top, "moov"), 1) << Types(top);
  EXPECT_EQ(Count(top, "moof"), 0) << Types(top);
  EXPECT_EQ(Count(top, "mdat"), 5) << Types(top);  // 0.25, 0.5, 1 and 2 s, and the rest
  const std::vector<Mp4Track> tracks = Mp4Tracks(bytes, top.back());
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].timescale, 22050u);
  EXPECT_EQ(tracks[0].sizes.size(), audio.frames.size());
  int status = -1;
  EXPECT_EQ(ProbePackets(path, &status).size(), audio.frames.size());
  EXPECT_EQ(status, 0);
}

// Pictures whose times barely move (the same frame index again and again)
// still make fragments, by their bytes: a recording is never held whole in
// memory.
TEST_F(Mp4Fragments, FragmentsAreBoundedInBytesToo) {
  H264Stream video = EncodeH264(1);
  std::vector<uint8_t> picture(size_t(3) << 20, 0x55);
  picture[0] = 0, picture[1] = 0, picture[2] = 0, picture[3] = 1, picture[4] = 0x41;
  const std::string path = Path("same.mp4");
  {
    CMp4Container mp4;
    ASSERT_TRUE(mp4.Open(U16Path(path).c_str(), 0));
    VideoStreamParams v = VideoRecord();
    ASSERT_TRUE(mp4.SetStreams(&v, nullptr));
    ASSERT_TRUE(mp4.SetVideoHeaders(video.Headers()));
    const AccessUnit& first = video.frames[0];
    ASSERT_TRUE(mp4.WritePacket(VideoPacket(first.bytes.data(), uint32_t(first.bytes.size()), 0, 0)));
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(mp4.WritePacket(VideoPacket(picture.data(), uint32_t(picture.size()), 0, 0)));
    ASSERT_TRUE(mp4.Close());
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const std::vector<Mp4Box> top = Mp4TopLevel(bytes);
  EXPECT_GE(Count(top, "mdat"), 2) << Types(top);
  for (const Mp4Box& b : top) {
    if (b.type == "mdat") {
      EXPECT_LE(b.size, CMp4Container::kMaxFragmentBytes + 16);
    }
  }
  ASSERT_EQ(top.back().type, "moov");
  const std::vector<Mp4Track> tracks = Mp4Tracks(bytes, top.back());
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].sizes.size(), 13u);
}
