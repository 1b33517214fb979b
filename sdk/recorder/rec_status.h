// Status codes that reach the host, the status record it can read at any
// time, and the host callback types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/ferrox.h"

enum ERecStatus : int32_t {
  eLiveIdle = 0,
  eLivePrepare = 1,
  eLiveLiveing = 2,
  eLiveStopping = 3,
  eLiveAudioDevChanged = 21,
  eLiveGameEvent = 24,
  eLiveStatistics = 25,
  eLiveFrameDropped = 26,
  eLiveRtmpLost = 27,
  eLiveRtmpReconnecting = 28,
  eLiveRtmpReconnected = 29,
  eLiveRtmpReconnectFailed = 30,
  eLiveRtmpNotify = 31,
  eLiveRtmpStats = 32,
};

enum ERecSource : int32_t {
  eSourceDesktop = 0,
  eSourceGame = 1,
  eSourceCamera = 2,
  eSourceOverlayCamera = 3,
  eSourceImage = 4,
  eSourceAll = 5,  // automatic choice for switching, all for closing
};

enum EDefaultDir : int32_t { eDirAppData = 0, eDirVideos = 1, eDirMusic = 2, eDirPictures = 3 };

struct RtmpOutputState {
  RtmpSendStats sendStats;
  uint8_t notify[24];          // the second RTMP record, as the encoder hands it
  int32_t reconnectError;      // of the last failed reconnect
  int32_t nextAttemptMs;
  int32_t attempt;             // set before status 28, 0 after status 29
  int32_t lostError;
};
static_assert(sizeof(RtmpOutputState) == 64);

struct RecLiveStatus {
  int32_t status;  // 0 idle, 1 preparing, 2 live, 3 stopping
  int32_t reserved;
  RtmpOutputState rtmp[4];  // outputs 3, 4, 5, 6
  EncoderStats stats;
};
static_assert(sizeof(RecLiveStatus) == 312);
static_assert(offsetof(RecLiveStatus, rtmp) == 8 && offsetof(RecLiveStatus, stats) == 264);

using RecLiveStatusCb = void (*)(int status, unsigned value, void* user);
using RLGrapPreviewCb = void (*)(int source, int width, int height, const void* pixels, int stride,
                                 void* user);
