/*
 * Loads a capture back end from this library's folder, passes device calls on to it, and turns its
 * output and input captures into one mixed stream for the caller's callback. Captured sound
 * arrives in OnRecAudioDataSource and goes into one mixer stream per kind; the mixer's thread
 * brings finished chunks to OnRecAudioDataResample, which passes them on and may also write them
 * to a WAV file. InitRecDev has to succeed before a capture can start, and m_mixer is set while
 * one runs. A stop is carried out at once, except on the mixing thread, where it is finished in
 * the mixer's end event.
 */
#include "audio/front/cvarnel.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/front/audio_format.h"
#include "audio/front/caudio_resample.h"
#include "audio/front/mix_stream.h"
#include "platform/os/tick.h"
#include "audio/front/wav_file_writer.h"
#include "platform/os/folders.h"

namespace {

// The setting that stands for the Windows version the back end is chosen by.
constexpr const char* kOsVersionVariable = "CASTDESK_OS_VERSION";
constexpr int kDefaultOsMajor = 6;

// Folds only ASCII letters, so the result does not depend on the locale. A null text equals
// nothing, and a text that is too short fails at its terminator, before anything beyond it is
// read.
bool EqualsNoCase(const char16_t* text, const char* ascii) {
  if (!text) return false;
  for (; *ascii; ++text, ++ascii) {
    char16_t a = *text;
    char b = *ascii;
    if (a >= u'A' && a <= u'Z') a = char16_t(a - u'A' + u'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != char16_t(b)) return false;
  }
  return *text == 0;
}

// Two null pointers do not count as equal, so a missing id never matches a device.
bool EqualsExact(const char16_t* a, const char16_t* b) {
  if (!a || !b) return false;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The copy includes the terminator and belongs to the caller, who frees it with delete[]. The text
// must not be null.
char16_t* CopyText(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = new char16_t[n + 1];
  std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
  return copy;
}

// 65535 is full volume: the mixer divides the gain by it to get the factor.
int ClampGain(int volume) { return volume < 0 ? 0 : volume > 65535 ? 65535 : volume; }

}  // namespace

extern "C" VARNEL_EXPORT IVarnel* VarnelInstance() {
  static CVarnel instance;
  return &instance;
}

// Only the leading number counts: "5.1" gives 5 and libCobrel.so, "10.0" gives 10 and
// libQuarro.so. A missing, unreadable or out-of-range value (outside 1..99) falls back to the
// default.
const char* CVarnel::BackEndFileName(const char* osVersion) {
  int major = kDefaultOsMajor;
  if (osVersion && *osVersion) {
    char* end = nullptr;
    long value = std::strtol(osVersion, &end, 10);
    if (end != osVersion && value > 0 && value < 100) major = int(value);
  }
  return major >= 6 ? "libQuarro.so" : "libCobrel.so";
}

CVarnel::CVarnel() = default;

CVarnel::CVarnel(const CVarnel& other) : IVarnel() { *this = other; }

// A copy borrows the back end and module without owning them, so it never closes the module and
// can use them only as long as the owner keeps them loaded. The running mixer, its streams and the
// file writer stay with the original.
CVarnel& CVarnel::operator=(const CVarnel& other) {
  if (this == &other) return *this;
  m_callback = other.m_callback;
  m_user = other.m_user;
  m_outputGain.store(other.m_outputGain.load());
  m_inputGain.store(other.m_inputGain.load());
  // The old name is freed before the other is read, which works only because self-assignment has
  // already returned.
  delete[] m_wavFileName;
  m_wavFileName = other.m_wavFileName ? CopyText(other.m_wavFileName) : nullptr;
  m_backEnd = other.m_backEnd;
  m_module = other.m_module;
  m_initialised = other.m_initialised;
  m_ownsModule = false;
  return *this;
}

CVarnel::~CVarnel() {
  // A capture left running would outlive this object on its threads.
  if (m_ownsModule) EndCapture();
  ReapRetiredMixers();
  delete[] m_wavFileName;
  delete m_writer;
  // Comes last, because ending the capture above still runs code in the module.
  if (m_ownsModule && m_module) dlclose(m_module);
}

// Clears the pointers whether or not the module was owned, so the next InitRecDev loads afresh and
// owns what it loads.
void CVarnel::UnloadBackEnd() {
  if (m_module && m_ownsModule) dlclose(m_module);
  m_module = nullptr;
  m_backEnd = nullptr;
  m_ownsModule = true;
}

int CVarnel::InitRecDev(MixedDataCallback cb, void* user) {
  // A repeated call succeeds but keeps the first callback and user.
  if (m_backEnd && m_initialised) return 1;
  if (!m_module) {
    // Back ends sit beside this library and are loaded from there only.
    const std::string folder = os::FolderOf(os::ModulePath(reinterpret_cast<void*>(&VarnelInstance)));
    const std::string path = folder + "/" + BackEndFileName(std::getenv(kOsVersionVariable));
    m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    m_ownsModule = true;
    if (!m_module) return 0;
  }
  if (!m_backEnd) {
    // The back end exports the same function name as this library, so the lookup goes through the
    // back end's own handle.
    auto instance = reinterpret_cast<IVarnel* (*)()>(dlsym(m_module, "VarnelInstance"));
    m_backEnd = instance ? instance() : nullptr;
  }
  if (m_backEnd) {
    // Stored before the back end starts up, so that an event it raises during the call already
    // finds the callback.
    m_callback = cb;
    m_user = user;
    if (int result = m_backEnd->InitRecDev(&CVarnel::RecAudioDataCb, this)) {
      m_initialised = true;
      return result;
    }
  }
  UnloadBackEnd();
  return 0;
}

int CVarnel::InitRecDev(RawDataCallback, void*) { return 0; }

// When called on the mixing thread, EndCapture only asks for the stop, so shutting down the back
// end has to wait as well. The module stays loaded either way, and a later InitRecDev uses it
// again.
void CVarnel::UnInitRecDev() {
  EndCapture();
  if (m_backEnd && m_initialised) {
    if (m_endPending)
      m_uninitPending = true;  // after the captures, at the mixer's end event
    else
      m_backEnd->UnInitRecDev();
  }
  m_initialised = false;
}

unsigned int CVarnel::DeviceCount(ECapDevType kind) {
  return m_backEnd ? m_backEnd->DeviceCount(kind) : 0;
}

const IVarnel::SCapDevice CVarnel::DeviceInfo(ECapDevType kind, unsigned int index) {
  if (!m_backEnd) return SCapDevice{};
  return m_backEnd->DeviceInfo(kind, index);
}

int CVarnel::SelectDevice(ECapDevType kind, const char16_t* id) {
  return m_backEnd ? m_backEnd->SelectDevice(kind, id) : 0;
}

const char16_t* CVarnel::CurrentSelected(ECapDevType kind) {
  return m_backEnd ? m_backEnd->CurrentSelected(kind) : nullptr;
}

int CVarnel::TypeIsEnabled(ECapDevType kind) {
  return m_backEnd ? m_backEnd->TypeIsEnabled(kind) : 0;
}

int CVarnel::EnableType(ECapDevType kind, int enable) {
  return m_backEnd ? m_backEnd->EnableType(kind, enable) : 0;
}

int CVarnel::DeviceVolume(const char16_t* id) {
  // "Output" and "Input" name the two gains of the mix; every other id goes to the back end.
  // Without a back end the answer is -1, since 0 is a valid volume.
  if (EqualsNoCase(id, "Output")) return m_outputGain.load();
  if (EqualsNoCase(id, "Input")) return m_inputGain.load();
  return m_backEnd ? m_backEnd->DeviceVolume(id) : -1;
}

int CVarnel::SetDeviceVolume(const char16_t* id, int volume) {
  const bool output = EqualsNoCase(id, "Output");
  if (output || EqualsNoCase(id, "Input")) {
    // The gain is kept even when no capture runs; a stream made later gets it at its begin event.
    const int gain = ClampGain(volume);
    (output ? m_outputGain : m_inputGain).store(gain);
    void* stream = output ? m_outputStream : m_inputStream;
    if (m_mixer && stream) m_mixer->SetAudioVolume(stream, gain);
    return 1;
  }
  return m_backEnd ? m_backEnd->SetDeviceVolume(id, volume) : 0;
}

int CVarnel::StartCapture() { return StartCapture2(nullptr, nullptr); }

// While a capture runs, a further call returns 1 and ignores its arguments. The mixer starts
// before the back end, whose begin events need it to create their streams.
int CVarnel::StartCapture2(WAVEFORMATEX* format, const char16_t* fileName) {
  if (!m_backEnd) return 0;
  if (m_mixer) return 1;
  ReapRetiredMixers();
  if (!m_backEnd->TypeIsEnabled(CapOutput) && !m_backEnd->TypeIsEnabled(CapInput)) return 0;

  // Stereo 16-bit PCM: 2 channels of 2 bytes make 4 bytes a frame, and 22050 frames make 88200
  // bytes a second.
  WAVEFORMATEX fallback{WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, 0};
  const WAVEFORMATEX* chosen = format;
  if (!chosen) {
    // The Output device's own format, also when only Input is enabled.
    const char16_t* current = m_backEnd->CurrentSelected(CapOutput);
    const unsigned count = m_backEnd->DeviceCount(CapOutput);
    for (unsigned i = 0; current && i < count; ++i) {
      const SCapDevice device = m_backEnd->DeviceInfo(CapOutput, i);
      if (EqualsExact(device.id, current)) {
        chosen = device.format;
        break;
      }
    }
    if (!chosen) chosen = &fallback;
  }

  auto* mixer = new CAudioResample();
  // The first chunks wait for the streams of the kinds that start.
  mixer->ExpectStreams((m_backEnd->TypeIsEnabled(CapOutput) ? 1 : 0) + (m_backEnd->TypeIsEnabled(CapInput) ? 1 : 0));
  // The name and m_mixer are both set before BeginOutput, because that starts the mixing thread,
  // whose begin event opens the file and calls the user, who may already ask for a stop.
  if (fileName && *fileName) m_wavFileName = CopyText(fileName);
  m_mixer = mixer;
  if (mixer->BeginOutput(*chosen, &CVarnel::RecAudioDataResampleCB, this)) {
    if (m_backEnd->StartCapture()) return 1;
  }
  // Joins the mixing thread first, since it may still be reading the file name and the mixer. The
  // caller may therefore see a begin and an end event even though the start failed.
  mixer->EndOutput();
  m_mixer = nullptr;
  delete mixer;
  delete[] m_wavFileName;
  m_wavFileName = nullptr;
  return 0;
}

// With nothing running, this only clears away retired mixers. On the mixing thread it asks for the
// stop and returns at once; on other threads it returns after the mixing thread has ended.
void CVarnel::EndCapture() {
  if (!m_backEnd || !m_mixer) {
    ReapRetiredMixers();
    return;
  }
  CAudioResample* mixer = m_mixer;
  if (mixer->IsCurrentThread()) {
    // Called from our own data callback, under the mixer's lock: the capture
    // threads may need that lock to end, so the rest is done when this pass
    // is over, in the mixer's end event.
    m_endPending = true;
    mixer->EndOutput();
    return;
  }
  if (m_endPending) {
    mixer->EndOutput();  // its end event finishes the capture
    ReapRetiredMixers();
    return;
  }
  // The stop's time: the mix ends there, once the captures, still running,
  // have brought what they took up to it (bounded); then they stop.
  const int64_t stopUs = mixer->NowUs();
  mixer->EndOutputAt(stopUs);
  // The captures must have stopped before FinishCapture deletes the streams: AddPacket uses a
  // handle without taking the mixer's lock or looking the handle up.
  m_backEnd->EndCapture();
  FinishCapture();
}

// Needs a mixer, and captures that have already ended. It may run on the mixing thread, but only
// in the end event, which is raised outside the mixer's lock.
void CVarnel::FinishCapture() {
  CAudioResample* mixer = m_mixer;
  if (m_outputStream) mixer->CloseAudio(m_outputStream);
  if (m_inputStream) mixer->CloseAudio(m_inputStream);
  m_outputStream = nullptr;
  m_inputStream = nullptr;
  m_mixer = nullptr;
  if (mixer->IsCurrentThread()) {
    // The mixing thread still runs this mixer until its end event returns.
    m_retired.PushBack(mixer);
  } else {
    delete mixer;
  }
  ReapRetiredMixers();
  delete[] m_wavFileName;
  m_wavFileName = nullptr;
}

void CVarnel::ReapRetiredMixers() {
  // Runs backwards so that RemoveAt does not shift entries still to be visited.
  for (int32_t i = m_retired.Count() - 1; i >= 0; --i) {
    CAudioResample* mixer = m_retired[i];
    // A thread cannot join itself, so this mixer stays listed until a later call comes from
    // another thread.
    if (mixer->IsCurrentThread()) continue;
    m_retired.RemoveAt(i);
    delete mixer;  // joins its thread
  }
}

void CVarnel::RecAudioDataCb(ECapDevType type, ERecCallBackType event, unsigned long byteCount,
                             const void* data, void* user) {
  if (user) static_cast<CVarnel*>(user)->OnRecAudioDataSource(type, event, byteCount, data);
}

void CVarnel::RecAudioDataResampleCB(ECapDevType type, ERecCallBackType event, unsigned long a,
                                     unsigned long b, unsigned long c, const void* data,
                                     void* user) {
  if (type != CapNone || !user) return;
  static_cast<CVarnel*>(user)->OnRecAudioDataResample(type, event, a, b, c, data);
}

// Receives the back end's events. Those without a kind concern the device list, and only
// RecDeviceChanged is passed on; the others feed the mixer stream of their kind.
void CVarnel::OnRecAudioDataSource(ECapDevType type, ERecCallBackType event,
                                   unsigned long byteCount, const void* data) {
  if (type == CapNone) {
    if (event == RecDeviceChanged && m_callback)
      m_callback(CapNone, RecDeviceChanged, 0, 0, 0, nullptr, m_user);
    return;
  }
  CAudioResample* mixer = m_mixer;
  const bool output = type == CapOutput;
  // A reference, so that assigning to slot below sets the member itself.
  void*& slot = output ? m_outputStream : m_inputStream;
  switch (event) {
    case RecBegin: {
      if (!mixer || !data) return;
      const WAVEFORMATEXTENSIBLE format = CopyFormat(*static_cast<const WAVEFORMATEX*>(data));
      WAVEFORMATEXTENSIBLE& opened = output ? m_outputStreamFormat : m_inputStreamFormat;
      // A capture started again (its device changed, its session was lost)
      // keeps its place in the mix: what it had delivered plays out, and
      // silence fills only the time until its new stream delivers.
      if (slot && std::memcmp(&format, &opened, sizeof(format)) == 0) break;
      // A stream's format is fixed when it is created, so a different format needs a new stream.
      // If creation fails, slot is null and this kind's sound is skipped until the next begin
      // event, which tries again.
      if (slot) mixer->CloseAudio(slot);
      slot = mixer->CreateAudio(format.Format);
      opened = format;
      if (slot) mixer->SetAudioVolume(slot, (output ? m_outputGain : m_inputGain).load());
      break;
    }
    case RecEnd:
      // The stream stays until the capture ends or starts in another format.
      break;
    case RecData:
      // Plain data carries no capture time and AddAudio passes 0 for it; a RecPacket brings its
      // own.
      if (mixer && slot) mixer->AddAudio(slot, data, int(byteCount));
      break;
    case RecPacket:
      // The back end is a separate library, so the size is compared before the data is read as a
      // packet.
      if (mixer && slot && data && byteCount == sizeof(SCapPacket))
        mixer->AddPacket(slot, *static_cast<const SCapPacket*>(data));
      break;
    default:
      break;
  }
}

// Runs on the mixing thread. Begin and end events come outside the mixer's lock, the others while
// it is held, so the user's callback holds up the mixer for as long as it takes.
void CVarnel::OnRecAudioDataResample(ECapDevType, ERecCallBackType event, unsigned long a,
                                     unsigned long b, unsigned long c, const void* data) {
  switch (event) {
    case RecBegin: {
      if (m_wavFileName && data) {
        // The last dot decides, and case is ignored: "talk.v2.MP3" counts as MP3.
        const char16_t* dot = nullptr;
        for (const char16_t* p = m_wavFileName; *p; ++p)
          if (*p == u'.') dot = p;
        // The front writes no MP3: such a name gets no copy at all.
        if (!dot || !EqualsNoCase(dot, ".mp3")) {
          delete m_writer;
          m_writer = new WavFileWriter();
          // If the file cannot be opened, the capture goes on without a copy.
          if (!m_writer->Open(m_wavFileName, *static_cast<const WAVEFORMATEX*>(data))) {
            delete m_writer;
            m_writer = nullptr;
          }
        }
      }
      if (m_callback) m_callback(CapNone, RecBegin, 0, 0, c, data, m_user);
      break;
    }
    case RecData:
      if (m_callback) m_callback(CapNone, RecData, a, b, c, data, m_user);
      if (m_writer) m_writer->Write(data, uint32_t(c));
      break;
    case RecCaptureTime:
      if (m_callback) m_callback(CapNone, RecCaptureTime, a, b, c, data, m_user);
      break;
    case RecDropped:
      // The mixer identifies the stream by its handle in data. The caller gets the kind instead,
      // in the place of the byte count, while a and b remain the milliseconds dropped as late and
      // as too far ahead.
      if (m_callback && data)
        m_callback(CapNone, RecDropped, a, b, data == m_outputStream ? CapOutput : CapInput, nullptr, m_user);
      break;
    case RecEnd:
      if (m_endPending) {
        // Out of the mixer's lock now: the captures can end.
        m_endPending = false;
        // Same order as in a direct stop: captures first, then streams and mixer, and the back
        // end's shutdown last if it was put off.
        m_backEnd->EndCapture();
        FinishCapture();
        if (m_uninitPending) {
          m_uninitPending = false;
          m_backEnd->UnInitRecDev();
        }
      }
      // The file is closed before the caller hears of the end, so the callback can already open
      // the finished recording.
      if (m_writer) {
        m_writer->Close();
        delete m_writer;
        m_writer = nullptr;
      }
      if (m_callback) m_callback(CapNone, RecEnd, a, 0, 0, nullptr, m_user);
      break;
    default:
      break;
  }
}
