// IVarnel: the audio-capture interface that the front (libVarnel.so) and its
// back-end plug-ins (libQuarro.so, libCobrel.so) implement. Every file that
// speaks it is built separately, so the slot order below is fixed: 14 virtual
// operations, no virtual destructor (objects are never deleted through it).
#pragma once

#include "platform/os/wintypes.h"

#define VARNEL_EXPORT __attribute__((visibility("default")))

class IVarnel {
 public:
  enum ECapDevType : int32_t {
    CapNone = 0,    // the mixed stream and the device-list event
    CapOutput = 1,  // what the machine plays
    CapInput = 2,   // microphones, line inputs; any other value counts as this
  };

  enum ERecCallBackType : int32_t {
    RecBegin = 0,          // data = the stream's format
    RecEnd = 1,
    RecData = 2,
    RecDeviceChanged = 3,  // type 0, no data
    // From the front only, just before the RecData it belongs to: data = an
    // int64_t, the capture time of the chunk's first frame (see SCapPacket).
    RecCaptureTime = 4,
    // From the front only, after the data: sound of one stream dropped since
    // the last such event; a = ms that came too late for its place in the
    // mix, b = ms too far ahead of it, c = the stream's kind (1 or 2).
    RecDropped = 5,
    // From a back end, in place of RecData when the packet's capture time is
    // known: data = an SCapPacket, byteCount = its size.
    RecPacket = 6,
  };

  // A captured packet with its capture time: whole frames in the begin
  // event's format, and when the first of them entered the microphone or
  // left the speaker, in microseconds of the monotonic clock
  // (CLOCK_MONOTONIC, os::MonotonicUs), 0 when unknown. The time is the
  // device's best estimate of that packet alone; where a packet belongs in
  // the mix is the mixer's to decide.
  struct SCapPacket {
    const void* bytes;
    uint32_t byteCount;
    int64_t captureUs;
  };

  // Returned by value. The string pointers are never null for a real device
  // (a missing text is ""); all pointers belong to the back end and stay valid
  // until its next device-list change or UnInitRecDev. All zero for kind 0 or
  // an index out of range.
  struct SCapDevice {
    ECapDevType type;
    const char16_t* name;
    const char16_t* id;
    const char16_t* adapterName;
    const char16_t* description;
    int volume;  // 0..65535, -1 when unknown
    WAVEFORMATEX* format;
  };

  // Back end to front. data is valid only during the call.
  typedef void (*RawDataCallback)(ECapDevType type, ERecCallBackType event, unsigned long byteCount,
                                  const void* data, void* user);
  // Front to its user; type is always 0. data is valid only during the call.
  //   begin: a = 0, b = 0, c = cbSize + 18, data = output format
  //   data:  a = timestamp ms since mixing started, b = frames, c = bytes
  //   capture time: a = 0, b = 0, c = 8, data = the int64_t
  //   dropped: a = ms late, b = ms ahead, c = kind, data = null
  //   end:   a = elapsed ms
  typedef void (*MixedDataCallback)(ECapDevType type, ERecCallBackType event, unsigned long a,
                                    unsigned long b, unsigned long c, const void* data, void* user);

  virtual int InitRecDev(MixedDataCallback cb, void* user) = 0;             // slot 0
  virtual int InitRecDev(RawDataCallback cb, void* user) = 0;               // slot 1
  virtual void UnInitRecDev() = 0;                                          // slot 2
  virtual unsigned int DeviceCount(ECapDevType kind) = 0;                   // slot 3
  virtual const SCapDevice DeviceInfo(ECapDevType kind, unsigned int index) = 0;  // slot 4
  virtual int SelectDevice(ECapDevType kind, const char16_t* id) = 0;      // slot 5
  virtual const char16_t* CurrentSelected(ECapDevType kind) = 0;           // slot 6
  virtual int TypeIsEnabled(ECapDevType kind) = 0;                          // slot 7
  virtual int EnableType(ECapDevType kind, int enable) = 0;                 // slot 8
  virtual int DeviceVolume(const char16_t* id) = 0;                         // slot 9
  virtual int SetDeviceVolume(const char16_t* id, int volume) = 0;          // slot 10
  virtual int StartCapture() = 0;                                           // slot 11
  virtual void EndCapture() = 0;                                            // slot 12
  virtual int StartCapture2(WAVEFORMATEX* format, const char16_t* fileName) = 0;  // slot 13

 protected:
  IVarnel() = default;
  IVarnel(const IVarnel&) = default;
  IVarnel& operator=(const IVarnel&) = default;
  ~IVarnel() = default;
};

// Each of the three files exports this: its one IVarnel object, built on the
// first call and destroyed when the process exits.
extern "C" VARNEL_EXPORT IVarnel* VarnelInstance();

// The size of a format as it travels: 18 bytes plus its extension, at most a
// whole WAVEFORMATEXTENSIBLE.
inline uint32_t FormatCopyBytes(const WAVEFORMATEX& format) {
  uint32_t bytes = 18u + format.cbSize;
  return bytes > 40u ? 40u : bytes;
}
