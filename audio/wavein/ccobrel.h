// CCobrel: the waveIn back end (libCobrel.so) for systems before version 6.
// A device is a mixer line: every mixer's lines are listed and classed as
// Output (a recording line carrying what the machine plays), Input or
// neither; a kind records through the waveIn device behind its chosen line,
// and the card's recording selector (MUX or MIXER) and mutes are steered so
// that the chosen lines are what gets recorded. Output and Input on one
// mixer share one stream. Mixers are polled every 2000 ms by a thread timer
// of the thread that called InitRecDev.
#pragma once

#include <atomic>

#include "audio/ivarnel.h"
#include "base/glock.h"
#include "base/gringarray.h"
#include "base/gstring.h"
#include "platform/winmm/winmm.h"

class CCobrel;

struct MixerLineRecord {
  int32_t lineClass = 0;  // 0 neither, 1 Output, 2 Input
  GString displayName;    // line name + "(" + mixer name + ")"
  GString id;             // mixer->destination or mixer->destination->source
  GString mixerName;
  GString lineName;
  int32_t volume = -1;  // largest channel of the first volume control
  uint32_t mixerId = 0;
  mm::MIXERLINEW info{};
  GRingArray<MixerLineRecord> sources;  // destinations only
  GRingArray<mm::MIXERCONTROLW> controls;
};

struct MixerDeviceRecord {
  int32_t mixerId = -1;  // -1: not met by the running enumeration
  int32_t waveInId = -1;
  mm::MIXERCAPSW caps{};
  GRingArray<MixerLineRecord> lines;  // the destinations
};

// One kind's recording: the chosen line, its waveIn stream and ten buffers.
class WaveInCapture {
 public:
  static constexpr int kBufferCount = 10;

  explicit WaveInCapture(int32_t kind) : m_kind(kind) {}
  ~WaveInCapture();
  WaveInCapture(const WaveInCapture&) = delete;
  WaveInCapture& operator=(const WaveInCapture&) = delete;

  void Setup(CCobrel* owner, IVarnel::RawDataCallback callback, void* user);
  // Stores the id and its parts; stops when the mixer changes or the id is empty.
  void SetDevice(const GString& id);
  int Start();
  void Stop();

  int32_t Kind() const { return m_kind; }
  const GString& Id() const { return m_id; }
  bool HasId() const { return !m_id.IsEmpty(); }
  const GString& MixerPart() const { return m_mixerName; }
  const GString& DestinationPart() const { return m_destinationName; }
  const GString& SourcePart() const { return m_sourceName; }
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool on) { m_enabled = on; }
  bool IsOpen() const { return m_handle != nullptr; }
  GRingArray<MixerLineRecord>& Lines() { return m_lines; }

 private:
  static void WaveInProc(mm::HWAVEIN handle, UINT message, mm::DWORD_PTR instance, mm::DWORD_PTR param1,
                         mm::DWORD_PTR param2);
  void FreeBuffers();

  const int32_t m_kind;  // the kind it serves: its stream's events carry it
  GString m_id;
  GString m_mixerName;
  GString m_destinationName;
  GString m_sourceName;
  CCobrel* m_owner = nullptr;
  IVarnel::RawDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  bool m_enabled = false;
  mm::HWAVEIN m_handle = nullptr;
  mm::WAVEHDR m_headers[kBufferCount]{};
  WAVEFORMATEX m_format{};
  std::atomic<bool> m_running{false};
  GRingArray<MixerLineRecord> m_lines;  // the selectable lines of its kind
};

class CCobrel final : public IVarnel {
 public:
  CCobrel();
  ~CCobrel();
  CCobrel(const CCobrel&) = delete;
  CCobrel& operator=(const CCobrel&) = delete;

  int InitRecDev(MixedDataCallback cb, void* user) override;
  int InitRecDev(RawDataCallback cb, void* user) override;
  void UnInitRecDev() override;
  unsigned int DeviceCount(ECapDevType kind) override;
  const SCapDevice DeviceInfo(ECapDevType kind, unsigned int index) override;
  int SelectDevice(ECapDevType kind, const char16_t* id) override;
  const char16_t* CurrentSelected(ECapDevType kind) override;
  int TypeIsEnabled(ECapDevType kind) override;
  int EnableType(ECapDevType kind, int enable) override;
  int DeviceVolume(const char16_t* id) override;
  int SetDeviceVolume(const char16_t* id, int volume) override;
  int StartCapture() override;
  void EndCapture() override;
  int StartCapture2(WAVEFORMATEX* format, const char16_t* fileName) override;

  // The waveIn id behind the capture's chosen line: WAVE_MAPPER when the
  // line is not listed, -1 when its mixer has no waveIn device.
  int64_t WaveInIdFor(WaveInCapture& capture);

  // The format a device records in, from its capability flags.
  static WAVEFORMATEX FormatFromFlags(DWORD formats);

 private:
  static void TimerProc(HWND window, UINT message, uintptr_t timerId, DWORD tick);
  void OnTimer(uintptr_t timerId);

  // All under the lock.
  void Enumerate(bool* changed);
  void ReadLine(uint32_t mixerId, MixerLineRecord& line);
  void RebuildLineLists();
  MixerDeviceRecord* MixerById(int32_t mixerId);
  MixerDeviceRecord* MixerByName(const GString& name);
  int SourceSelection();
  int SelectSources(const GString& mixerName, const GString& primary, const GString* secondary);
  void MutePlaybackInputs(const MixerDeviceRecord& mixer, bool mute);

  WaveInCapture& CaptureOf(ECapDevType kind) { return kind == CapOutput ? m_output : m_input; }
  bool SharedStream() const;
  void ApplyStartRule();
  void Restart();

  GRingArray<MixerDeviceRecord> m_mixers;
  RawDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  std::atomic<bool> m_started{false};
  WaveInCapture m_output{CapOutput};
  WaveInCapture m_input{CapInput};
  GLock m_lock;
  uintptr_t m_timerId = 0;
  WAVEFORMATEX m_format{};  // reported for every device
};
