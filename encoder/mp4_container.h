// CMp4Container: H.264 and AAC in an MP4 file through libavformat's "mp4"
// muxer. The video track and the movie run on a 90 kHz time scale, the
// audio track at its sample rate. The tracks are made when the parameter
// sets arrive (avcC from the SPS and PPS, the stream's AudioSpecificConfig);
// every access unit becomes one sample with 4-byte NAL lengths. Timestamps
// come from counts, so they never go backwards: video from the frame index,
// audio from the first frame's stamp and the number of AAC frames written;
// the stamps' zero is the movie's. A file that got no picture holds its
// sound alone.
//
// While recording, the file is a fragmented MP4: its header, a moov without
// samples (with the edit lists that present each track from its first
// sample, B-frames decoded before the first picture included), then a moof
// and its mdat at each key picture and at least every 2 s of media, so a
// recording cut at any moment keeps all but its last fragment. The first
// fragment ends with the first picture (and the sound before it), the next
// ones after at most 0.5 s and 1 s, so a recording cut in its first seconds
// holds pictures too; the header and the moov go with the first fragment.
// A second muxer, whose bytes go nowhere, is handed every sample at the
// place the fragment gave it in the file; at Close its regular moov (with
// the edit lists, stts, ctts, stss, stsc, stsz and stco or co64) is appended
// and every moof and the first moov become 'free' boxes (the first ftyp
// gives way to the plain one), which leaves a plain MP4 with one index over
// the samples where they lie.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "encoder/base_container.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

class CMp4Container : public CBaseContainer {
 public:
  static constexpr int32_t kTimeScale = 90000;
  // The longest fragment, in media seconds and in sample bytes; the first
  // ones are shorter (FragmentSeconds).
  static constexpr double kFragmentSeconds = 2.0;
  static constexpr size_t kMaxFragmentBytes = size_t(32) << 20;

  CMp4Container() = default;
  ~CMp4Container() override;

  bool Open(const char16_t* path, int64_t timeOffset) override;
  bool SetVideoHeaders(const VideoCodecConfig& config) override;
  bool Close() override;
  int64_t HeldBytes() override {
    GAutoLock hold(m_lock);
    return m_heldBytes + m_used;
  }

  // The AVCDecoderConfigurationRecord of an SPS and a PPS (bodies without
  // start code or length), with the chroma and bit-depth fields that the
  // High profiles add; empty when the SPS is too short to read.
  static std::vector<uint8_t> BuildAvcC(const uint8_t* sps, uint32_t spsSize, const uint8_t* pps,
                                        uint32_t ppsSize);

