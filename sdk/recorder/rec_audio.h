// Audio settings: which devices the audio front uses, which kinds it
// captures, their volumes, the PCM format of the mixed stream and the two
// audio values handed to the encoder. Holds no audio itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/ivarnel.h"
#include "base/gstring.h"
#include "platform/os/wintypes.h"

class IRecAudio {
 public:
  class IAudioDev {
   public:
    virtual int DevCount() = 0;
    virtual const char16_t* DevName(int index) = 0;
    virtual const char16_t* DevId(int index) = 0;
    virtual const char16_t* Current() = 0;
    virtual int SetCurrent(const char16_t* id) = 0;
    virtual int IsEnabled() = 0;
    virtual int Enable() = 0;
    virtual int Disable() = 0;
    virtual float Volume() = 0;
    virtual int SetVolume(float volume) = 0;

   protected:
    ~IAudioDev() = default;
  };

  virtual IAudioDev* OutputDevice() = 0;
  virtual IAudioDev* InputDevice() = 0;
  virtual int SetCaptureFormat(const WAVEFORMATEX* format) = 0;
  virtual int SetCaptureFormatByCaps(unsigned flags) = 0;
  virtual const WAVEFORMATEX* GetCaptureFormat() = 0;
  virtual int SetEncodeParam(int codec, int bitrate) = 0;
  virtual int GetEncodeParam(int* codec) = 0;
  virtual int SetAloneSave(const char16_t* path) = 0;
  virtual const char16_t* GetAloneSave() = 0;

 protected:
  ~IRecAudio() = default;
};

class CRecAudio final : public IRecAudio {
 public:
  class CAudioDev final : public IAudioDev {
   public:
    CAudioDev(IVarnel::ECapDevType kind, IVarnel* front) : m_kind(kind), m_front(front) {}
    int DevCount() override;
    const char16_t* DevName(int index) override;
    const char16_t* DevId(int index) override;
    const char16_t* Current() override;
    int SetCurrent(const char16_t* id) override;
    int IsEnabled() override;
    int Enable() override;
    int Disable() override;
    float Volume() override;
    int SetVolume(float volume) override;

   private:
    const char16_t* StreamName() const { return m_kind == IVarnel::CapOutput ? u"Output" : u"Input"; }
    IVarnel::ECapDevType m_kind;
    IVarnel* m_front;
  };

  explicit CRecAudio(IVarnel* front);
  CRecAudio(const CRecAudio&) = delete;
  CRecAudio& operator=(const CRecAudio&) = delete;

  IAudioDev* OutputDevice() override { return &m_output; }
  IAudioDev* InputDevice() override { return &m_input; }
  int SetCaptureFormat(const WAVEFORMATEX* format) override;
  int SetCaptureFormatByCaps(unsigned flags) override;
  const WAVEFORMATEX* GetCaptureFormat() override;
  int SetEncodeParam(int codec, int bitrate) override;
  int GetEncodeParam(int* codec) override;
  int SetAloneSave(const char16_t* path) override;
  const char16_t* GetAloneSave() override;

  // A copy of the capture format for the record thread, taken under the
  // format's lock so a host setting it meanwhile frees nothing in use.
  // Empty when there is none.
  std::vector<uint8_t> CaptureFormatCopy();

 private:
  IVarnel* m_front;
  CAudioDev m_output;
  CAudioDev m_input;
  GString m_aloneSave;
  int32_t m_codec = 1;
  std::mutex m_formatLock;
  std::vector<uint8_t> m_format;  // 18 + cbSize bytes, empty = none
  int32_t m_bitrate = 800;
};

// The capture format that AudParam_SetEncAudioParam builds: 0 (and nothing
// stored) for channels or rate outside what a WAVEFORMATEX holds; otherwise
// the encoder values are kept and SetCaptureFormat's result returned.
int SetEncAudioParam(IRecAudio* audio, int channels, int sampleRate, int sampleFormat, int codec,
                     int bitrate);
