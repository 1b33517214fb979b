/*
 * Encodes interleaved PCM to AAC-LC through libavcodec's "aac" encoder. Open checks the format and
 * reports buffer sizes, SetConfiguration builds the actual encoder, and only then do Encode, Flush
 * and GetDecoderSpecificInfo work. Encode and Flush both hand over through Receive, which yields
 * at most one packet per call. Whether the object is open, configured or draining is held in
 * m_codec, which Close discards.
 */
#include "encoder/aac_encoder.h"

#include <cstring>

#include "encoder/libav_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

constexpr uint32_t kFrameSamples = 1024;  // per channel, AAC-LC

// The libav free functions take the pointer's address and set it to null; here that affects just
// the local copy.
struct ContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

// Exists from Open to Close, so a non-null m_codec means open. The context, frame and packet are
// null until configured is true.
struct AacEncoder::Codec {
  std::unique_ptr<AVCodecContext, ContextDeleter> context;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  bool configured = false;
  bool flushing = false;  // the end was asked for: no more frames
};

AacEncoder::AacEncoder() = default;
AacEncoder::~AacEncoder() { Close(); }

// The table follows the order of the MPEG-4 sampling frequency index, so 44100 gives 4. Open also
// uses the -1 for other rates as its check.
int32_t AacEncoder::SampleRateIndex(uint32_t sampleRate) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  for (int32_t i = 0; i < 13; ++i)
    if (kRates[i] == sampleRate) return i;
  return -1;
}

bool AacEncoder::Open(uint32_t sampleRate, uint32_t channels, uint32_t* inputSamples,
                      uint32_t* maxOutputBytes) {
  // Runs before the checks, so a failed Open still ends the previous stream.
  Close();
  ferrox::InstallLibavLog();
  if (channels < 1 || channels > 2 || SampleRateIndex(sampleRate) < 0) return false;
  if (!avcodec_find_encoder_by_name("aac")) return false;
  m_codec = std::make_unique<Codec>();
  m_sampleRate = sampleRate;
  m_channels = channels;
  m_config = AacConfiguration{};
  m_config.bitRate = 64000;
  // Counts samples over all channels: stereo gives 2048, with an output limit of 1536 bytes.
  if (inputSamples) *inputSamples = kFrameSamples * channels;
  if (maxOutputBytes) *maxOutputBytes = 768 * channels;  // 6144 bits per channel
  return true;
}

bool AacEncoder::IsOpen() const { return m_codec != nullptr; }

bool AacEncoder::SetConfiguration(const AacConfiguration& config) {
  if (!m_codec) return false;
  if (config.mpegVersion != kMpeg4 && config.mpegVersion != kMpeg2) return false;
  if (config.aacObjectType != kObjectLc) return false;
  if (config.outputFormat != 0) return false;
  if (config.inputFormat != kInput16Bit && config.inputFormat != kInput32Bit &&
      config.inputFormat != kInputFloat)
    return false;
  if (config.bitRate == 0) return false;
  // Encode reads the input format from m_config, so a failed change must put back the settings
  // that match the encoder still in place.
  AacConfiguration previous = m_config;
  m_config = config;
  if (!Configure()) {
    m_config = previous;
    return false;
  }
  return true;
}

// Builds everything in locals and moves it into m_codec after the last step that can fail, so a
// failure leaves the working encoder as it was.
bool AacEncoder::Configure() {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return false;
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
  if (!context) return false;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = int(m_sampleRate);
  av_channel_layout_default(&context->ch_layout, int(m_channels));
  // The configured rate is per channel: 64000 in stereo asks for 128000 in total.
  context->bit_rate = int64_t(m_config.bitRate) * m_channels;
  context->profile = FF_PROFILE_AAC_LOW;
  context->time_base = AVRational{1, int(m_sampleRate)};
  // Puts the decoder configuration into extradata, where GetDecoderSpecificInfo finds it, instead
  // of into the stream.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  // FAAC's mid/side switch; the native encoder's own coder stays as it is.
  av_dict_set(&options, "aac_ms", m_config.allowMidside ? "auto" : "0", 0);
  int rc = avcodec_open2(context.get(), codec, &options);
  // avcodec_open2 leaves options it did not use in the dictionary, so it is freed before the
  // result is examined.
  av_dict_free(&options);
  // Open has already announced 1024 samples per channel and Encode fills exactly that many, so
  // another frame size cannot be used.
  if (rc < 0 || context->frame_size != int(kFrameSamples)) return false;

  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!frame || !packet) return false;
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = int(m_sampleRate);
  frame->nb_samples = int(kFrameSamples);
  if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) return false;
  // The buffer size is derived from the format, sample count and channel layout, which therefore
  // must be set first.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
  m_codec->context = std::move(context);
  m_codec->frame = std::move(frame);
  m_codec->packet = std::move(packet);
  m_codec->configured = true;
  return true;
}

