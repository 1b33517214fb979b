// CFlvReader: plays an RTMP stream or a local FLV/MP4 file through the Flash
// kit's windowless player and the movie RtmpPlayer.swf, driven by named
// external-interface calls, and reads the player's changed pictures back as
// 32-bit BGRA.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <vector>

#include "platform/flash/flash.h"
#include "platform/os/wintypes.h"

enum E_PlayerStatus {
  ePlayerIdle = 0,
  ePlayerConnecting = 1,
  ePlayerConnectFailed = 2,
  ePlayerOpening = 3,
  ePlayerOpenFailed = 4,
  ePlayerOpened = 5,
  ePlayerPlayStarted = 6,
  ePlayerPlayFailed = 7,
  ePlayerBuffering = 8,
  ePlayerBuffered = 9,
  ePlayerSeeking = 10,
  ePlayerPlaying = 11,
  ePlayerPaused = 12,
  ePlayerEnded = 13,
  ePlayerStopping = 14,
  ePlayerStopped = 15,
  ePlayerClosing = 16,
  ePlayerClosed = 17,
  ePlayerDisconnected = 18,
  ePlayerDecodeFailed = 19,
};

using ReaderStatusCallback = void (*)(int status, intptr_t value, intptr_t user);

class CBaseReader {
 public:
  virtual ~CBaseReader() = default;
  virtual void OnStatus(int status) = 0;
  virtual bool Init(ReaderStatusCallback callback, intptr_t value, intptr_t user, const char16_t* moviePath) = 0;
  virtual void Uninit() = 0;
  virtual int Open(const char16_t* pathOrUrl, int option) = 0;
  virtual int Close() = 0;
  virtual int SetPlayRange(int64_t start, int64_t end, int flag) = 0;
  virtual int Start(int64_t position) = 0;
  virtual int Stop() = 0;
  virtual int Pause() = 0;
  virtual int Resume() = 0;
  virtual int SetVolume(int volume) = 0;
  virtual int SetMute(bool mute) = 0;
  virtual int GetVolume() = 0;
  virtual int IsMuted() = 0;
  virtual int64_t GetDuration() = 0;
  virtual int64_t GetPosition() = 0;
  virtual int GetStatus() = 0;
  virtual int IsSeekable() = 0;
  virtual int GetReserved() = 0;
  virtual const BITMAPINFOHEADER* GetBitmapInfo() = 0;
  virtual const void* ReadFrame(bool redraw, int ignored) = 0;
  virtual void SetVideoSize(int width, int height) = 0;
};

class CFlvReader : public CBaseReader {
 public:
  CFlvReader();
  ~CFlvReader() override;
  CFlvReader(const CFlvReader&) = delete;
  CFlvReader& operator=(const CFlvReader&) = delete;

  void OnStatus(int status) override;
  bool Init(ReaderStatusCallback callback, intptr_t value, intptr_t user, const char16_t* moviePath) override;
  void Uninit() override;
  int Open(const char16_t* pathOrUrl, int option) override;
  int Close() override;
  int SetPlayRange(int64_t start, int64_t end, int flag) override;
  int Start(int64_t position) override;
  int Stop() override;
  int Pause() override;
  int Resume() override;
  int SetVolume(int volume) override;
  int SetMute(bool mute) override;
  int GetVolume() override { return m_volume; }
  int IsMuted() override { return m_mute; }
  int64_t GetDuration() override { return m_duration; }
  int64_t GetPosition() override { return m_position; }
  int GetStatus() override { return m_status; }
  int IsSeekable() override { return m_seekable; }
  int GetReserved() override { return 0; }
  const BITMAPINFOHEADER* GetBitmapInfo() override { return &m_header; }
  const void* ReadFrame(bool redraw, int ignored) override;
  void SetVideoSize(int width, int height) override;

  std::pair<int, int> GetVideoSize() const { return {m_naturalWidth, m_naturalHeight}; }

  // Where "OnMessageBox" lines go (the debugger output: standard error).
  static void SetDebugOutput(std::function<void(const std::string&)> sink);
  // Writes one line to that output.
  static void DebugOutput(const std::string& line);

  class CFlashCallBack {
   public:
    explicit CFlashCallBack(CFlvReader* reader) : m_reader(reader) {}
    void OnVideoSize(int width, int height);
    void OnStatusChanged(int status);
    void OnMessageBox(const std::u16string& title, const std::u16string& text);
    // Hands one XML invoke from the movie to the method of its name.
    void Dispatch(const std::u16string& invokeXml);

   private:
    CFlvReader* m_reader;
  };

 protected:
  // Sends one call; answer converted to int. The bridge must exist.
  int CallMovie(const std::u16string& name, const std::vector<flash::Value>& args = {});

  std::u16string m_path;
  bool m_hasPath = false;
  int64_t m_duration = 0;
  int64_t m_position = 0;
  int64_t m_rangeStart = 0, m_rangeEnd = 0;
  int m_seekable = 1;
  int m_reserved = 0;
  int m_status = 0;
  int m_rangeFlag = 0;
  int m_volume = 0;
  int m_mute = 0;
  ReaderStatusCallback m_callback = nullptr;
  intptr_t m_value = 0, m_user = 0;
  BITMAPINFOHEADER m_header{};
  std::unique_ptr<flash::Host> m_host;
  flash::Player* m_player = nullptr;
  bool m_bridge = false;
  int m_naturalWidth = 0, m_naturalHeight = 0;
  CFlashCallBack m_callbackHandler;
};

// True when a reader can be initialised with RtmpPlayer.swf from the
// program's folder; the reader is destroyed again.
bool FlashPlayerAvailable();
