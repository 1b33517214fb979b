#include "encoder/mp4_container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/glogger.h"
#include "encoder/libav_log.h"
#include "platform/os/lasterror.h"

GLogger* FerroxLog();

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// Reads Exp-Golomb fields of an SPS body, emulation-prevention bytes removed.
class SpsReader {
 public:
  SpsReader(const uint8_t* data, uint32_t size) {
    int zeros = 0;
    for (uint32_t i = 0; i < size; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      m_bytes.push_back(data[i]);
    }
  }
  void Skip(uint32_t bits) { m_bit += bits; }
  uint32_t Bit() {
    if (m_bit >= m_bytes.size() * 8) {
      m_overrun = true;
      return 0;
    }
    uint32_t b = (m_bytes[m_bit / 8] >> (7 - m_bit % 8)) & 1;
    ++m_bit;
    return b;
  }
  uint32_t Golomb() {
    int leading = 0;
    while (Bit() == 0 && !m_overrun && leading < 32) ++leading;
    uint32_t value = 0;
    for (int i = 0; i < leading; ++i) value = value << 1 | Bit();
    return (1u << leading) - 1 + value;
  }
  bool Overrun() const { return m_overrun; }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_bit = 0;
  bool m_overrun = false;
};

void PutBe16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}


uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
constexpr uint32_t Type(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
         uint8_t(name[3]);
}

// A box: its type and body.
struct Box {
  uint32_t type = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;  // of the body
};

// Takes the box at *at and moves past it; false at the end, or at a box
// whose size does not fit what is left.
bool NextBox(const uint8_t** at, const uint8_t* end, Box* box) {
  const uint8_t* p = *at;
  if (end - p < 8) return false;
  uint64_t size = Be32(p);
  size_t header = 8;
  if (size == 1) {
    if (end - p < 16) return false;
    size = Be64(p + 8);
    header = 16;
  }
  if (size < header || size > uint64_t(end - p)) return false;
  box->type = Be32(p + 4);
  box->body = p + header;
  box->size = size_t(size) - header;
  *at = p + size;
  return true;
}

// One run of samples of a track fragment: where its data begins (-1: after
// the run before it) and each sample's size when the boxes give it (0 when
// they do not).
struct Run {
  uint32_t trackId;
  int64_t dataOffset;
  std::vector<uint32_t> sizes;
};

// The runs of a moof whose first byte is at moofOffset in the file.
bool ReadRuns(const uint8_t* moof, size_t size, int64_t moofOffset, std::vector<Run>* runs) {
  const uint8_t* at = moof;
  Box box;
  if (!NextBox(&at, moof + size, &box) || box.type != Type("moof")) return false;
  const uint8_t* child = box.body;
  const uint8_t* childEnd = box.body + box.size;
  Box traf;
  while (NextBox(&child, childEnd, &traf)) {
    if (traf.type != Type("traf")) continue;
    uint32_t trackId = 0;
    int64_t base = moofOffset;
    uint32_t defaultSize = 0;
    bool header = false;
    const uint8_t* item = traf.body;
    const uint8_t* itemEnd = traf.body + traf.size;
    Box b;
    while (NextBox(&item, itemEnd, &b)) {
      if (b.type == Type("tfhd")) {
        if (b.size < 8) return false;
        const uint32_t flags = Be32(b.body) & 0xFFFFFF;
        trackId = Be32(b.body + 4);
        size_t pos = 8;
        const size_t need = 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0) + (flags & 0x8 ? 4 : 0) +
                            (flags & 0x10 ? 4 : 0) + (flags & 0x20 ? 4 : 0);
        if (b.size < need) return false;
        if (flags & 0x1) {
          base = int64_t(Be64(b.body + pos));
          pos += 8;
        }
        if (flags & 0x2) pos += 4;  // sample description index
        if (flags & 0x8) pos += 4;  // default duration
        if (flags & 0x10) defaultSize = Be32(b.body + pos);
        header = true;
      } else if (b.type == Type("trun")) {
        if (!header || b.size < 8) return false;
        const uint32_t flags = Be32(b.body) & 0xFFFFFF;
        const uint32_t count = Be32(b.body + 4);
        size_t pos = 8;
        Run run{trackId, -1, {}};
        if (flags & 0x1) {
          if (b.size < pos + 4) return false;
          run.dataOffset = base + int32_t(Be32(b.body + pos));
          pos += 4;
        }
        if (flags & 0x4) pos += 4;  // first sample's flags
        const size_t each = 4 * ((flags & 0x100 ? 1 : 0) + (flags & 0x200 ? 1 : 0) + (flags & 0x400 ? 1 : 0) +
                                 (flags & 0x800 ? 1 : 0));
        if (pos > b.size || (each > 0 && count > (b.size - pos) / each)) return false;
        if (each == 0 && count > (size_t(1) << 24)) return false;
        run.sizes.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          if (flags & 0x100) pos += 4;
          uint32_t sampleSize = defaultSize;
          if (flags & 0x200) {
            sampleSize = Be32(b.body + pos);
            pos += 4;
          }
          if (flags & 0x400) pos += 4;
          if (flags & 0x800) pos += 4;
          run.sizes.push_back(sampleSize);
        }
        runs->push_back(std::move(run));
      }
    }
  }
  return true;
}

