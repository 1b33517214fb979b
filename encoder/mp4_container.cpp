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
}

#include "encoder/libav_log.h"
#include "platform/os/lasterror.h"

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


bool SetExtradata(AVCodecParameters* par, const uint8_t* data, size_t size) {
  par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::memcpy(par->extradata, data, size);
  par->extradata_size = int(size);
  return true;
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
    m_held.pop_front();
  }
  m_ioErrno = 0;
  return true;
}

void CMp4Container::WriteAt(const uint8_t* data, size_t size) {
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
  int64_t at = -1;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: at = offset; break;
    case SEEK_CUR: at = self->m_position + offset; break;
    case SEEK_END: at = self->m_end + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (at < 0) return AVERROR(EINVAL);
  self->WriteHeld();
  self->m_position = at;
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
  m_heldBytes = m_position = m_end = 0;
  m_lastVideoDts = kNoTime;
  m_audioSamples = 0;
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
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", kTimeScale, 0);
  av_dict_set_int(&options, "video_track_timescale", kTimeScale, 0);
  int result = avformat_write_header(m_format.get(), &options);
  av_dict_free(&options);
  if (result >= 0) {
    avio_flush(m_format->pb);
    result = m_format->pb->error;
  }
  if (result < 0) return Fail(result);
  m_headersWritten = 1;
  std::vector<std::vector<uint8_t>> early;
  early.swap(m_earlyAudio);
  m_earlyAudioBytes = 0;
  if (m_audioStream) {
    for (const std::vector<uint8_t>& frame : early) PutAudioSample(frame.data(), uint32_t(frame.size()));
  }
  return AfterSample(true);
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

bool CMp4Container::WriteSample(AVStream* stream, const uint8_t* data, uint32_t size, int64_t pts,
                                int64_t dts, int64_t duration, bool key) {
  AVPacket* packet = m_packet.get();
  av_packet_unref(packet);
  packet->data = const_cast<uint8_t*>(data);
  packet->size = int(size);
  packet->stream_index = stream->index;
  const AVRational ours =
      stream == m_videoStream ? AVRational{1, kTimeScale} : AVRational{1, int(m_audioParams.sampleRate)};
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
  return result >= 0 ? true : Fail(result);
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
  // Presentation starts at the first frame: with B-frames the first decode
  // times are negative, which the muxer turns into an edit list.
  if (m_videoFrames == 1) m_firstVideoPts = pts;
  const double ticksPerFrame = double(kTimeScale) / double(m_videoParams.fps);
  int64_t dtsTicks = std::llround(double(dts - m_firstVideoPts) * ticksPerFrame);
  int64_t ptsTicks = std::llround(double(pts - m_firstVideoPts) * ticksPerFrame);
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
  const bool ok = sampleSize > 0 && WriteSample(m_videoStream, sample, sampleSize, ptsTicks, dtsTicks,
                                                std::llround(ticksPerFrame), m_keyPicture);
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
  if (!m_headersWritten) {
    // Audio waits for the video track, in order and whole: dropping it would
    // put the rest of the sound early.
    if (m_earlyAudioBytes + size > kMaxEarlyAudioBytes) return DroppedFrame();
    m_earlyAudio.emplace_back(data, data + size);
    m_earlyAudioBytes += size;
    CBaseContainer::WriteAudio(packet);
    return true;
  }
  CBaseContainer::WriteAudio(packet);
  return PutAudioSample(data, size);
}

bool CMp4Container::PutAudioSample(const uint8_t* data, uint32_t size) {
  const int64_t pts = m_audioSamples;
  m_audioSamples += m_samplesPerAudioFrame;
  // A dropped frame keeps its time, so the audio after it stays in step.
  if (DropSample(false, true)) return DroppedFrame();
  return AfterSample(WriteSample(m_audioStream, data, size, pts, pts, m_samplesPerAudioFrame, true));
}

bool CMp4Container::Close() {
  GAutoLock hold(m_lock);
  if (!m_format) {
    CBaseContainer::Close();
    return false;
  }
  bool ok = true;
  uint32_t error = 0;
  if (m_headersWritten) {
    int result = av_write_trailer(m_format.get());
    if (result >= 0) {
      avio_flush(m_format->pb);
      result = m_format->pb->error;
    }
    if (result < 0) {
      ok = Fail(result);
      error = GetLastError();
    }
  }
  // Bytes the disk still refuses are lost with the file.
  if (ok && m_format && !WriteHeld()) {
    ok = Fail(AVERROR(m_ioErrno ? m_ioErrno : ENOSPC));
    error = GetLastError();
  }
  m_held.clear();
  m_heldBytes = 0;
  m_earlyAudio.clear();
  m_earlyAudioBytes = 0;
  m_format.reset();
  m_io.reset();
  m_packet.reset();
  m_videoStream = m_audioStream = nullptr;
  CBaseContainer::Close();
  if (!ok) SetLastError(error);
  return ok;
}
