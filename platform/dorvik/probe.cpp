/*
 * Opens one local media file with libavformat, lets it examine the streams, and copies a summary
 * of the best picture and sound stream into the caller's result. The result is reset first, so a
 * failed probe leaves defaults in it. Sound is read before a missing picture bit rate is
 * estimated, because that estimate subtracts the sound's share.
 */
#include "platform/dorvik/probe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace dorvik {

bool ProbeFile(const std::string& path, ProbeResult& out) {
  out = ProbeResult{};
  if (path.empty()) return false;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* context = nullptr;
  // The explicit prefix keeps a name with a colon, such as "a:b.mp4", from being parsed as a
  // protocol.
  std::string url = "file:" + path;
  int rc = avformat_open_input(&context, url.c_str(), nullptr, &options);
  // Opening leaves unused entries in the dictionary, so it is freed on success and failure alike.
  av_dict_free(&options);
  // A failed open has already freed the context, so there is nothing to close here.
  if (rc < 0) return false;
  if (avformat_find_stream_info(context, nullptr) < 0) {
    avformat_close_input(&context);
    return false;
  }
  if (context->duration > 0) out.durationUs = context->duration;
  out.durationGuessed = context->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  int v = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int a = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Cover art shows up as a video stream; dropping it makes a song with a cover count as sound
  // only.
  if (v >= 0 && (context->streams[v]->disposition & AV_DISPOSITION_ATTACHED_PIC)) v = -1;
  if (v >= 0) {
    AVStream* s = context->streams[v];
    AVCodecParameters* p = s->codecpar;
    out.hasVideo = true;
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
      out.videoDurationUs = av_rescale_q(s->duration, s->time_base, AVRational{1, 1000000});
    out.videoCodec = avcodec_get_name(p->codec_id);
    out.width = p->width;
    out.height = p->height;
    out.videoBitrate = int32_t(p->bit_rate > INT32_MAX ? INT32_MAX : p->bit_rate);
    AVRational fr = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
    if (fr.num > 0 && fr.den > 0) out.frameRate = av_q2d(fr);
    AVRational sar = p->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && p->height > 0)
      out.aspectRatio = double(p->width) * av_q2d(sar) / double(p->height);
  }
  if (a >= 0) {
    AVCodecParameters* p = context->streams[a]->codecpar;
    out.hasAudio = true;
    out.audioCodec = avcodec_get_name(p->codec_id);
    out.channels = p->ch_layout.nb_channels;
    out.sampleRate = p->sample_rate;
    out.audioBitrate = int32_t(p->bit_rate > INT32_MAX ? INT32_MAX : p->bit_rate);
  }
  // With 1,128,000 bit/s in total and 128,000 for sound, the picture gets 1,000,000. An unknown
  // sound rate counts as 0, and a negative rest becomes 0.
  if (out.hasVideo && out.videoBitrate <= 0 && context->bit_rate > 0) {
    int64_t rest = context->bit_rate - (out.audioBitrate > 0 ? out.audioBitrate : 0);
    out.videoBitrate = int32_t(rest > INT32_MAX ? INT32_MAX : (rest > 0 ? rest : 0));
  }
  avformat_close_input(&context);
  return out.hasVideo || out.hasAudio;
}

}  // namespace dorvik
