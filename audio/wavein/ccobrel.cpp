/*
 * Records through the waveIn functions and sets the sound cards' mixer lines so that the wave-in
 * device receives the chosen source. Enumerate reads mixers, lines and controls into m_mixers and
 * copies the selectable lines into each capture's list; SelectDevice and EnableType work on those
 * lists, set selectors and mutes through SourceSelection and restart running streams. A
 * WaveInCapture hands driver buffers to the client's callback and queues them again. InitRecDev
 * has to come first, as it gives the captures their callback. A timer watches for mixers that come
 * or go. Locked methods call each other, so m_lock must be re-entrant.
 */
#include "audio/wavein/ccobrel.h"

#include <cstring>
#include <new>
#include <vector>

#include "audio/wavein/line_names.h"
#include "platform/coreaudio/thread_timer.h"
#include "platform/os/tick.h"

using namespace mm;
using cobrel::kLineInput;
using cobrel::kLineNeither;
using cobrel::kLineOutput;

namespace {

// Time between two looks at the mixer list, so an added or removed card may be noticed up to about
// two seconds late.
constexpr UINT kWatchIntervalMs = 2000;
// How long a stop waits for the driver to hand its buffers back.
constexpr uint32_t kBufferReturnWaitMs = 2000;

// Built on the first call and kept until the process ends. TimerProc gets no object pointer, so it
// finds its target here as well.
CCobrel& CobrelObject() {
  static CCobrel instance;
  return instance;
}

// A fixed-size, zero-terminated name of a Windows record.
template <size_t N>
GString NameOf(const char16_t (&text)[N]) {
  // Bounded by N, so a name that fills the whole array without a terminator is still read within
  // it.
  int32_t n = 0;
  while (n < int32_t(N) && text[n]) ++n;
  return GString(text, n);
}

bool SameText(const GString& a, const GString& b) { return a.Compare(b, 1) == 0; }

// Matches when all the given bits are set, so a control type with further bits set is accepted
// too, unlike in ControlOfType. The first match in the driver's order wins. The pointer leads into
// line.controls and lasts until that list changes.
const MIXERCONTROLW* ControlWithBits(const MixerLineRecord& line, DWORD bits) {
  for (int32_t i = 0; i < line.controls.Count(); ++i)
    if ((line.controls[i].dwControlType & bits) == bits) return &line.controls[i];
  return nullptr;
}

// Needs the exact type, which keeps the two selector types, mixer and mux, apart for
// SelectSources.
const MIXERCONTROLW* ControlOfType(const MixerLineRecord& line, DWORD type) {
  for (int32_t i = 0; i < line.controls.Count(); ++i)
    if (line.controls[i].dwControlType == type) return &line.controls[i];
  return nullptr;
}

// Looks at the class bits alone, so any kind of list control counts as a selector.
// RebuildLineLists uses this to decide whether a destination's sources can be chosen one by one.
bool HasListControl(const MixerLineRecord& line) {
  for (int32_t i = 0; i < line.controls.Count(); ++i)
    if ((line.controls[i].dwControlType & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST)
      return true;
  return false;
}

// How many channel values a request has to carry. A uniform control takes one value for all its
// channels; a line that reports zero channels is treated as having one, so that the value arrays
// are not empty.
DWORD ValueChannels(const MixerLineRecord& line, const MIXERCONTROLW& control) {
  if (control.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) return 1;
  return line.info.cChannels ? line.info.cChannels : 1;
}

// The item count is passed on for controls flagged as multiple and is 0 for the others. `values`
// is not copied: it must outlive the mixer call and hold channels times items entries, with an
// item count of 0 taken as 1.
MIXERCONTROLDETAILS Details(const MIXERCONTROLW& control, DWORD channels, DWORD itemBytes, void* values) {
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(details);
  details.dwControlID = control.dwControlID;
  details.cChannels = channels;
  details.cMultipleItems = (control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? control.cMultipleItems : 0;
  details.cbDetails = itemBytes;
  details.paDetails = values;
  return details;
}

// Gives the level of the loudest channel as the control reports it, or -1 when the line has no
// volume control or the driver refuses. Channels at 100 and 300 give 300.
int32_t ReadVolume(const MixerLineRecord& line) {
  const MIXERCONTROLW* control = ControlWithBits(line, MIXERCONTROL_CONTROLTYPE_VOLUME);
  if (!control) return -1;
  const DWORD channels = ValueChannels(line, *control);
  std::vector<MIXERCONTROLDETAILS_UNSIGNED> values(channels);
  MIXERCONTROLDETAILS details =
      Details(*control, channels, sizeof(MIXERCONTROLDETAILS_UNSIGNED), values.data());
  if (mixerGetControlDetailsW(MixerObject(line.mixerId), &details,
                              MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR)
    return -1;
  DWORD largest = 0;
  for (const auto& v : values) largest = v.dwValue > largest ? v.dwValue : largest;
  return int32_t(largest);
}

bool WriteVolume(const MixerLineRecord& line, const MIXERCONTROLW& control, int volume) {
  const DWORD channels = ValueChannels(line, control);
  // Worked in 64 bits because the product can pass 32: 65535 * 65535 is 4294836225. With bounds 0
  // to 255, a volume of 32768 becomes 32768 * 255 / 65535 = 127, the fraction being dropped.
  const int64_t range = int64_t(control.Bounds.dwMaximum) - int64_t(control.Bounds.dwMinimum);
  const int64_t value = int64_t(volume) * range / 65535;
  std::vector<MIXERCONTROLDETAILS_UNSIGNED> values(channels, {DWORD(value)});
  MIXERCONTROLDETAILS details =
      Details(control, channels, sizeof(MIXERCONTROLDETAILS_UNSIGNED), values.data());
  return mixerSetControlDetails(MixerObject(line.mixerId), &details,
                                MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR;
}

// Sets the line's first mute control on every channel and item.
void SetMute(const MixerLineRecord& line, bool mute) {
  const MIXERCONTROLW* control = ControlWithBits(line, MIXERCONTROL_CONTROLTYPE_MUTE);
  if (!control) return;
  const DWORD channels = ValueChannels(line, *control);
  // A multiple control wants a value per item and channel: 2 channels with 3 items make 6 values.
  // A count of zero items is raised to one.
  const DWORD items = (control->fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) && control->cMultipleItems
                          ? control->cMultipleItems
                          : 1;
  std::vector<MIXERCONTROLDETAILS_BOOLEAN> values(size_t(channels) * items, {mute ? 1 : 0});
  MIXERCONTROLDETAILS details =
      Details(*control, channels, sizeof(MIXERCONTROLDETAILS_BOOLEAN), values.data());
  mixerSetControlDetails(MixerObject(line.mixerId), &details,
                         MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE);
}

// False after two failures. Enumerate then leaves the mixer out, while OnTimer passes over it
// until the next tick.
bool ReadCaps(UINT mixerId, MIXERCAPSW& caps) {
  // Some drivers fail the first query after a change.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (mixerGetDevCapsW(mixerId, &caps, sizeof(caps)) == MMSYSERR_NOERROR) return true;
  return false;
}

// Digital, line and speaker outputs count as playback, provided that ClassifyLine gave them
// neither recording class.
bool IsPlaybackDestination(const MixerLineRecord& line) {
  const DWORD type = line.info.dwComponentType;
  return line.lineClass == kLineNeither &&
         (type == MIXERLINE_COMPONENTTYPE_DST_DIGITAL || type == MIXERLINE_COMPONENTTYPE_DST_LINE ||
          type == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
}

// The sources that bring outside sound into the playback mix. Type 0, a line of undefined kind, is
// counted among them.
bool IsPlaybackInput(const MixerLineRecord& source) {
  const DWORD type = source.info.dwComponentType;
  return type == MIXERLINE_COMPONENTTYPE_SRC_ANALOG || type == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE ||
         type == MIXERLINE_COMPONENTTYPE_SRC_LINE || type == 0;
}

// Line ID 0 counts as wave out whatever its type. The callers therefore ask this before
// IsPlaybackInput, since a line can satisfy both tests.
bool IsPlaybackWave(const MixerLineRecord& source) {
  return source.info.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT || source.info.dwLineID == 0;
}

}  // namespace

// Each call returns the same static object, so the caller does not own it and must not delete it.
extern "C" VARNEL_EXPORT IVarnel* VarnelInstance() { return &CobrelObject(); }

// ---------------------------------------------------------------- WaveInCapture

WaveInCapture::~WaveInCapture() { Stop(); }

// Start refuses to run until the owner and callback are set here. An open stream is not touched.
void WaveInCapture::Setup(CCobrel* owner, IVarnel::RawDataCallback callback, void* user) {
  m_owner = owner;
  m_callback = callback;
  m_user = user;
}

// Takes an id of the form mixer->destination->source, whose last part may be missing, and keeps
// the parts for comparison with mixer lines. An empty id stops the stream and clears the
// selection.
void WaveInCapture::SetDevice(const GString& id) {
  m_id = id;
  GRingArray<GString> parts = id.Split();
  if (parts.IsEmpty()) {
    Stop();
    m_mixerName = m_destinationName = m_sourceName = GString();
    return;
  }
  // The stream belongs to the mixer's wave-in device, so it is closed when the mixer changes.
  // Another source on the same mixer needs no new stream, just other selector settings. The test
  // has to come before m_mixerName is overwritten.
  if (!SameText(parts[0], m_mixerName)) Stop();
  m_mixerName = parts[0];
  m_destinationName = parts.Count() > 1 ? parts[1] : GString();
  m_sourceName = parts.Count() > 2 ? parts[2] : GString();
}

// Opens the device, queues all buffers, then starts recording; returns 1 on success or when
// already open. Each failure past the open goes through Stop, which takes back whatever was
// prepared up to then.
int WaveInCapture::Start() {
  if (m_handle) return 1;
  if (!m_owner || !m_callback || m_id.IsEmpty()) return 0;
  // Kept in 64 bits so that -1 (no device) differs from WAVE_MAPPER, which as an unsigned value is
  // 4294967295 and passes the test below.
  const int64_t deviceId = m_owner->WaveInIdFor(*this);
  WAVEINCAPSW caps{};
  if (deviceId < 0 || waveInGetDevCapsW(UINT_PTR(UINT(deviceId)), &caps, sizeof(caps)) != MMSYSERR_NOERROR)
    return 0;
  // Set before the open, because WIM_OPEN reports m_format to the client and may arrive before
  // waveInOpen returns.
  m_format = CCobrel::FormatFromFlags(caps.dwFormats);

  HWAVEIN handle = nullptr;
  // `this` travels as the instance value and comes back in WaveInProc, so the object must keep its
  // address while the stream is open.
  if (waveInOpen(&handle, UINT(deviceId), &m_format, reinterpret_cast<DWORD_PTR>(&WaveInCapture::WaveInProc),
                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
    // m_handle is still null here, so Stop does no more than free buffers.
    Stop();
    return 0;
  }
  // Stored before the buffers are prepared, so that Stop can reset and close the device if one of
  // them fails.
  m_handle = handle;
  // 100 ms a buffer, in whole frames.
  DWORD bytes = m_format.nAvgBytesPerSec / 10;
  // For 44100 Hz stereo, 176400 / 10 is 17640 bytes, or 4410 frames of 4 bytes; for 22050 Hz mono,
  // 44100 / 10 is 4410 bytes, or 2205 frames of 2. Nothing is cut off in either case.
  bytes -= bytes % m_format.nBlockAlign;
  for (WAVEHDR& header : m_headers) {
    header = WAVEHDR{};
    header.lpData = new (std::nothrow) char[bytes];
    header.dwBufferLength = bytes;
    if (!header.lpData || waveInPrepareHeader(handle, &header, sizeof(header)) != MMSYSERR_NOERROR ||
        waveInAddBuffer(handle, &header, sizeof(header)) != MMSYSERR_NOERROR) {
      Stop();
      return 0;
    }
  }
  m_running.store(true);  // before the start, so that the first buffer is queued again
  if (waveInStart(handle) != MMSYSERR_NOERROR) {
    Stop();
    return 0;
  }
  return 1;
}

// Can be called in any state. The order matters: the flag falls, the driver returns its buffers,
// they are unprepared, the device is closed, and the memory is freed last.
void WaveInCapture::Stop() {
  if (!m_handle) {
    FreeBuffers();
    return;
  }
  // Cleared before the reset: waveInReset hands back all queued buffers, and WaveInProc would
  // otherwise queue them again. Sound in those last buffers is not passed on to the client.
  m_running.store(false);
  waveInReset(m_handle);
  for (WAVEHDR& header : m_headers) {
    // Waits in steps of 1 ms, up to 2000 steps for each buffer, because a buffer still in the
    // driver's queue cannot be unprepared.
    for (uint32_t waited = 0; (header.dwFlags & WHDR_INQUEUE) && waited < kBufferReturnWaitMs; ++waited)
      os::SleepMs(1);
    // Buffers that Start had not reached when it failed carry no flags and are passed over.
    if (header.dwFlags & WHDR_PREPARED) waveInUnprepareHeader(m_handle, &header, sizeof(header));
  }
  if (waveInClose(m_handle) == MMSYSERR_NOERROR) {
    FreeBuffers();
  } else {
    // The driver still holds buffers: they are left to it rather than freed under it.
    for (WAVEHDR& header : m_headers) header = WAVEHDR{};
  }
  m_handle = nullptr;
}

// Clearing each header after the delete sets its pointer to null, so a second call finds nothing
// to free.
void WaveInCapture::FreeBuffers() {
  for (WAVEHDR& header : m_headers) {
    delete[] header.lpData;
    header = WAVEHDR{};
  }
}

// Called by the driver for open, close and filled buffers, each passed on as a begin, end or data
// event of this capture's kind. It takes no lock itself, so Stop can wait for the driver while its
// caller holds m_lock.
void WaveInCapture::WaveInProc(HWAVEIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                               DWORD_PTR) {
  auto* self = reinterpret_cast<WaveInCapture*>(instance);
  if (!self || !self->m_callback) return;
  const auto kind = IVarnel::ECapDevType(self->m_kind);
  switch (message) {
    case WIM_OPEN:
      // 18 bytes is the size of a WAVEFORMATEX. FormatFromFlags sets cbSize to 0, so nothing is
      // added to it here.
      self->m_callback(kind, IVarnel::RecBegin, 18u + self->m_format.cbSize, &self->m_format, self->m_user);
      break;
    case WIM_CLOSE:
      self->m_callback(kind, IVarnel::RecEnd, 0, nullptr, self->m_user);
      break;
    case WIM_DATA: {
      auto* header = reinterpret_cast<WAVEHDR*>(param1);
      // After Stop has cleared the flag, a returned buffer is left alone: neither delivered nor
      // queued again.
      if (!self->m_running.load() || !header) break;
      waveInUnprepareHeader(handle, header, sizeof(WAVEHDR));
      // An empty buffer is not reported. The data is valid during the callback, since the same
      // memory goes back to the driver afterwards, so a client that needs it longer must copy it.
      if (header->dwBytesRecorded > 0)
        self->m_callback(kind, IVarnel::RecData, header->dwBytesRecorded, header->lpData, self->m_user);
      header->dwBytesRecorded = 0;
      header->dwFlags = 0;
      waveInPrepareHeader(handle, header, sizeof(WAVEHDR));
      waveInAddBuffer(handle, header, sizeof(WAVEHDR));
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- CCobrel

CCobrel::CCobrel() {
  // Until a device reports its flags, the front's own default.
  m_format = FormatFromFlags(0);
}

CCobrel::~CCobrel() {
  if (m_timerId) ca::KillTimer(0, m_timerId);
  m_timerId = 0;
  EndCapture();
}

// Picks a 16-bit PCM format from the device's capability flags. Stereo goes before rate: a device
// offering 22050 Hz stereo and 44100 Hz mono gets 22050 Hz stereo.
WAVEFORMATEX CCobrel::FormatFromFlags(DWORD formats) {
  uint32_t rate = 22050;
  uint16_t channels = 2;
  if (formats & WAVE_FORMAT_4S16) {
    rate = 44100;
  } else if (formats & WAVE_FORMAT_2S16) {
    rate = 22050;
  } else if (formats & WAVE_FORMAT_4M16) {
    rate = 44100, channels = 1;
  } else if (formats & WAVE_FORMAT_2M16) {
    rate = 22050, channels = 1;
  }
  // A device without any of these flags is still opened, in the stereo
  // 22050 Hz format the front mixes into by default, never with no rate.
  const WORD block = WORD(channels * 2);
  // For 44100 Hz stereo the block is 2 * 2 = 4 bytes and the byte rate 44100 * 4 = 176400.
  return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * block, block, 16, 0};
}

// Mixed data is not offered by this back end: 0 tells the caller so, and nothing is set up.
int CCobrel::InitRecDev(MixedDataCallback, void*) { return 0; }

int CCobrel::InitRecDev(RawDataCallback cb, void* user) {
  // An earlier timer is removed first, so that a second call does not leave two running.
  if (m_timerId) ca::KillTimer(0, m_timerId);
  m_timerId = 0;
  m_callback = cb;
  m_user = user;
  m_output.Setup(this, cb, user);
  m_input.Setup(this, cb, user);
  bool changed = false;
  {
    GAutoLock lock(m_lock);
    // The first listing is not reported as a device change; `changed` is dropped here. The lists
    // are filled before the call returns, so devices can be selected at once.
    Enumerate(&changed);
  }
  m_timerId = ca::SetTimer(0, 0, kWatchIntervalMs, &CCobrel::TimerProc);
  return 1;
}

// Ends the watch and the recording but keeps the device lists, selections and callback.
void CCobrel::UnInitRecDev() {
  if (m_timerId) ca::KillTimer(0, m_timerId);
  m_timerId = 0;
  EndCapture();
}

unsigned int CCobrel::DeviceCount(ECapDevType kind) {
  if (kind == CapNone) return 0;
  GAutoLock lock(m_lock);
  return unsigned(CaptureOf(kind).Lines().Count());
}

// CapNone or an index past the end gives an empty record. The format points at the shared
// m_format, so a later enumeration can change what the caller sees through it.
const IVarnel::SCapDevice CCobrel::DeviceInfo(ECapDevType kind, unsigned int index) {
  SCapDevice info{};
  if (kind == CapNone) return info;
  GAutoLock lock(m_lock);
  GRingArray<MixerLineRecord>& lines = CaptureOf(kind).Lines();
  if (index >= unsigned(lines.Count())) return info;
  const MixerLineRecord& line = lines[int32_t(index)];
  info.type = ECapDevType(line.lineClass);
  info.name = line.displayName.Text();
  info.id = line.id.Text();
  info.adapterName = line.mixerName.Text();
  info.description = line.lineName.Text();
  info.volume = line.volume;
  info.format = &m_format;
  return info;
}

// Selects the line with the given id, or a default when the id is null, empty or unknown. Returns
// 0 if there is no line to choose, which also clears the selection. The mixer is set even before
// StartCapture, provided the kind is enabled.
int CCobrel::SelectDevice(ECapDevType kind, const char16_t* id) {
  if (kind == CapNone) return 0;
  GAutoLock lock(m_lock);
  WaveInCapture& capture = CaptureOf(kind);
  GRingArray<MixerLineRecord>& lines = capture.Lines();

  GString chosen;
  if (id && *id) {
    for (int32_t i = 0; i < lines.Count() && chosen.IsEmpty(); ++i)
      if (lines[i].id.Compare(id, 1) == 0) chosen = lines[i].id;
    // An id that is no longer listed falls back to the default choice. This call takes m_lock a
    // second time.
    if (chosen.IsEmpty()) return SelectDevice(kind, nullptr);
  } else if (capture.Kind() == CapOutput) {
    // Output prefers the first line on the mixer that owns wave-in device 0, and otherwise takes
    // the first line of all.
    for (int32_t i = 0; i < lines.Count() && chosen.IsEmpty(); ++i) {
      const MixerDeviceRecord* mixer = MixerById(int32_t(lines[i].mixerId));
      if (mixer && mixer->waveInId == 0) chosen = lines[i].id;
    }
    if (chosen.IsEmpty() && lines.Count() > 0) chosen = lines[0].id;
  } else {
    // A line of preference 2 is considered when none of preference 1 was found. Lines on a mixer
    // without a wave-in device are left out, and with no match Input stays without a device.
    for (int32_t preference = 1; preference <= 2 && chosen.IsEmpty(); ++preference) {
      for (int32_t i = 0; i < lines.Count(); ++i) {
        const MixerDeviceRecord* mixer = MixerById(int32_t(lines[i].mixerId));
        if (!mixer || mixer->waveInId < 0 || mixer->waveInId > 65535) continue;
        if (cobrel::InputPreference(lines[i].lineName) == preference)
          chosen = lines[i].id;  // the last one wins
      }
    }
  }

  // Skipped when the id stays the same. Otherwise SetDevice may already close the stream here,
  // before Restart.
  if (!SameText(chosen, capture.Id())) capture.SetDevice(chosen);
  int selection = 1;
  if (capture.HasId() && capture.Enabled()) selection = SourceSelection();
  int result = chosen.IsEmpty() ? 0 : 1;
  if (m_started) {
    // Both captures are restarted, because the new choice may turn two streams into one shared
    // stream or the other way round.
    Restart();
    // On a shared stream the result depends on the mixer settings too, as one recording has to
    // carry both sources.
    if (result && SharedStream()) result = selection;
  }
  return result;
}

// The text belongs to the capture and is empty when nothing is selected. A later selection
// replaces it, so a caller that keeps the id should copy it.
const char16_t* CCobrel::CurrentSelected(ECapDevType kind) {
  if (kind == CapNone) return nullptr;
  return CaptureOf(kind).Id().Text();
}

int CCobrel::TypeIsEnabled(ECapDevType kind) {
  if (kind == CapNone) return 0;
  const WaveInCapture& capture = CaptureOf(kind);
  return capture.HasId() && capture.Enabled() ? 1 : 0;
}

// A kind without a device first gets the default one; if there is none, the call fails and the
// flag stays as it was. The result tells whether the mixer took the source selection, not whether
// a stream started.
int CCobrel::EnableType(ECapDevType kind, int enable) {
  if (kind == CapNone) return 0;
  GAutoLock lock(m_lock);
  WaveInCapture& capture = CaptureOf(kind);
  if (!capture.HasId() && !SelectDevice(kind, nullptr)) return 0;
  // Set before SourceSelection and Restart, since both read the flag.
  capture.SetEnabled(enable != 0);
  const int selection = SourceSelection();
  if (m_started) Restart();
  return selection;
}

// Returns the destination's stored level without asking the driver, even if the id names a source.
// The result is -1 when the id has fewer than two parts or the destination is not found, and 0
// when the mixer is not known.
int CCobrel::DeviceVolume(const char16_t* id) {
  const GRingArray<GString> parts = GString(id).Split();
  if (parts.Count() < 2) return -1;
  GAutoLock lock(m_lock);
  MixerDeviceRecord* mixer = MixerByName(parts[0]);
  if (!mixer) return 0;
  for (int32_t d = 0; d < mixer->lines.Count(); ++d)
    if (SameText(mixer->lines[d].lineName, parts[1])) return mixer->lines[d].volume;
  return -1;
}

int CCobrel::SetDeviceVolume(const char16_t* id, int volume) {
  const GRingArray<GString> parts = GString(id).Split();
  if (parts.Count() < 2) return 0;
  // The hardware takes positions between its bounds only.
  volume = volume < 0 ? 0 : volume > 65535 ? 65535 : volume;
  GAutoLock lock(m_lock);
  MixerDeviceRecord* mixer = MixerByName(parts[0]);
  if (!mixer) return 0;
  MixerLineRecord* destination = nullptr;
  for (int32_t d = 0; d < mixer->lines.Count() && !destination; ++d)
    if (SameText(mixer->lines[d].lineName, parts[1])) destination = &mixer->lines[d];
  if (!destination) return 0;

  // Volume 0 mutes the destination and anything above unmutes it. This comes before the choice
  // between destination and source, so it also holds for an id that names a source.
  SetMute(*destination, volume < 1);
  const MIXERCONTROLW* control = ControlWithBits(*destination, MIXERCONTROL_CONTROLTYPE_VOLUME);
  // The destination's own control is used when the id stops at the destination or when there are
  // no sources below it. Otherwise the third part of the id picks the source.
  if (control && (parts.Count() == 2 || destination->sources.IsEmpty())) {
    WriteVolume(*destination, *control, volume);
    // Read back, so that the stored level is what the driver reports and not the requested value.
    destination->volume = ReadVolume(*destination);
    return 1;
  }
  const GString sourceName = parts.Count() > 2 ? parts[2] : GString();
  MixerLineRecord* source = nullptr;
  for (int32_t s = 0; s < destination->sources.Count() && !source; ++s)
    if (SameText(destination->sources[s].lineName, sourceName)) source = &destination->sources[s];
  if (!source) return 0;
  if (destination->lineClass == kLineInput && source->lineClass == kLineInput) {
    // The same level for the input where the card plays it back.
    for (int32_t m = 0; m < m_mixers.Count(); ++m) {
      MixerDeviceRecord& other = m_mixers[m];
      // Mixers with the same driver version are taken to belong to the same card, whose playback
      // side may be listed under another mixer number.
      if (other.caps.vDriverVersion != mixer->caps.vDriverVersion) continue;
      for (int32_t d = 0; d < other.lines.Count(); ++d) {
        MixerLineRecord& playback = other.lines[d];
        if (!IsPlaybackDestination(playback)) continue;
        for (int32_t s = 0; s < playback.sources.Count(); ++s) {
          MixerLineRecord& input = playback.sources[s];
          if (IsPlaybackWave(input) || !IsPlaybackInput(input)) continue;
          // Only the input's own level: the playback destination's mute is
          // the listener's, not the recording's.
          if (const MIXERCONTROLW* level = ControlWithBits(input, MIXERCONTROL_CONTROLTYPE_VOLUME))
            WriteVolume(input, *level, volume);
        }
      }
    }
  }
  const MIXERCONTROLW* sourceControl = ControlWithBits(*source, MIXERCONTROL_CONTROLTYPE_VOLUME);
  if (!sourceControl) return 0;
  WriteVolume(*source, *sourceControl, volume);
  destination->volume = ReadVolume(*destination);
  return 1;
}

// Both take the lock: the device watch stops captures whose mixer is gone.
int CCobrel::StartCapture() {
  GAutoLock lock(m_lock);
  // A second start changes nothing. m_started is set even if no stream can open, so a later
  // SelectDevice or EnableType tries again through Restart.
  if (m_started) return 1;
  m_started = true;
  ApplyStartRule();
  return 1;
}

void CCobrel::EndCapture() {
  GAutoLock lock(m_lock);
  m_output.Stop();
  m_input.Stop();
  m_started = false;
}

int CCobrel::StartCapture2(WAVEFORMATEX*, const char16_t*) { return 0; }

// True when both kinds are enabled and selected on the same mixer. They then share one wave-in
// device, so one stream serves both.
bool CCobrel::SharedStream() const {
  return m_output.HasId() && m_output.Enabled() && m_input.HasId() && m_input.Enabled() &&
         SameText(m_output.MixerPart(), m_input.MixerPart());
}

void CCobrel::ApplyStartRule() {
  if (SharedStream()) {
    // The Output stream records both lines; its events carry kind 1.
    m_output.Start();
    return;
  }
  // On different mixers, or with one kind in use, each enabled capture runs its own stream and
  // reports its own kind.
  for (WaveInCapture* capture : {&m_output, &m_input})
    if (capture->HasId() && capture->Enabled()) capture->Start();
}

// Both are stopped before either starts, so that a device held by one capture is free when the
// other opens it.
void CCobrel::Restart() {
  m_output.Stop();
  m_input.Stop();
  ApplyStartRule();
}

// Translates the selected line into the wave-in number of its mixer. A listed line whose mixer has
// no wave-in device gives -1, and Start fails; an id missing from the list gives the wave mapper,
// the system's default device.
int64_t CCobrel::WaveInIdFor(WaveInCapture& capture) {
  GAutoLock lock(m_lock);
  GRingArray<MixerLineRecord>& lines = capture.Lines();
  for (int32_t i = 0; i < lines.Count(); ++i) {
    if (!SameText(lines[i].id, capture.Id())) continue;
    const MixerDeviceRecord* mixer = MixerById(int32_t(lines[i].mixerId));
    return mixer && mixer->waveInId >= 0 ? mixer->waveInId : -1;
  }
  return int64_t(WAVE_MAPPER);
}

// The pointer leads into m_mixers and is good until that array changes, so it must be used under
// the same lock.
MixerDeviceRecord* CCobrel::MixerById(int32_t mixerId) {
  for (int32_t m = 0; m < m_mixers.Count(); ++m)
    if (m_mixers[m].mixerId == mixerId) return &m_mixers[m];
  return nullptr;
}

// Names identify mixers across enumerations, as their numbers can shift when a card is added or
// removed. If two mixers share a name, the first is returned.
MixerDeviceRecord* CCobrel::MixerByName(const GString& name) {
  for (int32_t m = 0; m < m_mixers.Count(); ++m)
    if (SameText(NameOf(m_mixers[m].caps.szPname), name)) return &m_mixers[m];
  return nullptr;
}

// ---------------------------------------------------------------- enumeration

void CCobrel::Enumerate(bool* changed) {
  *changed = false;
  WAVEINCAPSW mapper{};
  // The mapper's flags set the format that DeviceInfo reports. Each capture works out its own from
  // the device it opens.
  if (waveInGetDevCapsW(WAVE_MAPPER, &mapper, sizeof(mapper)) == MMSYSERR_NOERROR)
    m_format = FormatFromFlags(mapper.dwFormats);
  // Marks all known mixers as gone. Those found again get their number back when `fresh` replaces
  // them; those still at -1 at the end are removed.
  for (int32_t m = 0; m < m_mixers.Count(); ++m) m_mixers[m].mixerId = -1;

  const UINT mixerCount = mixerGetNumDevs();
  const UINT waveInCount = waveInGetNumDevs();
  for (UINT m = 0; m < mixerCount; ++m) {
    MixerDeviceRecord fresh;
    fresh.mixerId = int32_t(m);
    // Asks each wave-in device for its mixer and keeps the first one that belongs to this mixer.
    // If none does, waveInId stays negative and the destinations start as neither kind.
    for (UINT j = 0; j < waveInCount && fresh.waveInId < 0; ++j) {
      UINT owner = 0;
      if (mixerGetID(MixerObject(j), &owner, MIXER_OBJECTF_WAVEIN) == MMSYSERR_NOERROR && owner == m)
        fresh.waveInId = int32_t(j);
    }
    // A mixer that cannot be read is left out, so a known one keeps its -1 mark and is dropped
    // below together with its selections.
    if (!ReadCaps(m, fresh.caps)) continue;
    const GString mixerName = NameOf(fresh.caps.szPname);

    for (DWORD d = 0; d < fresh.caps.cDestinations; ++d) {
      MixerLineRecord destination;
      destination.info.cbStruct = sizeof(MIXERLINEW);
      destination.info.dwDestination = d;
      if (mixerGetLineInfoW(MixerObject(m), &destination.info,
                            MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_DESTINATION) != MMSYSERR_NOERROR)
        continue;
      // A first class from the component type alone. ReadLine refines it by type and name, and
      // needs it to be set beforehand.
      destination.lineClass =
          fresh.waveInId >= 0 && destination.info.dwComponentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN
              ? kLineInput
              : kLineNeither;
      destination.mixerName = mixerName;
      ReadLine(m, destination);
      const GString destinationName = destination.lineName;
      // The id is built from names, not numbers. Mixer A, destination B and source C give A->B and
      // A->B->C, which SetDevice, DeviceVolume and SetDeviceVolume take apart again.
      destination.id = mixerName + u"->" + destinationName;

      for (DWORD s = 0; s < destination.info.cConnections; ++s) {
        MixerLineRecord source;
        source.info.cbStruct = sizeof(MIXERLINEW);
        source.info.dwDestination = d;
        source.info.dwSource = s;
        if (mixerGetLineInfoW(MixerObject(m), &source.info,
                              MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE) != MMSYSERR_NOERROR)
          continue;
        // A source starts with its destination's class, so the destination has to be read before
        // its sources.
        source.lineClass = destination.lineClass;
        source.mixerName = mixerName;
        ReadLine(m, source);
        source.id = mixerName + u"->" + destinationName + u"->" + source.lineName;
        destination.sources.PushBack(source);
      }
      fresh.lines.PushBack(destination);
    }

    // A mixer known by name has its whole record replaced, which does not count as a change.
    // `changed` is set for mixers that appear or vanish.
    MixerDeviceRecord* known = nullptr;
    for (int32_t r = 0; r < m_mixers.Count() && !known; ++r)
      if (SameText(NameOf(m_mixers[r].caps.szPname), mixerName)) known = &m_mixers[r];
    if (known) {
      *known = fresh;
    } else {
      m_mixers.PushBack(fresh);
      *changed = true;
    }
  }

  // Mixers that are gone take the selections on them along.
  for (int32_t r = m_mixers.Count() - 1; r >= 0; --r) {
    // Going from the last to the first keeps the remaining indexes right after RemoveAt.
    if (m_mixers[r].mixerId != -1) continue;
    const GString name = NameOf(m_mixers[r].caps.szPname);
    for (WaveInCapture* capture : {&m_output, &m_input})
      if (capture->HasId() && SameText(capture->MixerPart(), name)) capture->SetDevice(GString());
    m_mixers.RemoveAt(r);
    *changed = true;
  }
  // The captures' lists hold copies of the line records, so they are rebuilt once m_mixers is
  // final.
  RebuildLineLists();
}

// Needs the line info, mixer name and starting class filled in by the caller. If the controls
// cannot be read, the list stays empty and the volume becomes -1.
void CCobrel::ReadLine(uint32_t mixerId, MixerLineRecord& line) {
  line.mixerId = mixerId;
  line.lineName = NameOf(line.info.szName);
  line.displayName = line.lineName + u"(" + line.mixerName + u")";
  line.lineClass = cobrel::ClassifyLine(line.lineClass, line.info.dwComponentType, line.lineName);

  line.controls.Clear();
  if (line.info.cControls > 0) {
    std::vector<MIXERCONTROLW> controls(line.info.cControls);
    for (auto& control : controls) control.cbStruct = sizeof(MIXERCONTROLW);
    MIXERLINECONTROLSW request{};
    request.cbStruct = sizeof(request);
    request.dwLineID = line.info.dwLineID;
    request.cControls = line.info.cControls;
    request.cbmxctrl = sizeof(MIXERCONTROLW);
    request.pamxctrl = controls.data();
    if (mixerGetLineControlsW(MixerObject(mixerId), &request,
                              MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL) == MMSYSERR_NOERROR)
      for (const auto& control : controls) line.controls.PushBack(control);
  }
  // Comes last because ReadVolume searches the controls and uses the mixer number, both set above.
  line.volume = ReadVolume(line);
}

void CCobrel::RebuildLineLists() {
  for (WaveInCapture* capture : {&m_output, &m_input}) {
    // Kinds and line classes are compared directly further down, so their values must stay in
    // step.
    const int32_t kind = capture->Kind();
    GRingArray<MixerLineRecord>& list = capture->Lines();
    list.Clear();
    auto addSources = [&](const MixerLineRecord& destination) {
      for (int32_t s = 0; s < destination.sources.Count(); ++s)
        if (destination.sources[s].lineClass == kind) list.PushBack(destination.sources[s]);
    };
    for (int32_t m = 0; m < m_mixers.Count(); ++m) {
      for (int32_t d = 0; d < m_mixers[m].lines.Count(); ++d) {
        const MixerLineRecord& destination = m_mixers[m].lines[d];
        // Only recording destinations have selectable lines; a destination
        // itself is never Output, its sources may be.
        if (destination.lineClass == kLineNeither) continue;
        const DWORD connections = destination.info.cConnections;
        // With a selector over two or more sources, or with a single source, the sources are the
        // devices. A destination with three sources and a list control offers those of the three
        // whose class fits.
        if ((connections >= 2 && HasListControl(destination)) || connections == 1) {
          addSources(destination);
          continue;
        }
        // Without a selector the destination itself is the device, unless
        // some source can only be muted: then the sources are chosen by muting.
        bool everySourceAdjustable = true;
        for (int32_t s = 0; s < destination.sources.Count(); ++s) {
          const MixerLineRecord& source = destination.sources[s];
          bool adjustable = false;
          // A source is adjustable if at least one of its controls is not a mute; a source without
          // controls is not. A destination without any sources passes the test and is listed
          // itself.
          for (int32_t c = 0; c < source.controls.Count(); ++c)
            adjustable |= (source.controls[c].dwControlType & MIXERCONTROL_CONTROLTYPE_MUTE) !=
                          MIXERCONTROL_CONTROLTYPE_MUTE;
          everySourceAdjustable &= adjustable;
        }
        if (everySourceAdjustable) {
          if (destination.lineClass == kind) list.PushBack(destination);
        } else {
          addSources(destination);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- steering

int CCobrel::SourceSelection() {
  // Sets the mixers for whichever kinds are selected and enabled, and returns 1 when there is
  // nothing to set.
  const bool output = m_output.HasId() && m_output.Enabled();
  const bool input = m_input.HasId() && m_input.Enabled();
  if (output && input) {
    int result;
    if (!SameText(m_output.MixerPart(), m_input.MixerPart())) {
      // Both mixers are set before the results are combined, so a failure on the first does not
      // keep the second from being set.
      const int first = SelectSources(m_output.MixerPart(), m_output.SourcePart(), nullptr);
      const int second = SelectSources(m_input.MixerPart(), m_input.SourcePart(), nullptr);
      result = first && second;
    } else {
      // One call has to carry both sources: a second call for the same mixer would mute what the
      // first had selected.
      result = SelectSources(m_output.MixerPart(), m_output.SourcePart(), &m_input.SourcePart());
    }
    if (result) return 1;
    // If the two could not be set together, Input alone is tried first and then Output alone, so
    // that one of them can still be recorded.
    if (SelectSources(m_input.MixerPart(), m_input.SourcePart(), nullptr)) return 1;
    return SelectSources(m_output.MixerPart(), m_output.SourcePart(), nullptr);
  }
  if (output) return SelectSources(m_output.MixerPart(), m_output.SourcePart(), nullptr);
  if (input) return SelectSources(m_input.MixerPart(), m_input.SourcePart(), nullptr);
  return 1;
}

// Points the mixer's wave-in destination at the primary source (and, on a
// selector that takes several, at the secondary one too), unmutes what is
// recorded and mutes the rest. `secondary` is given when Output and Input
// share this mixer.
int CCobrel::SelectSources(const GString& mixerName, const GString& primary, const GString* secondary) {
  MixerDeviceRecord* mixer = MixerByName(mixerName);
  if (!mixer) return 0;
  MixerLineRecord* destination = nullptr;
  for (int32_t d = 0; d < mixer->lines.Count() && !destination; ++d)
    if (mixer->lines[d].info.dwComponentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN)
      destination = &mixer->lines[d];
  if (!destination) return 0;
  // The recording destination itself may be muted, which would silence each source chosen below.
  SetMute(*destination, false);

  // A mixer control can take several sources at once and is preferred; a mux takes one.
  const MIXERCONTROLW* control = ControlOfType(*destination, MIXERCONTROL_CONTROLTYPE_MIXER);
  if (!control) control = ControlOfType(*destination, MIXERCONTROL_CONTROLTYPE_MUX);
  const bool mux = control && control->dwControlType == MIXERCONTROL_CONTROLTYPE_MUX;
  // On a mux the secondary source is ignored. As SourceSelection passes Output first, Output's
  // source wins there.
  auto isSelected = [&](const GString& name) {
    return SameText(name, primary) || (secondary && !mux && SameText(name, *secondary));
  };

  if (!control) {
    // A chosen destination records all its sources: nothing to mute.
    if (primary.IsEmpty() || (secondary && secondary->IsEmpty())) return 1;
    // Without a selector the choice is made by muting: the wanted sources are unmuted and the
    // others muted.
    for (int32_t s = 0; s < destination->sources.Count(); ++s)
      SetMute(destination->sources[s], !isSelected(destination->sources[s].lineName));
    return 1;
  }

  const DWORD items = control->cMultipleItems;
  std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(items);
  MIXERCONTROLDETAILS request = Details(*control, 1, sizeof(MIXERCONTROLDETAILS_LISTTEXTW), texts.data());
  // The selector's item texts tell which source each item stands for. If they cannot be read, item
  // i is taken to be source i.
  const bool named =
      items > 0 &&
      mixerGetControlDetailsW(MixerObject(destination->mixerId), &request,
                              MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_LISTTEXT) == MMSYSERR_NOERROR;
  const DWORD channels = ValueChannels(*destination, *control);
  std::vector<MIXERCONTROLDETAILS_BOOLEAN> values;
  // On a uniform mux with items X, Y and Z and primary Y, the values become 0, 1, 0; source Y is
  // unmuted, and X and Z are muted.
  for (DWORD i = 0; i < items; ++i) {
    const GString name = named ? NameOf(texts[i].szName) : destination->sources[int32_t(i)].lineName;
    const bool selected = isSelected(name);
    for (int32_t s = 0; s < destination->sources.Count(); ++s)
      if (SameText(destination->sources[s].lineName, name)) SetMute(destination->sources[s], !selected);
    for (DWORD c = 0; c < channels; ++c) values.push_back({selected ? 1 : 0});
  }

  // Where the card plays back: wave out on, and the inputs off unless both
  // kinds are recorded from this mixer.
  MutePlaybackInputs(*mixer, secondary == nullptr);

  // The selector is written after the mutes, and its success alone decides the result; mutes the
  // driver refuses are not reported.
  MIXERCONTROLDETAILS details =
      Details(*control, channels, sizeof(MIXERCONTROLDETAILS_BOOLEAN), values.data());
  return mixerSetControlDetails(MixerObject(destination->mixerId), &details,
                                MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE) == MMSYSERR_NOERROR
             ? 1
             : 0;
}

// Goes through each mixer with the same driver version, since playback and recording may be
// separate mixers of one card. Wave out is tested first, so a source that passes both tests is
// unmuted.
void CCobrel::MutePlaybackInputs(const MixerDeviceRecord& mixer, bool mute) {
  for (int32_t m = 0; m < m_mixers.Count(); ++m) {
    const MixerDeviceRecord& other = m_mixers[m];
    if (other.caps.vDriverVersion != mixer.caps.vDriverVersion) continue;
    for (int32_t d = 0; d < other.lines.Count(); ++d) {
      const MixerLineRecord& playback = other.lines[d];
      if (!IsPlaybackDestination(playback)) continue;
      SetMute(playback, false);
      for (int32_t s = 0; s < playback.sources.Count(); ++s) {
        const MixerLineRecord& source = playback.sources[s];
        if (IsPlaybackWave(source))
          SetMute(source, false);
        else if (IsPlaybackInput(source))
          SetMute(source, mute);
      }
    }
  }
}

// ---------------------------------------------------------------- device watch

void CCobrel::TimerProc(HWND, UINT, uintptr_t timerId, DWORD) { CobrelObject().OnTimer(timerId); }

// Checks the mixers against the stored ones and enumerates again if they differ. A tick that was
// already on its way when its timer was replaced or removed has another id and is ignored.
void CCobrel::OnTimer(uintptr_t timerId) {
  if (timerId == 0 || timerId != m_timerId) return;
  bool changed = false;
  {
    GAutoLock lock(m_lock);
    const UINT count = mixerGetNumDevs();
    // A different count settles the matter without reading each mixer's capabilities.
    if (count != UINT(m_mixers.Count())) {
      Enumerate(&changed);
    } else {
      for (UINT m = 0; m < count; ++m) {
        MIXERCAPSW caps{};
        if (!ReadCaps(m, caps)) continue;
        bool known = false;
        // The whole capability records are compared, so a card swapped for another is noticed even
        // if the count stays the same. The order of the mixers does not matter.
        for (int32_t r = 0; r < m_mixers.Count() && !known; ++r)
          known = std::memcmp(&m_mixers[r].caps, &caps, sizeof(caps)) == 0;
        if (!known) {
          Enumerate(&changed);
          break;
        }
      }
    }
  }
  // Called after the lock is released, so the client can query the new lists without this thread
  // holding them. A record merely refreshed under the same name is not reported.
  if (changed && m_callback) m_callback(CapNone, RecDeviceChanged, 0, nullptr, m_user);
}
