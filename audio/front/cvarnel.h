// CVarnel: the IVarnel of libVarnel.so, the only audio object its users see.
// Picks and loads one back end, relays its per-device streams into the mixer,
// hands the mixed stream to the user, keeps the "Output" and "Input" stream
// gains and writes the optional WAV copy. Exported member by member.
#pragma once

#include <atomic>

#include "audio/ivarnel.h"
#include "base/gringarray.h"

class CAudioResample;
class WavFileWriter;

class CVarnel : public IVarnel {
 public:
  VARNEL_EXPORT CVarnel();
  // A copy shares the back end without owning its module and is not capturing.
  VARNEL_EXPORT CVarnel(const CVarnel& other);
  VARNEL_EXPORT ~CVarnel();
  VARNEL_EXPORT CVarnel& operator=(const CVarnel& other);

  VARNEL_EXPORT int InitRecDev(MixedDataCallback cb, void* user) override;
  VARNEL_EXPORT int InitRecDev(RawDataCallback cb, void* user) override;
  VARNEL_EXPORT void UnInitRecDev() override;
  VARNEL_EXPORT unsigned int DeviceCount(ECapDevType kind) override;
  VARNEL_EXPORT const SCapDevice DeviceInfo(ECapDevType kind, unsigned int index) override;
  VARNEL_EXPORT int SelectDevice(ECapDevType kind, const char16_t* id) override;
  VARNEL_EXPORT const char16_t* CurrentSelected(ECapDevType kind) override;
  VARNEL_EXPORT int TypeIsEnabled(ECapDevType kind) override;
  VARNEL_EXPORT int EnableType(ECapDevType kind, int enable) override;
  VARNEL_EXPORT int DeviceVolume(const char16_t* id) override;
  VARNEL_EXPORT int SetDeviceVolume(const char16_t* id, int volume) override;
  VARNEL_EXPORT int StartCapture() override;
  VARNEL_EXPORT void EndCapture() override;
  VARNEL_EXPORT int StartCapture2(WAVEFORMATEX* format, const char16_t* fileName) override;

  // The file name of the back end for an OS version setting ("6.1", "5.1";
  // null or unreadable = the Core Audio branch).
  static const char* BackEndFileName(const char* osVersion);

 private:
  VARNEL_EXPORT static void RecAudioDataCb(ECapDevType type, ERecCallBackType event,
                                           unsigned long byteCount, const void* data, void* user);
  VARNEL_EXPORT static void RecAudioDataResampleCB(ECapDevType type, ERecCallBackType event,
                                                   unsigned long a, unsigned long b,
                                                   unsigned long c, const void* data, void* user);
  VARNEL_EXPORT void OnRecAudioDataSource(ECapDevType type, ERecCallBackType event,
                                          unsigned long byteCount, const void* data);
  VARNEL_EXPORT void OnRecAudioDataResample(ECapDevType type, ERecCallBackType event,
                                            unsigned long a, unsigned long b, unsigned long c,
                                            const void* data);

  void UnloadBackEnd();
  // Closes the streams and lets the mixer go, after the back end stopped.
  void FinishCapture();
  // Deletes mixers that ended on their own thread, when not called on it.
  void ReapRetiredMixers();

  void* m_module = nullptr;
  MixedDataCallback m_callback = nullptr;
  void* m_user = nullptr;
  CAudioResample* m_mixer = nullptr;
  void* m_outputStream = nullptr;
  void* m_inputStream = nullptr;
  // The formats the streams were opened in: a capture that starts again in
  // the same format goes on in the same stream.
  WAVEFORMATEXTENSIBLE m_outputStreamFormat{};
  WAVEFORMATEXTENSIBLE m_inputStreamFormat{};
  std::atomic<int> m_outputGain{65535};
  std::atomic<int> m_inputGain{65535};
  char16_t* m_wavFileName = nullptr;
  IVarnel* m_backEnd = nullptr;

  bool m_initialised = false;  // the back end's InitRecDev holds since the last UnInitRecDev
  bool m_ownsModule = true;
  // EndCapture / UnInitRecDev asked for on the mixing thread, done at its end event.
  std::atomic<bool> m_endPending{false};
  bool m_uninitPending = false;
  WavFileWriter* m_writer = nullptr;
  GRingArray<CAudioResample*> m_retired;
};