 protected:
  bool WriteVideo(const MediaPacket& packet) override;
  bool WriteAudio(const MediaPacket& packet) override;

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* format) const;
  };
  struct IoCloser {
    void operator()(AVIOContext* io) const;
  };
  struct PacketCloser {
    void operator()(AVPacket* packet) const;
  };

  // Makes the tracks and writes the file header; false when the video
  // stream has no SPS and PPS yet.
  bool Begin(const VideoCodecConfig& config);
  // The tracks of the index muxer, copies of the fragments' tracks, and its
  // header (which goes nowhere).
  bool BeginIndex();
  // One sample; times in the track's own units (1/90000 s or 1/sample rate).
  // It goes into the current fragment, which is written first when this is
  // a key picture or the fragment's time is up.
  bool WriteSample(bool video, const uint8_t* data, uint32_t size, int64_t pts, int64_t dts, int64_t duration,
                   bool key);
  // Writes the fragment's moof and mdat, then hands its samples to the
  // index muxer at the offsets the moof gave them.
  bool FlushFragment();
  // The longest span of the next fragment: a quarter of a second for the
  // first, doubling up to kFragmentSeconds.
  double FragmentSeconds() const;
  struct PendingSample;
  // The offsets in the file of a fragment's samples, from its moof just
  // written at offset moof (its bytes gathered from m_captureFrom); false
  // when the moof does not account for exactly those samples.
  bool PlaceFragment(const std::vector<PendingSample>& samples, int64_t moof, std::vector<int64_t>* offsets) const;
  // Appends the index muxer's moov and turns the fragments' boxes into
  // 'free' ones; the file stays fragmented when the moov does not fit.
  bool AppendIndex();
  // Sets the last error from a libavformat result; always false.
  bool Fail(int result);
  static int WriteBytes(void* opaque, uint8_t* data, int size);
  static int64_t SeekFile(void* opaque, int64_t offset, int whence);
  static int WriteIndexBytes(void* opaque, uint8_t* data, int size);
  static int64_t SeekIndex(void* opaque, int64_t offset, int whence);
  // Whether the next sample goes: the held bytes are over the bound, or an
  // earlier picture went and this one is not a key picture.
  bool DropSample(bool video, bool key);
  // The result of a sample handed to the muxer: false with the disk's error
  // while bytes are held.
  bool AfterSample(bool written);
  // One AAC frame at the next place of the sound track.
  bool PutAudioSample(int64_t ptsMs, const uint8_t* data, uint32_t size);
  // The sound that waited for the first picture, from the movie's 0 on.
  void PutEarlyAudio(double originMs);
  // Writes the held pieces in the order they came; true when none is left.
  bool WriteHeld();
  // Writes at the muxer's position, keeping what the file refuses.
  void WriteAt(const uint8_t* data, size_t size);
  // What the muxer wrote and the file has not taken yet, at its offsets;
  // the muxer itself never sees a failed write (which would stick in its
  // I/O context and lose the rest of the file).
  struct HeldPiece {
    int64_t offset;
    std::vector<uint8_t> bytes;
  };
  std::deque<HeldPiece> m_held;
  int64_t m_heldBytes = 0;
  int64_t m_position = 0;  // the muxer's file position
  int64_t m_end = 0;       // the file's size as the muxer wrote it

  // A sample in the fragment not written yet, kept for the index muxer.
  struct PendingSample {
    bool video;
    bool key;
    int64_t pts, dts, duration;  // in the track's own units
    std::vector<uint8_t> bytes;
  };
  std::vector<PendingSample> m_pending;
  size_t m_pendingBytes = 0;
  double m_fragmentStart[2] = {-1, -1};  // seconds of each track's first pending sample
  int m_fragments = 0;                   // written so far
  bool m_pictureWritten = false;         // the first picture went to the muxer
  // While gathering, what the muxer writes is kept here (by its offset from
  // m_captureFrom) instead of going to the file.
  bool m_gathering = false;
  int64_t m_captureFrom = 0;
  std::vector<uint8_t> m_capture;
  // The header, held until the first fragment brings the moov.
  std::vector<uint8_t> m_header;
  int64_t m_headerFrom = 0;
  bool m_headerWaits = false;
  // The boxes that become 'free' once the full moov is there: the moofs,
  // and the header's moov (which ends the header), whose place the plain
  // ftyp of the index muxer takes with the header's own.
  std::vector<int64_t> m_moofs;
  int64_t m_headerMoov = -1;
  int64_t m_headerEnd = -1;
  std::vector<uint8_t> m_ftyp;
  bool m_indexLost = false;  // the file stays fragmented at Close

  std::unique_ptr<AVIOContext, IoCloser> m_io;
  std::unique_ptr<AVFormatContext, FormatCloser> m_format;  // freed before m_io
  std::unique_ptr<AVPacket, PacketCloser> m_packet;
  AVStream* m_videoStream = nullptr;
  AVStream* m_audioStream = nullptr;
  // The muxer that writes nowhere but keeps the sample table; only the moov
  // its trailer writes from m_moovFrom on is kept.
  std::unique_ptr<AVIOContext, IoCloser> m_indexIo;
  std::unique_ptr<AVFormatContext, FormatCloser> m_index;  // freed before m_indexIo
  int64_t m_indexPosition = 0;
  int64_t m_indexEnd = 0;
  int64_t m_moovFrom = -1;
  std::vector<uint8_t> m_moov;
  int m_ioErrno = 0;
  static constexpr int64_t kNoTime = INT64_MIN;
  int64_t m_firstVideoPts = 0;
  int64_t m_lastVideoDts = kNoTime;
  int64_t m_audioSamples = 0;
  int64_t m_audioFramesPut = 0;
  // The movie's 0 on the stamps' clock, once known, and where the pictures
  // start after it.
  bool m_originKnown = false;
  double m_originMs = 0;
  int64_t m_videoStartTicks = 0;
  uint32_t m_samplesPerAudioFrame = 1024;
  // Sound encoded before the picture's first packet: it begins the sound
  // track once the tracks exist (a busy encoder makes this wait long).
  struct EarlyAudio {
    int64_t pts;
    std::vector<uint8_t> bytes;
  };
  std::vector<EarlyAudio> m_earlyAudio;
  size_t m_earlyAudioBytes = 0;
  static constexpr size_t kMaxEarlyAudioBytes = size_t(4) << 20;
};
