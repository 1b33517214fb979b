/*
 * Holds the sound settings of a recording and passes device calls on to the audio front. The
 * device objects keep no selection, volume or enabled state; they ask the front each time, by kind
 * or stream name. The capture format is stored as raw bytes under a lock, since its length varies
 * with the extension that follows the header.
 */
#include "sdk/recorder/rec_audio.h"

#include <cmath>
#include <cstring>

int CRecAudio::CAudioDev::DevCount() { return int(m_front->DeviceCount(m_kind)); }

const char16_t* CRecAudio::CAudioDev::DevName(int index) {
  return m_front->DeviceInfo(m_kind, unsigned(index)).name;
}

const char16_t* CRecAudio::CAudioDev::DevId(int index) {
  return m_front->DeviceInfo(m_kind, unsigned(index)).id;
}

const char16_t* CRecAudio::CAudioDev::Current() { return m_front->CurrentSelected(m_kind); }
int CRecAudio::CAudioDev::SetCurrent(const char16_t* id) { return m_front->SelectDevice(m_kind, id); }
int CRecAudio::CAudioDev::IsEnabled() { return m_front->TypeIsEnabled(m_kind); }
int CRecAudio::CAudioDev::Enable() { return m_front->EnableType(m_kind, 1); }
int CRecAudio::CAudioDev::Disable() { return m_front->EnableType(m_kind, 0); }

float CRecAudio::CAudioDev::Volume() {
  const int raw = m_front->DeviceVolume(StreamName());
  return raw < 0 ? 0.0f : float(raw / 65535.0);
}

int CRecAudio::CAudioDev::SetVolume(float volume) {
  int raw;
  // NaN is caught first because it fails both comparisons and has no defined conversion to int. A
  // volume of 0.5 gives 32767, the fraction being cut.
  if (std::isnan(volume) || volume < 0) raw = 0;
  else if (volume > 1) raw = 65535;
  else raw = int(volume * 65535);
  m_front->SetDeviceVolume(StreamName(), raw);
  // Set for the selected device as well as the stream name, though Volume reads back only the
  // latter.
  m_front->SetDeviceVolume(Current(), raw);
  return 1;
}

CRecAudio::CRecAudio(IVarnel* front)
    : m_front(front), m_output(IVarnel::CapOutput, front), m_input(IVarnel::CapInput, front) {
  // Gives 16-bit stereo at 44100 Hz, so a format exists before the host sets one.
  SetCaptureFormatByCaps(0x800);
}

int CRecAudio::SetCaptureFormat(const WAVEFORMATEX* format) {
  if (!format) return 0;
  // 18 is the packed header size; an extensible format with cbSize 22 takes 40 bytes, all of which
  // the caller must supply.
  const size_t bytes = 18u + format->cbSize;
  std::lock_guard<std::mutex> lock(m_formatLock);
  m_format.assign(reinterpret_cast<const uint8_t*>(format),
                  reinterpret_cast<const uint8_t*>(format) + bytes);
  return 1;
}

int CRecAudio::SetCaptureFormatByCaps(unsigned flags) {
  int channels, rate;
  // The first match wins: 0x880 gives stereo at 44100. With none of these bits the stored format
  // stays as it was.
  if (flags & 0x800) channels = 2, rate = 44100;
  else if (flags & 0x80) channels = 2, rate = 22050;
  else if (flags & 0x400) channels = 1, rate = 44100;
  else if (flags & 0x40) channels = 1, rate = 22050;
  else return 0;
  WAVEFORMATEX format{};
  format.wFormatTag = 1;
  format.nChannels = WORD(channels);
  format.nSamplesPerSec = DWORD(rate);
  format.wBitsPerSample = 16;
  format.nBlockAlign = WORD(channels * 2);
  format.nAvgBytesPerSec = DWORD(channels * 2 * rate);
  format.cbSize = 0;
  return SetCaptureFormat(&format);
}

// The pointer leads into the stored bytes and holds only until the next SetCaptureFormat;
// CaptureFormatCopy gives the caller its own.
const WAVEFORMATEX* CRecAudio::GetCaptureFormat() {
  std::lock_guard<std::mutex> lock(m_formatLock);
  return m_format.empty() ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(m_format.data());
}

std::vector<uint8_t> CRecAudio::CaptureFormatCopy() {
  std::lock_guard<std::mutex> lock(m_formatLock);
  return m_format;
}

int CRecAudio::SetEncodeParam(int codec, int bitrate) {
  m_codec = codec;
  m_bitrate = bitrate;
  return 1;
}

int CRecAudio::GetEncodeParam(int* codec) {
  if (codec) *codec = m_codec;
  return m_bitrate;
}

int CRecAudio::SetAloneSave(const char16_t* path) {
  m_aloneSave = path ? path : u"";
  return 1;
}

const char16_t* CRecAudio::GetAloneSave() { return m_aloneSave.Text(); }

int SetEncAudioParam(IRecAudio* audio, int channels, int sampleRate, int sampleFormat, int codec,
                     int bitrate) {
  // A WAVEFORMATEX holds 16-bit channels and 32-bit rates; a format that
  // does not fit would tell the encoder and the front something else.
  if (channels <= 0 || channels > 0xFFFF || sampleRate <= 0) return 0;
  WAVEFORMATEX format{};
  // Tag 3 is IEEE float; every sampleFormat other than 2 is stored as PCM.
  format.wFormatTag = sampleFormat == 2 ? 3 : 1;
  format.wBitsPerSample = sampleFormat != 0 ? 32 : 16;
  format.nChannels = WORD(channels);
  // Worked out in 64 bits so that oversized values are refused, not cut: 20000 channels of 32 bits
  // need 80000 bytes a block, above 65535.
  const uint64_t blockAlign = uint64_t(format.wBitsPerSample) * uint64_t(channels) / 8u;
  const uint64_t byteRate = blockAlign * uint64_t(sampleRate);
  if (blockAlign > 0xFFFF || byteRate > 0xFFFFFFFFull) return 0;
  format.nSamplesPerSec = DWORD(sampleRate);
  format.nBlockAlign = WORD(blockAlign);
  format.nAvgBytesPerSec = DWORD(byteRate);
  format.cbSize = 0;
  // Set only after the checks, so a refused format leaves codec and bitrate untouched.
  audio->SetEncodeParam(codec, bitrate);
  return audio->SetCaptureFormat(&format);
}
