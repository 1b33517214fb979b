// The wave-recording library's calls that the voice recorder makes, over the
// device model of the Core Audio stand-in (PulseAudio, or simulated devices
// in tests; CASTDESK_AUDIO_MODEL chooses).
//
// Recording option (Sopra.ini, or none): 1 = the sound the machine plays
// (loopback of the default playback endpoint), 2 = the default capture
// endpoint (microphone), 3 = both, summed with saturation. Every source is
// converted into the format set by spxSetFormat.
//
// Results are 32-bit; 0 means failure. One recording at a time per process.
#pragma once

#include <cstdint>

#define SOPRA_API __attribute__((visibility("default")))

extern "C" {

// Called on the stand-in's capture thread with one buffer of whole frames in
// the set format. The first three arguments are reserved (0). The result is
// not used.
typedef int32_t (*SpxRecordCallback)(int32_t reserved1, int32_t reserved2, int32_t reserved3,
                                     const void* pcm, uint32_t bytes, intptr_t user);

// Reads the settings file (UTF-16 path). A missing file gives no option (-1)
// and succeeds; a file that cannot be read gives 0.
SOPRA_API int32_t spxInitSetting(const char16_t* path);
// The recording option: 1, 2, 3, or -1 when none is stored.
SOPRA_API int32_t spxGetOption();
// The format of the buffers: 1 or 2 channels, 8000..192000 Hz, 8 or 16 bits.
// Also checks that the option's devices exist and can be recorded from in it.
SOPRA_API int32_t spxSetFormat(uint16_t channels, int32_t samplesPerSec, int32_t bitsPerSample);
// Starts recording: buffers of bufferMs milliseconds (10..10000) go to the
// callback with the user value. 0 while a recording runs, without a format
// or when a device cannot be opened.
SOPRA_API int32_t spxBeginRecord(int32_t bufferMs, SpxRecordCallback callback, intptr_t user);
// Ends the recording; no callback follows its return. Called from the
// callback itself, no further callback follows the running one. 1 when a
// recording was ended, 0 when none ran.
SOPRA_API int32_t spxEndRecord();

// Forgets the settings read (option, file) and the format. A running
// recording goes on.
SOPRA_API int32_t spxUnInit();
// Active endpoints of the device model: render endpoints are the computer's
// sound (recorded by loopback), capture endpoints microphones. 0 for a null
// pointer or when the model cannot list them.
SOPRA_API int32_t spxGetDevCount(int32_t* renderCount, int32_t* captureCount);
// Sets the option (1, 2 or 3) for this session; 0 for other values.
SOPRA_API int32_t spxSetOption(int32_t option);
// Writes the option to the file spxInitSetting read, other keys kept, in one
// rename. 0 without such a file or when it cannot be written (a read-only
// folder): the option then lasts the session.
SOPRA_API int32_t spxSaveSetting();
// The advanced settings dialog, modal over window (a QWidget of this
// process; 0 or an unknown one: no owner): the recording source and the
// devices it uses. colours: nine 0xAARRGGBB values (border, title, accent,
// background, text, shade, button, button hover, level), or null for
// these defaults. 1 when confirmed (the option is then set and saved), 0
// when cancelled or without a QApplication.
SOPRA_API int32_t spxShowOptionDlg(intptr_t window, const uint32_t* colours, int32_t reserved);

}  // extern "C"