bool SetExtradata(AVCodecParameters* par, const uint8_t* data, size_t size) {
  par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, data, size);
  par->extradata_size = int(size);
  return true;
}

// Where a seek of libavformat's output lands; -1 for a bad seek.
int64_t SeekTarget(int64_t offset, int whence, int64_t position, int64_t end) {
  int64_t at = -1;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: at = offset; break;
    case SEEK_CUR: at = position + offset; break;
    case SEEK_END: at = end + offset; break;
    default: return -1;
  }
  return at < 0 ? -1 : at;
}

}  // namespace

void CMp4Container::FormatCloser::operator()(AVFormatContext* format) const { avformat_free_context(format); }

void CMp4Container::IoCloser::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

void CMp4Container::PacketCloser::operator()(AVPacket* packet) const { av_packet_free(&packet); }

CMp4Container::~CMp4Container() { CMp4Container::Close(); }

std::vector<uint8_t> CMp4Container::BuildAvcC(const uint8_t* sps, uint32_t spsSize, const uint8_t* pps,
                                              uint32_t ppsSize) {
  std::vector<uint8_t> out;
  if (!sps || spsSize < 4 || !pps || ppsSize == 0 || spsSize > 0xFFFF || ppsSize > 0xFFFF) return out;
  out = {1, sps[1], sps[2], sps[3], 0xFF /* 4-byte lengths */, 0xE1 /* one SPS */};
  PutBe16(out, spsSize);
  out.insert(out.end(), sps, sps + spsSize);
  out.push_back(1);
  PutBe16(out, ppsSize);
  out.insert(out.end(), pps, pps + ppsSize);
  const uint8_t profile = sps[1];
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
    SpsReader reader(sps + 4, spsSize - 4);
    reader.Golomb();  // seq_parameter_set_id
    const uint32_t chroma = reader.Golomb();
    if (chroma == 3) reader.Skip(1);
    const uint32_t lumaDepth = reader.Golomb();
    const uint32_t chromaDepth = reader.Golomb();
    if (reader.Overrun() || chroma > 3 || lumaDepth > 7 || chromaDepth > 7) return {};
    out.push_back(uint8_t(0xFC | chroma));
    out.push_back(uint8_t(0xF8 | lumaDepth));
    out.push_back(uint8_t(0xF8 | chromaDepth));
    out.push_back(0);  // no SPS extensions
  }
  return out;
}