// The bytes belong to the codec context: do not free them, and copy them if they are needed after
// Close or another successful SetConfiguration.
bool AacEncoder::GetDecoderSpecificInfo(const uint8_t** data, uint32_t* size) const {
  if (!m_codec || !m_codec->configured || !data || !size) return false;
  *data = m_codec->context->extradata;
  *size = uint32_t(m_codec->context->extradata_size);
  return true;
}

// sampleCount covers all channels: 1000 in stereo is 500 each, and the other 524 are filled with
// silence. Samples beyond one frame are ignored. Returns -1 on failure and 0 while the encoder has
// no packet ready.
int32_t AacEncoder::Encode(const void* samples, uint32_t sampleCount, uint8_t* out, uint32_t outSize) {
  if (!m_codec || !m_codec->configured || !samples) return -1;
  AVCodecContext* context = m_codec->context.get();
  AVFrame* frame = m_codec->frame.get();
  // The encoder may still hold a reference to the buffer sent last time; this gives the frame its
  // own copy before it is overwritten.
  if (av_frame_make_writable(frame) < 0) return -1;
  const uint32_t channels = m_channels;
  uint32_t perChannel = sampleCount / channels;
  if (perChannel > kFrameSamples) perChannel = kFrameSamples;
  // Interleaved PCM to planar float in -1..1, so that levels are kept.
  for (uint32_t c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    for (uint32_t i = 0; i < perChannel; ++i) {
      // In stereo, sample 3 of channel 1 is element 7.
      const uint32_t at = i * channels + c;
      float v;
      switch (m_config.inputFormat) {
        // Divided in double because a float cannot hold every 32-bit value exactly. In the 16-bit
        // case 16384 becomes 0.5; float input is passed on without clamping.
        case kInput32Bit: v = float(double(static_cast<const int32_t*>(samples)[at]) / 2147483648.0); break;
        case kInputFloat: v = static_cast<const float*>(samples)[at]; break;
        default: v = float(static_cast<const int16_t*>(samples)[at]) / 32768.0f; break;
      }
      plane[i] = v;
    }
    // The buffer is reused, so without this a short block would end with samples of an earlier
    // frame.
    for (uint32_t i = perChannel; i < kFrameSamples; ++i) plane[i] = 0;
  }
  frame->nb_samples = int(kFrameSamples);
  if (avcodec_send_frame(context, frame) < 0) return -1;
  return Receive(out, outSize);
}

int32_t AacEncoder::Flush(uint8_t* out, uint32_t outSize) {
  if (!m_codec || !m_codec->configured) return -1;
  // The null frame starts draining and must be sent once; later calls just fetch further packets.
  // Encode fails from here on, since libavcodec takes no frames after it.
  if (!m_codec->flushing) {
    m_codec->flushing = true;
    if (avcodec_send_frame(m_codec->context.get(), nullptr) < 0) return -1;
  }
  const int32_t bytes = Receive(out, outSize);
  return bytes == kNone ? 0 : bytes;
}

int32_t AacEncoder::Receive(uint8_t* out, uint32_t outSize) {
  AVPacket* packet = m_codec->packet.get();
  int rc = avcodec_receive_packet(m_codec->context.get(), packet);
  // EAGAIN means that more input is needed and gives 0; the end of the stream gives kNone, which
  // Flush turns into 0.
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return rc == AVERROR_EOF ? kNone : 0;
  if (rc < 0) return -1;
  int32_t bytes = 0;
  if (packet->size > 0 && uint32_t(packet->size) <= outSize) {
    std::memcpy(out, packet->data, size_t(packet->size));
    bytes = packet->size;
  }
  // The one packet object is used again for the next call, so its data is released once copied.
  av_packet_unref(packet);
  return bytes;
}

void AacEncoder::Close() {
  // Skipped once Flush has started draining, as the null frame has then been sent. Calling Close
  // twice, or without Open, does no more than clear the fields.
  if (m_codec && m_codec->configured && !m_codec->flushing) {
    // What the encoder still holds is dropped, as FAAC's close does.
    AVCodecContext* context = m_codec->context.get();
    if (avcodec_send_frame(context, nullptr) >= 0) {
      while (avcodec_receive_packet(context, m_codec->packet.get()) >= 0) av_packet_unref(m_codec->packet.get());
    }
  }
  m_codec.reset();
  m_sampleRate = m_channels = 0;
}
