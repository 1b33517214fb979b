// Real encoded streams for the writer tests: a few small H.264 access units
// from x264 (with their pts and dts, B-frames when asked) and AAC-LC frames
// from the encoder's AAC adapter, so that ffmpeg can decode what the writers
// make of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "encoder/aac_encoder.h"
#include "encoder/ferrox.h"
#include "encoder/packets.h"
#include "encoder/test_util.h"

struct AccessUnit {
  std::vector<uint8_t> bytes;
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = false;
};

struct H264Stream {
  std::vector<uint8_t> sps, pps, sei;  // Annex-B, start codes included
  std::vector<AccessUnit> frames;      // decode order

  VideoCodecConfig Headers() const { return CodecConfig(sps, pps, sei); }
};

// frames pictures of width x height at 25 fps, Annex-B, headers apart; a
// key picture at most 25 pictures apart, or exactly every keyint pictures.
inline H264Stream EncodeH264(int frames, int bFrames = 0, int width = 64, int height = 48, int keyint = 0) {
  H264Stream out;
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", nullptr);
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = 25;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 25;
  p.i_threads = 1;
  p.i_keyint_max = keyint > 0 ? keyint : 25;
  if (keyint > 0) {
    p.i_keyint_min = keyint;
    p.i_scenecut_threshold = 0;
  }
  p.i_bframe = bFrames;
  p.b_annexb = 1;
  p.b_repeat_headers = 0;
  p.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&p, "high");
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) return out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_encoder_headers(encoder, &nals, &count);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> unit(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) out.sps = unit;
    if (nals[i].i_type == NAL_PPS) out.pps = unit;
    if (nals[i].i_type == NAL_SEI) out.sei = unit;
  }
  x264_picture_t in, pic;
  x264_picture_alloc(&in, X264_CSP_I420, width, height);
  auto take = [&](int size) {
    if (size <= 0) return;
    AccessUnit unit;
    unit.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    unit.pts = pic.i_pts;
    unit.dts = pic.i_dts;
    unit.key = pic.b_keyframe != 0;
    out.frames.push_back(std::move(unit));
  };
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        in.img.plane[0][y * in.img.i_stride[0] + x] = uint8_t(16 + (x + y + 5 * f) % 200);
    std::memset(in.img.plane[1], 128, size_t(in.img.i_stride[1]) * height / 2);
    std::memset(in.img.plane[2], 128, size_t(in.img.i_stride[2]) * height / 2);
    in.i_pts = f;
    take(x264_encoder_encode(encoder, &nals, &count, &in, &pic));
  }
  while (x264_encoder_delayed_frames(encoder) > 0)
    take(x264_encoder_encode(encoder, &nals, &count, nullptr, &pic));
  x264_picture_clean(&in);
  x264_encoder_close(encoder);
  return out;
}

struct AacStream {
  AudioStreamParams params{};
  std::vector<std::vector<uint8_t>> frames;
};

// About seconds of a 440 Hz tone as raw AAC-LC frames, with the stream record
// the encoder object would hand the outputs.
inline AacStream EncodeAac(uint32_t sampleRate, uint16_t channels, double seconds) {
  AacStream out;
  AacEncoder aac;
  uint32_t inputSamples = 0, maxBytes = 0;
  if (!aac.Open(sampleRate, channels, &inputSamples, &maxBytes)) return out;
  AacConfiguration config = aac.GetConfiguration();
  config.inputFormat = AacEncoder::kInput16Bit;
  config.bitRate = 64000;
  if (!aac.SetConfiguration(config)) return out;
  const uint8_t* asc = nullptr;
  uint32_t ascSize = 0;
  aac.GetDecoderSpecificInfo(&asc, &ascSize);
  AudioStreamParams& a = out.params;
  a.enabled = 1;
  a.channels = channels;
  a.bitsPerSample = 16;
  a.sampleRate = sampleRate;
  a.kbps = 128;
  a.frameSamples = int32_t(inputSamples);
  // As the encoder object does: the encoder's own two bytes, else LC from the table.
  if (ascSize == 2) {
    std::memcpy(a.audioSpecificConfig, asc, 2);
  } else {
    const uint32_t config = uint32_t(AacEncoder::kObjectLc) << 11 |
                            uint32_t(AacEncoder::SampleRateIndex(sampleRate)) << 7 | uint32_t(channels) << 3;
    a.audioSpecificConfig[0] = uint8_t(config >> 8);
    a.audioSpecificConfig[1] = uint8_t(config);
  }
  std::vector<uint8_t> buffer(maxBytes);
  const int perChannel = int(inputSamples / channels);
  const int calls = int(seconds * sampleRate / perChannel);
  for (int i = 0; i < calls; ++i) {
    auto pcm = MakeSine(0, channels, int(sampleRate), perChannel, int64_t(i) * perChannel, 0.5);
    int32_t bytes = aac.Encode(pcm.data(), inputSamples, buffer.data(), maxBytes);
    if (bytes > 0) out.frames.emplace_back(buffer.begin(), buffer.begin() + bytes);
  }
  return out;
}

inline VideoStreamParams VideoRecord(int width = 64, int height = 48, float fps = 25.0f, bool annexB = true) {
  VideoStreamParams v{};
  v.enabled = 1;
  v.annexB = annexB;
  v.encWidth = width;
  v.encHeight = height;
  v.fps = fps;
  v.bitrate = 300;
  return v;
}