bool CMp4Container::WriteHeld() {
  while (!m_held.empty()) {
    HeldPiece& piece = m_held.front();
    size_t done = 0;
    while (done < piece.bytes.size()) {
      const ssize_t n = ::pwrite(m_file, piece.bytes.data() + done, piece.bytes.size() - done,
                                 off_t(piece.offset + int64_t(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_ioErrno = n < 0 ? errno : ENOSPC;
        break;
      }
      done += size_t(n);
    }
    m_heldBytes -= int64_t(done);
    if (done < piece.bytes.size()) {
      piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + ptrdiff_t(done));
      piece.offset += int64_t(done);
      return false;
    }
    m_wholeEnd = std::max(m_wholeEnd, piece.offset + int64_t(piece.bytes.size()));
    m_held.pop_front();
  }
  m_ioErrno = 0;
  return true;
}

void CMp4Container::WriteAt(const uint8_t* data, size_t size) {
  if (m_gathering) {
    // Kept whole: the bytes reach the file afterwards, in one write.
    if (m_position >= m_captureFrom) {
      const size_t at = size_t(m_position - m_captureFrom);
      try {
        if (m_capture.size() < at + size) m_capture.resize(at + size);
        std::memcpy(m_capture.data() + at, data, size);
      } catch (const std::bad_alloc&) {
        m_ioErrno = ENOMEM;
      }
    }
    m_position += int64_t(size);
    m_end = std::max(m_end, m_position);
    return;
  }
  size_t done = 0;
  if (WriteHeld()) {
    while (done < size) {
      const ssize_t n = ::pwrite(m_file, data + done, size - done, off_t(m_position + int64_t(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_ioErrno = n < 0 ? errno : ENOSPC;
        break;
      }
      done += size_t(n);
    }
  }
  if (done < size) {
    // Joined to the last piece when it goes on where that one ends.
    // No exception may cross the muxer's C code: bytes that cannot be held
    // for want of memory are lost, and the error says so.
    const int64_t offset = m_position + int64_t(done);
    try {
      if (!m_held.empty() && m_held.back().offset + int64_t(m_held.back().bytes.size()) == offset)
        m_held.back().bytes.insert(m_held.back().bytes.end(), data + done, data + size);
      else
        m_held.push_back(HeldPiece{offset, std::vector<uint8_t>(data + done, data + size)});
      m_heldBytes += int64_t(size - done);
    } catch (const std::bad_alloc&) {
      m_ioErrno = ENOMEM;
    }
  }
  if (done == size) m_wholeEnd = std::max(m_wholeEnd, m_position + int64_t(size));
  m_position += int64_t(size);
  m_end = std::max(m_end, m_position);
}

int CMp4Container::WriteBytes(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<CMp4Container*>(opaque);
  if (size > 0) self->WriteAt(data, size_t(size));
  return size;
}

int64_t CMp4Container::SeekFile(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<CMp4Container*>(opaque);
  if (whence & AVSEEK_SIZE) return self->m_end;
  const int64_t at = SeekTarget(offset, whence, self->m_position, self->m_end);
  if (at < 0) return AVERROR(EINVAL);
  self->WriteHeld();
  self->m_position = at;
  return at;
}

int CMp4Container::WriteIndexBytes(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<CMp4Container*>(opaque);
  if (size <= 0) return size;
  const int64_t from = self->m_moovFrom;
  const int64_t at = self->m_indexPosition;
  if (from >= 0 && at + size > from) {
    const int64_t skip = std::max<int64_t>(0, from - at);
    const size_t to = size_t(at + skip - from);
    try {
      if (self->m_moov.size() < to + size_t(size - skip)) self->m_moov.resize(to + size_t(size - skip));
      std::memcpy(self->m_moov.data() + to, data + skip, size_t(size - skip));
    } catch (const std::bad_alloc&) {
      self->m_indexLost = true;
    }
  }
  self->m_indexPosition += size;
  self->m_indexEnd = std::max(self->m_indexEnd, self->m_indexPosition);
  return size;
}

int64_t CMp4Container::SeekIndex(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<CMp4Container*>(opaque);
  if (whence & AVSEEK_SIZE) return self->m_indexEnd;
  const int64_t at = SeekTarget(offset, whence, self->m_indexPosition, self->m_indexEnd);
  if (at < 0) return AVERROR(EINVAL);
  self->m_indexPosition = at;
  self->m_indexEnd = std::max(self->m_indexEnd, at);
  return at;
}

bool CMp4Container::Fail(int result) {
  if (m_ioErrno) {
    os::SetLastErrorFromErrno(m_ioErrno);
  } else if (result == AVERROR(ENOMEM)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else if (result < 0 && result > -4096) {
    os::SetLastErrorFromErrno(-result);
  } else {
    SetLastError(ERROR_WRITE_FAULT);
  }
  return false;
}

bool CMp4Container::Open(const char16_t* path, int64_t timeOffset) {
  if (m_format) return false;
  if (!CBaseContainer::Open(path, timeOffset)) return false;
  GAutoLock hold(m_lock);
  ferrox::InstallLibavLog();
  // Our own descriptor behind the muxer: the path never reaches
  // libavformat's protocol layer, and write errors keep their errno.
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  AVIOContext* io =
      buffer ? avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &WriteBytes, &SeekFile) : nullptr;
  if (!io) av_free(buffer);
  m_io.reset(io);
  AVFormatContext* format = nullptr;
  if (m_io) avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  m_format.reset(format);
  m_packet.reset(av_packet_alloc());
  if (!m_format || !m_packet) {
    m_format.reset();
    m_io.reset();
    m_packet.reset();
    CBaseContainer::Close();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  m_format->pb = m_io.get();
  m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  m_ioErrno = 0;
  m_held.clear();
  m_heldBytes = m_position = m_end = m_wholeEnd = 0;
  m_lastVideoDts = kNoTime;
  m_audioSamples = 0;
  m_audioFramesPut = 0;
  m_originKnown = false;
  m_originMs = 0;
  m_videoStartTicks = 0;
  m_pending.clear();
  m_pendingBytes = 0;
  m_fragmentStart[0] = m_fragmentStart[1] = -1;
  m_fragments = 0;
  m_pictureWritten = false;
  m_gathering = false;
  m_capture.clear();
  m_header.clear();
  m_headerWaits = false;
  m_moofs.clear();
  m_headerMoov = m_headerEnd = -1;
  m_ftyp.clear();
  m_indexLost = false;
  m_indexPosition = m_indexEnd = 0;
  m_moovFrom = -1;
  m_moov.clear();
  return true;
}

bool CMp4Container::DropSample(bool video, bool key) {
  if (AwaitingKey(video, key)) return true;
  // Held bytes under the bound: keep trying them and take the sample.
  if (m_heldBytes == 0 || WriteHeld() || m_heldBytes <= m_maxHeld) {
    if (video) m_awaitKey = false;
    return false;
  }
  if (video) m_awaitKey = true;
  return true;
}

bool CMp4Container::AfterSample(bool written) {
  if (!written) return false;
  if (m_heldBytes == 0) {
    m_dropReported = false;
    return true;
  }
  // Kept for the next write, as the other writers keep theirs.
  os::SetLastErrorFromErrno(m_ioErrno ? m_ioErrno : ENOSPC);
  return false;
}

bool CMp4Container::Begin(const VideoCodecConfig& config) {
  const AudioStreamParams& a = m_audioParams;
  if (m_videoParams.enabled) {
    HeaderBody body[3];
    GetHeaderBodies(config, body);
    std::vector<uint8_t> avcC = BuildAvcC(body[0].data, body[0].size, body[1].data, body[1].size);
    if (avcC.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    m_videoStream = avformat_new_stream(m_format.get(), nullptr);
    if (!m_videoStream) return Fail(AVERROR(ENOMEM));
    m_videoStream->time_base = AVRational{1, kTimeScale};
    m_videoStream->avg_frame_rate = av_d2q(double(m_videoParams.fps), 1000000);
    AVCodecParameters* par = m_videoStream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = m_videoParams.encWidth;
    par->height = m_videoParams.encHeight;
    par->bit_rate = int64_t(m_videoParams.bitrate) * 1000;
    if (!SetExtradata(par, avcC.data(), avcC.size())) return Fail(AVERROR(ENOMEM));
  }
  if (a.enabled) {
    m_samplesPerAudioFrame = a.channels && a.frameSamples > 0 ? uint32_t(a.frameSamples) / a.channels : 1024;
    if (m_samplesPerAudioFrame == 0) m_samplesPerAudioFrame = 1024;
    m_audioStream = avformat_new_stream(m_format.get(), nullptr);
    if (!m_audioStream) return Fail(AVERROR(ENOMEM));
    m_audioStream->time_base = AVRational{1, int(a.sampleRate)};
    AVCodecParameters* par = m_audioStream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = int(a.sampleRate);
    av_channel_layout_default(&par->ch_layout, a.channels);
    par->frame_size = int(m_samplesPerAudioFrame);
    par->bit_rate = int64_t(a.kbps) * 1024;
    if (!SetExtradata(par, a.audioSpecificConfig, 2)) return Fail(AVERROR(ENOMEM));
  }
  if (!BeginIndex()) return false;
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", kTimeScale, 0);
  av_dict_set_int(&options, "video_track_timescale", kTimeScale, 0);
  // Fragments only where FlushFragment asks; no mfra, whose offsets would
  // name boxes that become 'free'. The moov waits for the first fragment,
  // which tells it where each track starts: its edit lists then present
  // the pictures from the first one, as the finished file does (B-frames
  // decode before it).
  av_dict_set(&options, "movflags", "frag_custom+delay_moov+default_base_moof+skip_trailer", 0);
  av_dict_set(&options, "use_editlist", "1", 0);
  m_gathering = true;
  m_captureFrom = m_position;
  m_capture.clear();
  int result = avformat_write_header(m_format.get(), &options);
  av_dict_free(&options);
  if (result >= 0) {
    avio_flush(m_format->pb);
    result = m_format->pb->error;
  }
  m_gathering = false;
  if (result < 0) return Fail(result);
  if (m_end - m_captureFrom != int64_t(m_capture.size())) return Fail(AVERROR(ENOMEM));
  // The header goes to the file with the moov and the first fragment, in
  // one write: a file cut before then is empty, never one without tracks.
  m_header.swap(m_capture);
  m_headerFrom = m_captureFrom;
  m_headerWaits = true;
  m_headersWritten = 1;
  // Without pictures the sound's first frame is the movie's 0.
  if (!m_videoParams.enabled && !m_earlyAudio.empty()) PutEarlyAudio(m_earlyAudio.front().pts);
  return AfterSample(true);
}

void CMp4Container::PutEarlyAudio(double originMs) {
  m_originKnown = true;
  m_originMs = originMs;
  std::vector<EarlyAudio> early;
  early.swap(m_earlyAudio);
  m_earlyAudioBytes = 0;
  if (!m_audioStream) return;
  for (const EarlyAudio& frame : early)
    if (double(frame.pts) >= m_originMs) PutAudioSample(frame.pts, frame.bytes.data(), uint32_t(frame.bytes.size()));
}

bool CMp4Container::BeginIndex() {
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &WriteIndexBytes,
                                                &SeekIndex)
                           : nullptr;
  if (!io) av_free(buffer);
  m_indexIo.reset(io);
  AVFormatContext* format = nullptr;
  if (m_indexIo) avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  m_index.reset(format);
  if (!m_index) return Fail(AVERROR(ENOMEM));
  m_index->pb = m_indexIo.get();
  m_index->flags |= AVFMT_FLAG_CUSTOM_IO;
  for (unsigned i = 0; i < m_format->nb_streams; ++i) {
    const AVStream* from = m_format->streams[i];
    AVStream* to = avformat_new_stream(m_index.get(), nullptr);
    if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return Fail(AVERROR(ENOMEM));
    to->time_base = from->time_base;
    to->avg_frame_rate = from->avg_frame_rate;
  }
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", kTimeScale, 0);
  av_dict_set_int(&options, "video_track_timescale", kTimeScale, 0);
  // Its ftyp is the one of a plain MP4: the stopped file gets it.
  m_moov.clear();
  m_moovFrom = 0;
  const int result = avformat_write_header(m_index.get(), &options);
  av_dict_free(&options);
  if (result >= 0) avio_flush(m_index->pb);
  m_moovFrom = -1;
  const uint8_t* at = m_moov.data();
  Box box;
  if (result >= 0 && NextBox(&at, m_moov.data() + m_moov.size(), &box) && box.type == Type("ftyp"))
    m_ftyp.assign(static_cast<const uint8_t*>(m_moov.data()), at);
  m_moov.clear();
  return result < 0 ? Fail(result) : true;
}

bool CMp4Container::SetVideoHeaders(const VideoCodecConfig& config) {
  GAutoLock hold(m_lock);
  if (!m_format) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The tracks exist once; later parameter sets cannot change them.
  if (m_headersWritten) return true;
  return Begin(config);
}

double CMp4Container::FragmentSeconds() const {
  return m_fragments >= 3 ? kFragmentSeconds : std::min(kFragmentSeconds, 0.25 * double(1 << m_fragments));
}

bool CMp4Container::WriteSample(bool video, const uint8_t* data, uint32_t size, int64_t pts, int64_t dts,
                                int64_t duration, bool key) {
  const int track = video ? 0 : 1;
  const double seconds = double(dts) / (video ? double(kTimeScale) : double(m_audioParams.sampleRate));
  // Sound before the first picture waits for it: the file begins with both.
  const bool awaitPicture = m_videoStream && !m_pictureWritten;
  const bool timeUp =
      !awaitPicture && m_fragmentStart[track] >= 0 && seconds - m_fragmentStart[track] >= FragmentSeconds();
  // Bytes bound it too: timestamps that barely move must not hold a
  // recording in memory.
  const bool full = m_pendingBytes + size > kMaxFragmentBytes;
  if (!m_pending.empty() && ((video && key && !awaitPicture) || timeUp || full) && !FlushFragment()) return false;
  try {
    m_pending.push_back(PendingSample{video, key, pts, dts, duration, std::vector<uint8_t>(data, data + size)});
  } catch (const std::bad_alloc&) {
    return Fail(AVERROR(ENOMEM));
  }
  m_pendingBytes += size;
  if (m_fragmentStart[track] < 0) m_fragmentStart[track] = seconds;

  AVStream* stream = video ? m_videoStream : m_audioStream;
  AVPacket* packet = m_packet.get();
  av_packet_unref(packet);
  packet->data = const_cast<uint8_t*>(data);
  packet->size = int(size);
  packet->stream_index = stream->index;
  const AVRational ours = video ? AVRational{1, kTimeScale} : AVRational{1, int(m_audioParams.sampleRate)};
  packet->pts = av_rescale_q(pts, ours, stream->time_base);
  packet->dts = av_rescale_q(dts, ours, stream->time_base);
  packet->duration = av_rescale_q(duration, ours, stream->time_base);
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  int result = av_write_frame(m_format.get(), packet);
  packet->data = nullptr;
  packet->size = 0;
  if (result >= 0) {
    avio_flush(m_format->pb);
    result = m_format->pb->error;
  }
  if (result < 0) {
    m_pending.pop_back();
    m_pendingBytes -= size;
    return Fail(result);
  }
  // The first picture reaches the file at once, with the sound before it.
  if (video && !m_pictureWritten) {
    m_pictureWritten = true;
    return FlushFragment();
  }
  return true;
}

bool CMp4Container::FlushFragment() {
  // The fragment reaches the file in one write, the first one behind the
  // header and the moov.
  const bool first = m_headerWaits;
  m_gathering = true;
  if (first) {
    m_capture.swap(m_header);
    m_captureFrom = m_headerFrom;
  } else {
    m_capture.clear();
    m_captureFrom = m_position;
  }
  m_header.clear();
  m_headerWaits = false;
  int result = av_write_frame(m_format.get(), nullptr);
  // The muxer's first flush writes the moov alone.
  if (result >= 0 && first) result = av_write_frame(m_format.get(), nullptr);
  if (result >= 0) {
    avio_flush(m_format->pb);
    result = m_format->pb->error;
  }
  m_gathering = false;
  std::vector<PendingSample> samples;
  samples.swap(m_pending);
  m_pendingBytes = 0;
  m_fragmentStart[0] = m_fragmentStart[1] = -1;
  if (result >= 0 && m_end - m_captureFrom != int64_t(m_capture.size())) result = AVERROR(ENOMEM);
  if (result < 0) return Fail(result);
  // The next fragment starts where its own first sample is: the muxer would
  // put it where the last one's nominal duration ends, and a picture lost
  // there would shift the fragment's first picture into an earlier one's
  // place. The muxer clears the flag once it used it: set at every flush.
  av_opt_set(m_format->priv_data, "movflags", "+frag_discont", 0);
  const int64_t after = m_position;
  m_position = m_captureFrom;
  WriteAt(m_capture.data(), m_capture.size());
  m_position = after;
  // Where the moov (the first time) and the moof lie in what was written.
  const uint8_t* at = m_capture.data();
  const uint8_t* end = at + m_capture.size();
  int64_t moof = -1;
  Box box;
  for (const uint8_t* start = at; moof < 0 && NextBox(&at, end, &box); start = at) {
    const int64_t offset = m_captureFrom + (start - m_capture.data());
    if (first && box.type == Type("moov") && m_captureFrom == 0) {
      m_headerMoov = offset;
      m_headerEnd = m_captureFrom + (at - m_capture.data());
    }
    if (box.type == Type("moof")) moof = offset;
  }
  if (first && m_headerMoov < 0) m_indexLost = true;
  if (samples.empty()) return true;
  ++m_fragments;
  if (m_indexLost) return true;
  std::vector<int64_t> offsets;
  if (moof < 0 || !PlaceFragment(samples, moof, &offsets)) {
    m_indexLost = true;
    GLogger::Printf(FerroxLog(), u"MP4: a fragment's boxes do not match its samples; the file stays fragmented");
    return true;
  }
  m_moofs.push_back(moof);
  // The index muxer takes each sample at its place in the file: it writes
  // nowhere, but its table records where its output stood.
  AVPacket* packet = m_packet.get();
  for (size_t i = 0; i < samples.size(); ++i) {
    const PendingSample& sample = samples[i];
    AVStream* stream = m_index->streams[(sample.video ? m_videoStream : m_audioStream)->index];
    const AVRational ours =
        sample.video ? AVRational{1, kTimeScale} : AVRational{1, int(m_audioParams.sampleRate)};
    av_packet_unref(packet);
    packet->data = const_cast<uint8_t*>(sample.bytes.data());
    packet->size = int(sample.bytes.size());
    packet->stream_index = stream->index;
    packet->pts = av_rescale_q(sample.pts, ours, stream->time_base);
    packet->dts = av_rescale_q(sample.dts, ours, stream->time_base);
    packet->duration = av_rescale_q(sample.duration, ours, stream->time_base);
    packet->flags = sample.key ? AV_PKT_FLAG_KEY : 0;
    int written = avio_seek(m_index->pb, offsets[i], SEEK_SET) == offsets[i] ? 0 : AVERROR(EIO);
    if (written >= 0) written = av_write_frame(m_index.get(), packet);
    packet->data = nullptr;
    packet->size = 0;
    if (written < 0) {
      m_indexLost = true;
      GLogger::Printf(FerroxLog(), u"MP4: the index lost a sample; the file stays fragmented");
      break;
    }
  }
  return true;
}

bool CMp4Container::PlaceFragment(const std::vector<PendingSample>& samples, int64_t moof,
                                  std::vector<int64_t>* offsets) const {
  std::vector<Run> runs;
  const size_t skip = size_t(moof - m_captureFrom);
  if (!ReadRuns(m_capture.data() + skip, m_capture.size() - skip, moof, &runs)) return false;
  const uint32_t videoTrack = m_videoStream ? uint32_t(m_videoStream->index) + 1 : 0;
  const uint32_t audioTrack = m_audioStream ? uint32_t(m_audioStream->index) + 1 : 0;
  offsets->assign(samples.size(), -1);
  // Each track's runs take its pending samples in order.
  for (const bool video : {true, false}) {
    const uint32_t trackId = video ? videoTrack : audioTrack;
    size_t next = 0;
    int64_t at = -1;
    for (const Run& run : runs) {
      if (run.trackId != trackId || trackId == 0) continue;
      if (run.dataOffset >= 0) at = run.dataOffset;
      if (at < 0) return false;
      for (const uint32_t size : run.sizes) {
        while (next < samples.size() && samples[next].video != video) ++next;
        if (next == samples.size()) return false;
        const size_t have = samples[next].bytes.size();
        if (size != 0 && size != have) return false;
        (*offsets)[next++] = at;
        at += int64_t(have);
      }
    }
    while (next < samples.size() && samples[next].video != video) ++next;
    if (next != samples.size()) return false;
  }
  return true;
}

bool CMp4Container::WriteVideo(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  MediaPacket frame = packet;
  if (!m_format || !m_videoParams.enabled || !frame.bytes.data) {
    SetLastError(m_format ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return false;
  }
  if (!TimePictureAfterHeaders(&frame)) return false;
  const uint8_t* data = frame.bytes.data;
  const uint32_t size = frame.bytes.size;
  const int64_t pts = frame.pts;
  const int64_t dts = frame.dts;

  const uint8_t* sample = data;
  uint32_t sampleSize = size;
  if (m_videoParams.annexB) {
    m_used = 0;
    ForEachAnnexBUnit(data, size, [&](const uint8_t* unit, uint32_t length) {
      PutU32(length);
      PutBytes(length, unit);
    });
    sample = m_buffer;
    sampleSize = m_used;
  }
  const double ticksPerFrame = double(kTimeScale) / double(m_videoParams.fps);
  if (m_videoFrames == 1) {
    // The movie's 0 is the earlier of the first picture and the sound that
    // came before it, which goes in first: a first picture that comes late
    // is shown after that sound. With B-frames the first decode times are
    // negative. The muxer's edit lists say both.
    m_firstVideoPts = pts;
    const double pictureMs = double(pts) * 1000.0 / double(m_videoParams.fps);
    const double originMs = m_earlyAudio.empty() ? pictureMs : std::min(pictureMs, double(m_earlyAudio.front().pts));
    m_videoStartTicks = std::llround((pictureMs - originMs) * kTimeScale / 1000.0);
    PutEarlyAudio(originMs);
  }
  int64_t dtsTicks = std::llround(double(dts - m_firstVideoPts) * ticksPerFrame) + m_videoStartTicks;
  int64_t ptsTicks = std::llround(double(pts - m_firstVideoPts) * ticksPerFrame) + m_videoStartTicks;
  if (m_lastVideoDts != kNoTime && dtsTicks <= m_lastVideoDts) dtsTicks = m_lastVideoDts + 1;
  ptsTicks = std::max(ptsTicks, dtsTicks);
  // A picture that only waits for the next key picture is part of a drop
  // already reported.
  const bool awaited = AwaitingKey(true, m_keyPicture);
  if (sampleSize > 0 && DropSample(true, m_keyPicture)) {
    // The frame never reaches the muxer, so no index entry names it.
    m_used = 0;
    return awaited ? true : DroppedFrame();
  }
  m_lastVideoDts = dtsTicks;
  const bool ok = sampleSize > 0 &&
                  WriteSample(true, sample, sampleSize, ptsTicks, dtsTicks, std::llround(ticksPerFrame), m_keyPicture);
  m_used = 0;
  return sampleSize == 0 || AfterSample(ok);
}

bool CMp4Container::WriteAudio(const MediaPacket& packet) {
  GAutoLock hold(m_lock);
  const uint8_t* data = packet.bytes.data;
  const uint32_t size = packet.bytes.size;
  if (!m_format || !m_audioParams.enabled) {
    SetLastError(m_format ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return false;
  }
  if (!m_headersWritten && !m_videoParams.enabled && !Begin(VideoCodecConfig{})) return false;
  if (!data || size == 0) return true;
  CBaseContainer::WriteAudio(packet);
  if (!m_originKnown) {
    if (m_videoParams.enabled) {
      // Audio waits for the first picture, in order and whole: dropping it
      // would put the rest of the sound early.
      if (m_earlyAudioBytes + size > kMaxEarlyAudioBytes) return DroppedFrame();
      m_earlyAudio.push_back({packet.pts, std::vector<uint8_t>(data, data + size)});
      m_earlyAudioBytes += size;
      return true;
    }
    m_originKnown = true;
    m_originMs = double(packet.pts);
  }
  if (double(packet.pts) < m_originMs) return true;  // before the movie's 0
  return PutAudioSample(packet.pts, data, size);
}

bool CMp4Container::PutAudioSample(int64_t ptsMs, const uint8_t* data, uint32_t size) {
  if (m_audioFramesPut == 0) {
    // The frames follow each other from where the first one's stamp puts it.
    m_audioSamples = std::max<int64_t>(std::llround((double(ptsMs) - m_originMs) * m_audioParams.sampleRate / 1000.0), 0);
  }
  ++m_audioFramesPut;
  const int64_t pts = m_audioSamples;
  m_audioSamples += m_samplesPerAudioFrame;
  // A dropped frame keeps its time, so the audio after it stays in step.
  if (DropSample(false, true)) return DroppedFrame();
  return AfterSample(WriteSample(false, data, size, pts, pts, m_samplesPerAudioFrame, true));
}

bool CMp4Container::AppendIndex() {
  const int64_t end = m_end;
  m_moov.clear();
  m_moovFrom = end;
  int result = avio_seek(m_index->pb, end, SEEK_SET) == end ? 0 : AVERROR(EIO);
  if (result >= 0) result = av_write_trailer(m_index.get());
  if (result >= 0) avio_flush(m_index->pb);
  m_moovFrom = -1;
  if (result < 0 || m_indexLost || m_moov.size() < 8 || Be32(m_moov.data()) != m_moov.size() ||
      Be32(m_moov.data() + 4) != Type("moov")) {
    GLogger::Printf(FerroxLog(), u"MP4: no index could be made; the file stays fragmented");
    return true;
  }
  m_position = end;
  WriteAt(m_moov.data(), m_moov.size());
  if (!WriteHeld()) {
    // The part of the moov that went is cut off, so the fragments stay the
    // file's index; a part that cannot be cut ends the file as a box that
    // runs past its end, which readers skip.
    const int error = m_ioErrno ? m_ioErrno : ENOSPC;
    m_held.clear();
    m_heldBytes = 0;
    if (::ftruncate(m_file, off_t(end)) == 0) m_end = end;
    return Fail(AVERROR(error));
  }
  // The moofs first, the header last: until then a reader keeps taking
  // the file as fragmented.
  static const uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
  for (size_t i = m_moofs.size(); i-- > 0;) {
    m_position = m_moofs[i] + 4;
    WriteAt(kFree, sizeof kFree);
  }
  // The plain ftyp, and one 'free' box over the rest of the header.
  std::vector<uint8_t> head = m_ftyp;
  if (!head.empty() && int64_t(head.size()) + 8 <= m_headerEnd && m_headerEnd <= INT32_MAX) {
    const uint32_t rest = uint32_t(m_headerEnd - int64_t(head.size()));
    head.insert(head.end(), {uint8_t(rest >> 24), uint8_t(rest >> 16), uint8_t(rest >> 8), uint8_t(rest)});
    head.insert(head.end(), kFree, kFree + 4);
    m_position = 0;
    WriteAt(head.data(), head.size());
  } else {
    m_position = m_headerMoov + 4;
    WriteAt(kFree, sizeof kFree);
  }
  m_position = m_end;
  return WriteHeld() ? true : Fail(AVERROR(m_ioErrno ? m_ioErrno : ENOSPC));
}

bool CMp4Container::Close() {
  GAutoLock hold(m_lock);
  if (!m_format) {
    CBaseContainer::Close();
    return false;
  }
  bool ok = true;
  uint32_t error = 0;
  if (!m_originKnown && !m_earlyAudio.empty()) {
    // No picture came: the file holds the sound alone.
    if (!m_headersWritten) {
      m_videoParams.enabled = 0;
      Begin(VideoCodecConfig{});
    } else {
      PutEarlyAudio(m_earlyAudio.front().pts);
    }
  }
  if (m_headersWritten) {
    int result = (m_pending.empty() && !m_headerWaits) || FlushFragment() ? 0 : -1;
    if (result >= 0) {
      result = av_write_trailer(m_format.get());
      if (result >= 0) {
        avio_flush(m_format->pb);
        result = m_format->pb->error;
      }
      if (result < 0) Fail(result);
    }
    if (result < 0) {
      ok = false;
      error = GetLastError();
    }
  }
  // Bytes the disk still refuses are lost with the file, which then ends
  // with its last whole fragment: one the disk cut would run past its end.
  if (ok && m_format && !WriteHeld()) {
    ok = Fail(AVERROR(m_ioErrno ? m_ioErrno : ENOSPC));
    error = GetLastError();
  }
  if (!m_held.empty() && ::ftruncate(m_file, off_t(m_wholeEnd)) == 0) m_end = m_wholeEnd;
  if (ok && m_headersWritten && !m_indexLost && !AppendIndex()) {
    ok = false;
    error = GetLastError();
  }
  m_held.clear();
  m_heldBytes = 0;
  m_earlyAudio.clear();
  m_earlyAudioBytes = 0;
  m_pending.clear();
  m_pendingBytes = 0;
  m_capture.clear();
  m_capture.shrink_to_fit();
  m_header.clear();
  m_headerWaits = false;
  m_moov.clear();
  m_moov.shrink_to_fit();
  m_moofs.clear();
  m_format.reset();
  m_io.reset();
  m_index.reset();
  m_indexIo.reset();
  m_packet.reset();
  m_videoStream = m_audioStream = nullptr;
  CBaseContainer::Close();
  if (!ok) SetLastError(error);
  return ok;
}
