// Brimlite's recorder: record-only, one source (desktop or game), the camera
// only as an overlay, start and stop on the caller's thread; stops that
// engine threads ask for run on the recorder's job thread.
#pragma once

#include <atomic>

#include "base/rate_meter.h"
#include "legacy/brimlite/brimlite.h"
#include "sdk/recorder/edition_recorder.h"

// The edition's audio settings: the shared ones, with one audio bitrate and
// an alone-save flag beside the path.
class CLiteRecAudio {
 public:
  explicit CLiteRecAudio(CRecAudio* shared) : m_shared(shared) {}
  CRecAudio* Shared() { return m_shared; }
  int SetBitrate(int kbps);
  int GetBitrate();
  int SetAloneSave(int flag, const char16_t* path);
  const char16_t* GetAloneSave(int* flag);

 private:
  CRecAudio* m_shared;
  std::atomic<int> m_flag{0};
};

class CLiteRecorder final : public CEditionRecorder {
 public:
  CLiteRecorder(const EditionDeps& deps, CLiteRecAudio* audio);
  ~CLiteRecorder() override;

  const BrimliteStatus* GetStatus();
  int Start(uint32_t outputMask);
  int Stop() override;
  CLiteRecAudio* GetRecAudio() { return m_liteAudio; }
  int SelectDesktop(HWND window, int unused, const RECT* area);

 private:
  void AskStop(unsigned value) override;
  void EncoderStopAsked(int event, unsigned value) override;
  void FramePushed(const PlexaFrameInfo& info, int height, const void* pixels, bool accepted) override;

  // The end of a run, one at a time: a stop (status 4, capture and encoder
  // end) or the encoder ending by itself (status 0, capture ends); reported
  // as (status, value).
  void EndRun(int32_t status, unsigned value);
  // The run's elapsed time as it ends, kept from then on.
  void StopClock();
  void PostStop(unsigned value);

  CLiteRecAudio* m_liteAudio;
  BrimliteStatus m_record{};
  RateMeter m_meter;  // the frame counter
  // The elapsed time counts while a run lasts (under m_frameLock).
  bool m_clockRunning = false;
};
