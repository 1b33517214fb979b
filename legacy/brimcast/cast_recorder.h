// Brimcast's recorder: one source at a time (desktop, game, or the camera
// as the picture), a start sequence that ends once capture runs, a start
// delay, and its own status numbering. Start sequences and clean-ups run one
// at a time on the recorder's job thread, so no engine or host thread waits
// for another.
#pragma once

#include <string>

#include "legacy/brimcast/brimcast.h"
#include "sdk/recorder/capture_api.h"
#include "sdk/recorder/edition_recorder.h"

struct CastRecorderDeps : EditionDeps {
  std::string libraryFolder;  // where libTrapsel.so sits
};

class CCastRecorder final : public CEditionRecorder {
 public:
  explicit CCastRecorder(const CastRecorderDeps& deps);
  ~CCastRecorder() override;

  const RecLiveStatus* GetStatus() { return &m_status; }
  int Start(int outputMask, int delaySeconds);
  int Stop() override;
  CRecAudio* GetRecAudio() { return m_audio; }
  int SelectDesktop(HWND window, int unused, RECT* area, int option);
  void GetThumbnailData(int width, int height, int flag, PlexaJpegCb cb, void* user);

 private:
  void AskStop(unsigned value) override { StopRequest(value); }
  void EncoderStopAsked(int event, unsigned value) override;
  void FramePushed(const PlexaFrameInfo& info, int height, const void* pixels, bool accepted) override;
  void CameraFramePushed(int stride, const void* pixels) override;

  // From 1 or 2 to 3 in one step; the one request that makes it reports
  // and queues the clean-up.
  bool StopRequest(unsigned value);
  void StartSequence();
  void CleanUp();
  // Ends a start that failed at a step: status 0 with its value.
  void EndStart(unsigned value);

  RecLiveStatus m_status{};
  void* m_trapsel = nullptr;
  void* m_getScreenCaptureParams = nullptr;  // looked up, never called
  bool (*m_getRecordingArea)(HWND*, RECT*) = nullptr;

  int m_option = 0;
  uint32_t m_outputMask = 0;
  uint32_t m_startTickBase = 0;
  uint32_t m_startDelayMs = 0;

  ThumbnailRequest m_thumbnail;  // under m_frameLock
};
