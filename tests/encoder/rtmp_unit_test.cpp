// The RTMP publisher's parts that need no server: the send queue (trim,
// rebase, replay, bound), the tag sender writing into a socket pair through
// librtmp, SIGPIPE, and the URL check.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librtmp/rtmp.h>

#include <cstring>
#include <string>
#include <vector>

#include "encoder/rtmp_container.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One FLV tag with its previous-tag-size trailer.
Bytes Tag(uint8_t type, uint32_t timeMs, const Bytes& data) {
  Bytes t = {type, uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size()),
             uint8_t(timeMs >> 16), uint8_t(timeMs >> 8), uint8_t(timeMs), uint8_t(timeMs >> 24), 0, 0, 0};
  t.insert(t.end(), data.begin(), data.end());
  const uint32_t total = uint32_t(data.size() + 11);
  t.insert(t.end(), {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)});
  return t;
}

Bytes Key(uint32_t t) { return Tag(9, t, {0x17, 1, 0, 0, 0, 0xAA}); }
Bytes Inter(uint32_t t) { return Tag(9, t, {0x27, 1, 0, 0, 0, 0xBB}); }
Bytes Audio(uint32_t t) { return Tag(8, t, {0xAF, 1, 0xCC}); }
Bytes VideoConfig() { return Tag(9, 0, {0x17, 0, 0, 0, 0, 1, 0x64}); }
Bytes AudioConfig() { return Tag(8, 0, {0xAF, 0, 0x12, 0x10}); }
Bytes FileHeaderBlock() {
  Bytes b = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  Bytes script = Tag(18, 0, Bytes(40, 0x02));
  b.insert(b.end(), script.begin(), script.end());
  return b;
}
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes c = a;
  c.insert(c.end(), b.begin(), b.end());
  return c;
}

uint32_t TagTimeAt(const uint8_t* tag) {
  return uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6] | uint32_t(tag[7]) << 24;
}

struct Entry {
  const char* what;
  int64_t timestamp;
  int64_t offset;
  Bytes bytes;
};

void Fill(RtmpBacklog& q, const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    ASSERT_TRUE(q.Push(RtmpQueueItem::Make(e.timestamp, e.offset, e.bytes.data(), int32_t(e.bytes.size()))));
}

// (timestamp, time in the first tag, first data byte) of every item.
struct Seen {
  int64_t timestamp;
  int64_t offset;
  uint32_t tagTime;
  uint8_t type;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> Contents(RtmpBacklog& q) {
  std::vector<Seen> out;
  for (int32_t i = 0; i < q.Count(); ++i) {
    RtmpQueueItem* item = q.At(i);
    const uint8_t* b = item->Bytes();
    if (b[0] == 'F') out.push_back({item->timestamp, item->presentationOffset, 0, 'F'});
    else out.push_back({item->timestamp, item->presentationOffset, TagTimeAt(b), b[11]});
  }
  return out;
}

GRingArray<GBuffer> Headers() {
  GRingArray<GBuffer> h;
  Bytes first = FileHeaderBlock();
  Bytes second = Concat(VideoConfig(), AudioConfig());
  h.PushBack(GBuffer(first.data(), int32_t(first.size())));
  h.PushBack(GBuffer(second.data(), int32_t(second.size())));
  return h;
}

TEST(RtmpBacklogTest, ResumeStartsAtAKeyFrameAtZeroAfterTheHeaders) {
  RtmpBacklog q;
  Fill(q, {{"audio before the key frame", 100, 2, Audio(100)},
           {"picture before it", 140, 3, Inter(140)},
           {"key frame", 200, 5, Key(200)},
           {"audio older than the key frame", 190, 5, Audio(190)},
           {"audio", 210, 5, Audio(210)},
           {"picture", 240, 6, Inter(240)}});
  EXPECT_EQ(q.Counts().videoTags.load(), 3);
  EXPECT_EQ(q.Counts().keyFrameTags.load(), 1);

  RtmpBacklog::Shift shift;
  ASSERT_TRUE(q.Resume(Headers(), -3000, true, &shift));
  EXPECT_EQ(shift.ms, 200);
  EXPECT_EQ(shift.frames, 5);
  const std::vector<Seen> expected = {
      {-3000, 0, 0, 'F'}, {-3000, 0, 0, 0x17}, {0, 0, 0, 0x17}, {10, 0, 10, 0xAF}, {40, 1, 40, 0x27}};
  EXPECT_EQ(Contents(q), expected);
  // The configuration block counts as a video tag, not as a key frame.
  EXPECT_EQ(q.Counts().videoTags.load(), 3);
  EXPECT_EQ(q.Counts().keyFrameTags.load(), 1);
  // Every tag of a block is moved, not only the first.
  Bytes two = Concat(Key(1000), Audio(1020));
  RebaseFlvTags(two.data(), int32_t(two.size()), 1000);
  EXPECT_EQ(TagTimeAt(two.data()), 0u);
  EXPECT_EQ(TagTimeAt(two.data() + Key(0).size()), 20u);
}

TEST(RtmpBacklogTest, ResumeWithoutAStartLeavesOnlyTheHeaders) {
  struct Case {
    const char* what;
    bool hasVideo;
    std::vector<Entry> queued;
    bool resumed;
    std::vector<Seen> left;  // after the two header blocks
  } cases[] = {
      {"pictures without a key frame", true, {{"a", 100, 2, Audio(100)}, {"p", 140, 3, Inter(140)}}, false, {}},
      {"empty", true, {}, false, {}},
      {"audio only: the first audio frame is the start", false,
       {{"a", 500, 0, Audio(500)}, {"a", 523, 0, Audio(523)}}, true,
       {{0, 0, 0, 0xAF}, {23, 0, 23, 0xAF}}},
  };
  for (const Case& c : cases) {
    RtmpBacklog q;
    Fill(q, c.queued);
    RtmpBacklog::Shift shift;
    EXPECT_EQ(q.Resume(Headers(), 0, c.hasVideo, &shift), c.resumed) << c.what;
    std::vector<Seen> contents = Contents(q);
    ASSERT_EQ(contents.size(), 2 + c.left.size()) << c.what;
    EXPECT_EQ(std::vector<Seen>(contents.begin() + 2, contents.end()), c.left) << c.what;
    EXPECT_EQ(q.Counts().keyFrameTags.load(), 0) << c.what;
  }
}

TEST(RtmpBacklogTest, BoundDropsWholeGroupsAndKeepsTheHeaders) {
  // Header blocks, then three one-second groups of 25 pictures with audio.
  auto build = [](RtmpBacklog& q) {
    Bytes header = FileHeaderBlock();
    Bytes config = Concat(VideoConfig(), AudioConfig());
    Fill(q, {{"file header", 0, 0, header}, {"configuration", 0, 0, config}});
    for (int i = 0; i < 75; ++i) {
      uint32_t t = uint32_t(i) * 40;
      Fill(q, {{"picture", t, i, i % 25 == 0 ? Key(t) : Inter(t)}, {"audio", t + 5, i, Audio(t + 5)}});
    }
  };
  {
    RtmpBacklog q;
    build(q);
    EXPECT_EQ(q.SpanMs(), 74 * 40 + 5);
    EXPECT_EQ(q.Counts().keyFrameTags.load(), 3);
    EXPECT_EQ(q.Bound(2000, 1 << 30, true), 50);
    std::vector<Seen> c = Contents(q);
    EXPECT_EQ(c[0].type, 'F');
    EXPECT_EQ(c[1].type, 0x17);
    EXPECT_EQ(c[2].timestamp, 1000);
    EXPECT_TRUE(q.At(2)->IsKeyFrame());
    EXPECT_EQ(q.Counts().keyFrameTags.load(), 2);
    EXPECT_EQ(q.Counts().videoTags.load(), 51);
  }
  {
    // Bytes bound the same way.
    RtmpBacklog q;
    build(q);
    const int64_t before = q.Bytes();
    EXPECT_GT(q.Bound(1 << 30, before - 1, true), 0);
    EXPECT_LT(q.Bytes(), before);
    EXPECT_TRUE(q.At(2)->IsKeyFrame());
  }
  {
    // One group alone is never cut: what is sent must start with a key frame.
    RtmpBacklog q;
    Fill(q, {{"key", 0, 0, Key(0)}});
    for (int i = 1; i < 100; ++i) Fill(q, {{"p", i * 40, i, Inter(uint32_t(i) * 40)}});
    EXPECT_EQ(q.Bound(1000, 1 << 30, true), 0);
    EXPECT_EQ(q.Count(), 100);
  }
  {
    // Without video the oldest audio goes first.
    RtmpBacklog q;
    for (int i = 0; i < 100; ++i) Fill(q, {{"a", i * 23, 0, Audio(uint32_t(i) * 23)}});
    EXPECT_EQ(q.Bound(1000, 1 << 30, false), 56);
    EXPECT_LE(q.SpanMs(), 1000);
  }
}

TEST(RtmpBacklogTest, RebaseClampsAtZeroAndKeepsTheExtensionByte) {
  Bytes block = Concat(FileHeaderBlock(), Concat(Key(0x01000010), Audio(5)));
  RebaseFlvTags(block.data(), int32_t(block.size()), 0x20);
  const size_t first = FileHeaderBlock().size();
  EXPECT_EQ(TagTimeAt(block.data() + 13), 0u);  // the script tag
  EXPECT_EQ(TagTimeAt(block.data() + first), 0x00FFFFF0u);
  EXPECT_EQ(TagTimeAt(block.data() + first + Key(0).size()), 0u);
}

// An RTMP object whose socket is one end of a socket pair.
struct PairedRtmp {
  int fds[2] = {-1, -1};
  RTMP* rtmp = nullptr;
  PairedRtmp() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    rtmp = RTMP_Alloc();
    RTMP_Init(rtmp);
    rtmp->m_sb.sb_socket = fds[0];
    rtmp->m_stream_id = 1;
  }
  ~PairedRtmp() {
    rtmp->m_stream_id = 0;  // no goodbye message into the pair
    RTMP_Close(rtmp);  // closes fds[0] when librtmp has not already
    RTMP_Free(rtmp);
    if (fds[1] >= 0) close(fds[1]);
  }
  Bytes ReadAll() {
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
};

// One RTMP message rebuilt from the chunk stream (128-byte chunks).
struct Message {
  uint8_t chunkStream;
  uint32_t time;
  uint8_t type;
  uint32_t streamId;
  Bytes body;
};
std::vector<Message> ParseChunks(const Bytes& wire) {
  std::vector<Message> out;
  size_t pos = 0;
  while (pos + 12 <= wire.size()) {
    Message m;
    EXPECT_EQ(wire[pos] >> 6, 0) << "a full header";
    m.chunkStream = wire[pos] & 0x3F;
    m.time = uint32_t(wire[pos + 1]) << 16 | uint32_t(wire[pos + 2]) << 8 | wire[pos + 3];
    const uint32_t length = uint32_t(wire[pos + 4]) << 16 | uint32_t(wire[pos + 5]) << 8 | wire[pos + 6];
    m.type = wire[pos + 7];
    std::memcpy(&m.streamId, &wire[pos + 8], 4);
    pos += 12;
    while (m.body.size() < length && pos < wire.size()) {
      if (!m.body.empty()) {
        EXPECT_EQ(wire[pos], 0xC0 | m.chunkStream) << "a continuation chunk";
        ++pos;
      }
      size_t take = std::min<size_t>({128, length - m.body.size(), wire.size() - pos});
      m.body.insert(m.body.end(), wire.begin() + long(pos), wire.begin() + long(pos + take));
      pos += take;
    }
    out.push_back(m);
  }
  return out;
}

TEST(RtmpSendTest, EachTagIsOneMessageAndMetadataGoesAsSetDataFrame) {
  PairedRtmp pair;
  Bytes scriptData(100, 0x5A);
  Bytes video(300);
  for (size_t i = 0; i < video.size(); ++i) video[i] = uint8_t(i);
  Bytes block = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  block = Concat(block, Concat(Tag(18, 0, scriptData), Tag(9, 0x123, video)));
  EXPECT_EQ(CRtmpContainer::SendFlvTags(pair.rtmp, block.data(), int32_t(block.size())), int32_t(block.size()));
  std::vector<Message> messages = ParseChunks(pair.ReadAll());
  ASSERT_EQ(messages.size(), 2u);
  const Message& meta = messages[0];
  EXPECT_EQ(meta.chunkStream, 4);
  EXPECT_EQ(meta.type, 18);
  EXPECT_EQ(meta.streamId, 1u);
  ASSERT_EQ(meta.body.size(), 116u);
  const Bytes prefix = {2, 0, 13, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};
  EXPECT_EQ(Bytes(meta.body.begin(), meta.body.begin() + 16), prefix);
  EXPECT_EQ(Bytes(meta.body.begin() + 16, meta.body.end()), scriptData);
  const Message& picture = messages[1];
  EXPECT_EQ(picture.type, 9);
  EXPECT_EQ(picture.time, 0x123u);
  EXPECT_EQ(picture.body, video);

  Bytes tooShort(10, 9);
  EXPECT_EQ(CRtmpContainer::SendFlvTags(pair.rtmp, tooShort.data(), int32_t(tooShort.size())), 0);
}

TEST(RtmpSendTest, AClosedPeerFailsTheSendInsteadOfEndingTheProcess) {
  PairedRtmp pair;
  close(pair.fds[1]);
  pair.fds[1] = -1;
  Bytes block = Audio(0);
  {
    ScopedSigpipeBlock noSigpipe;
    EXPECT_LT(CRtmpContainer::SendFlvTags(pair.rtmp, block.data(), int32_t(block.size())), 0);
  }
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RtmpUrlTest, OnlyPublishableUrlsPass) {
  struct Case {
    const char* url;
    bool valid;
    const char* loggable;
  } cases[] = {
      {"rtmp://push.example.com/live/KEY1", true, "rtmp://push.example.com/live"},
      {"RTMP://Push.Example.com:1936/live/KEY1?token=T0K", true, "RTMP://Push.Example.com:1936/live"},
      {"rtmp://127.0.0.1/app/instance/KEY1", true, "rtmp://127.0.0.1/app"},
      {"rtmp:///live/KEY1", false, ""},
      {"rtmp://host/live", false, ""},
      {"rtmp://host/live/", false, ""},
      {"rtmp://host", false, ""},
      {"rtmp://host//KEY1", false, ""},
      {"rtmp://host/live/?x=1", false, ""},
      {"rtmp://host:99999/live/KEY1", false, ""},
      {"rtmp://host:0/live/KEY1", false, ""},
      {"rtmp://host:/live/KEY1", false, ""},
      {"rtmp://host:12a/live/KEY1", false, ""},
      {"rtmp://user:pass@host/live/KEY1", false, ""},
      {"rtmp://host/live/KEY1 socks=evil:1080", false, ""},
      {"rtmp://host/live/KEY1\n", false, ""},
      {"rtmpt://host/live/KEY1", false, ""},
      {"http://host/live/KEY1", false, ""},
  };
  for (const Case& c : cases) {
    RtmpPublishUrl parsed = ParseRtmpPublishUrl(c.url);
    EXPECT_EQ(parsed.valid, c.valid) << c.url;
    EXPECT_EQ(parsed.loggable, c.loggable) << c.url;
  }
  RtmpPublishUrl parsed = ParseRtmpPublishUrl("rtmp://h/live/sub/KEY1?token=T0K");
  ASSERT_TRUE(parsed.valid);
  for (const char* secret : {"sub/KEY1?token=T0K", "sub/KEY1", "token=T0K"})
    EXPECT_NE(std::find(parsed.secrets.begin(), parsed.secrets.end(), secret), parsed.secrets.end()) << secret;
}

TEST(RtmpUrlTest, ReconnectPeriodFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t period;
  } cases[] = {{nullptr, 30000}, {"", 30000}, {"250", 250}, {"0", 30000}, {"12x", 30000}, {"3600001", 30000}};
  for (const Case& c : cases) {
    if (c.value) setenv("FERROX_RTMP_RECONNECT_MS", c.value, 1);
    else unsetenv("FERROX_RTMP_RECONNECT_MS");
    EXPECT_EQ(RtmpReconnectPeriodMs(30000), c.period) << (c.value ? c.value : "(unset)");
  }
  unsetenv("FERROX_RTMP_RECONNECT_MS");
}

}  // namespace
