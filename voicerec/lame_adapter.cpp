// The stream calls over libmp3lame's lame_* functions, resolved at run time;
// the declarations come from LAME's own header, the library is not linked.
#include "voicerec/lame_adapter.h"

#include <dlfcn.h>
#include <lame/lame.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/os/folders.h"
#include "voicerec/be_config.h"
#include "voicerec/debug_output.h"

#ifndef SORVANE_SYSTEM_LIBRARY_DIR
#define SORVANE_SYSTEM_LIBRARY_DIR "/usr/lib"
#endif

namespace sorvane {

namespace {

// The one list of LAME functions used here. It declares the pointers and drives their lookup, so a
// function added here gets both, and a library lacking any of them is refused.
#define LAME_FUNCTIONS(X)                \
  X(lame_init)                           \
  X(lame_set_in_samplerate)              \
  X(lame_set_num_channels)               \
  X(lame_set_out_samplerate)             \
  X(lame_set_brate)                      \
  X(lame_set_mode)                       \
  X(lame_set_VBR)                        \
  X(lame_set_copyright)                  \
  X(lame_set_original)                   \
  X(lame_set_extension)                  \
  X(lame_set_error_protection)           \
  X(lame_set_disable_reservoir)          \
  X(lame_set_bWriteVbrTag)               \
  X(lame_set_strict_ISO)                 \
  X(lame_set_quality)                    \
  X(lame_set_emphasis)                   \
  X(lame_set_write_id3tag_automatic)     \
  X(lame_init_params)                    \
  X(lame_encode_buffer)                  \
  X(lame_encode_buffer_interleaved)      \
  X(lame_encode_flush)                   \
  X(lame_close)

struct LameFunctions {
#define DECLARE(name) decltype(&::name) name = nullptr;
  LAME_FUNCTIONS(DECLARE)
#undef DECLARE
};

std::mutex g_loadMutex;
bool g_loaded = false;  // written under g_loadMutex; read after a successful load
// Filled whole before g_loaded is set and not changed afterwards, so the stream calls read it
// without the lock.
LameFunctions g_lame;

// What an HBE_STREAM handle points to, from beInitStream until beCloseStream frees it.
struct LameStream {
  lame_global_flags* flags = nullptr;
  int channels = 2;
};

bool IsMpeg1Rate(DWORD rate) { return rate == 32000 || rate == 44100 || rate == 48000; }
// The rates 8000, 11025 and 12000 are in neither list, so beInitStream refuses them as output.
bool IsMpeg2Rate(DWORD rate) { return rate == 16000 || rate == 22050 || rate == 24000; }

}  // namespace

// Tries the folder from the environment, then the one beside this library, then the system folder.
// The folder from the environment is taken without a check that the file exists, so a missing file
// there makes the load fail instead of moving on.
std::string LameLibraryPath() {
  const char* dir = std::getenv(kLameFolderSetting);
  if (dir && *dir) {
    // Only this folder, so a test's library never mixes with the system's.
    if (dir[0] == '/') return std::string(dir) + (std::string(dir).back() == '/' ? "" : "/") + kLameFileName;
    DebugOutput("%s must be an absolute path; \"%s\" is ignored\n", kLameFolderSetting, dir);
  }
  const std::string beside = os::FolderOf(os::ModulePath(reinterpret_cast<const void*>(&LoadLameEncoder)));
  if (!beside.empty()) {
    const std::string path = beside + "/" + kLameFileName;
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return std::string(SORVANE_SYSTEM_LIBRARY_DIR) + "/" + kLameFileName;
}

bool LoadLameEncoder() {
  std::lock_guard lock(g_loadMutex);
  // A failed load is not remembered, so the next call tries again.
  if (g_loaded) return true;
  const std::string path = LameLibraryPath();
  // RTLD_NOW makes unresolved symbols fail here instead of at a first encoder call, and RTLD_LOCAL
  // keeps LAME's symbols from serving other modules.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    DebugOutput("Error loading lame_enc.DLL: %s: %s\n", path.c_str(), why ? why : "");
    return false;
  }
  // Collected in a local copy, so g_lame stays untouched when a function is missing.
  LameFunctions found;
  std::string missing;
  // Clears an older error, so that the text read after a failed dlsym belongs to it.
  dlerror();
#define RESOLVE(name)                                                          \
  if (missing.empty()) {                                                       \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(module, #name)); \
    if (!found.name) {                                                         \
      const char* why = dlerror();                                             \
      missing = why ? why : #name;                                             \
    }                                                                          \
  }
  LAME_FUNCTIONS(RESOLVE)
#undef RESOLVE
  if (!missing.empty()) {
    DebugOutput("Unable to get LAME interfaces: %s: %s\n", path.c_str(), missing.c_str());
    dlclose(module);
    return false;
  }
  g_lame = found;
  g_loaded = true;  // stays loaded until the process ends
  return true;
}

// Checks the record before it creates anything. On a failure after the null check the handle is 0,
// and the two sizes are written on success only.
BE_ERR beInitStream(const BE_CONFIG* config, DWORD* samples, DWORD* bufferSize, HBE_STREAM* stream) {
  if (!config || !samples || !bufferSize || !stream) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  *stream = 0;
  {
    std::lock_guard lock(g_loadMutex);
    if (!g_loaded) return BE_ERR_INVALID_FORMAT;
  }
  if (config->dwConfig != BE_CONFIG_LAME) return BE_ERR_INVALID_FORMAT;
  const auto& c = config->format.LHV1;
  if (c.dwStructVersion < CURRENT_STRUCT_VERSION || c.dwStructSize < sizeof(BE_CONFIG))
    return BE_ERR_INVALID_FORMAT;
  const DWORD outRate = c.dwReSampleRate ? c.dwReSampleRate : c.dwSampleRate;
  // The MPEG version follows from the output rate; a record asking another is refused.
  const bool rateFits = c.dwMpegVersion == MPEG1 ? IsMpeg1Rate(outRate)
                        : c.dwMpegVersion == MPEG2 ? IsMpeg2Rate(outRate)
                                                   : false;
  // Only constant bit rate is offered (no VBR, ABR or quality presets).
  const bool constantRate = !c.bEnableVBR && (c.nPreset == LQP_CBR || c.nPreset == LQP_NOPRESET ||
                                               c.nPreset == LQP_NORMAL_QUALITY);
  if (!rateFits || !constantRate || c.nMode < BE_MP3_MODE_STEREO || c.nMode > BE_MP3_MODE_MONO ||
      c.dwBitrate == 0 || c.dwSampleRate == 0)
    return BE_ERR_INVALID_FORMAT_PARAMETERS;

  auto* s = new (std::nothrow) LameStream;
  if (!s) return BE_ERR_NO_MORE_HANDLES;
  s->channels = c.nMode == BE_MP3_MODE_MONO ? 1 : 2;
  s->flags = g_lame.lame_init();
  if (!s->flags) {
    delete s;
    return BE_ERR_NO_MORE_HANDLES;
  }
  lame_global_flags* f = s->flags;
  g_lame.lame_set_num_channels(f, s->channels);
  g_lame.lame_set_in_samplerate(f, int(c.dwSampleRate));
  g_lame.lame_set_out_samplerate(f, int(outRate));
  // The range check above makes this cast valid: the four BE_MP3_MODE values equal LAME's own.
  g_lame.lame_set_mode(f, MPEG_mode(c.nMode));
  g_lame.lame_set_VBR(f, vbr_off);
  g_lame.lame_set_brate(f, int(c.dwBitrate));
  g_lame.lame_set_emphasis(f, int(c.dwEmphasis));
  g_lame.lame_set_extension(f, c.bPrivate ? 1 : 0);  // the private bit
  g_lame.lame_set_error_protection(f, c.bCRC ? 1 : 0);
  g_lame.lame_set_copyright(f, c.bCopyright ? 1 : 0);
  g_lame.lame_set_original(f, c.bOriginal ? 1 : 0);
  g_lame.lame_set_bWriteVbrTag(f, c.bWriteVBRHeader ? 1 : 0);
  g_lame.lame_set_disable_reservoir(f, c.bNoRes ? 1 : 0);
  g_lame.lame_set_strict_ISO(f, c.bStrictIso ? 1 : 0);
  g_lame.lame_set_write_id3tag_automatic(f, 0);
  // A quality is given as its value in the low byte and its complement in the high one.
  const unsigned low = c.nQuality & 0xFFu, high = (c.nQuality >> 8) & 0xFFu;
  // Quality 2 arrives as 0xFD02, since the complement of 0x02 is 0xFD. A plain 0 does not match,
  // so LAME keeps its default.
  if (high == (~low & 0xFFu)) g_lame.lame_set_quality(f, int(low));
  // Applies the settings, so it comes after the setters and before the first encode call.
  if (g_lame.lame_init_params(f) < 0) {
    g_lame.lame_close(f);
    delete s;
    return BE_ERR_INVALID_FORMAT_PARAMETERS;
  }
  // One MPEG frame holds 1152 samples per channel for MPEG-1 and 576 for MPEG-2. Stereo at 44100
  // gives 2304 samples and 1152 * 5 / 4 + 7200 = 8640 bytes.
  const DWORD framesPerChunk = outRate >= 32000 ? 1152 : 576;
  *samples = framesPerChunk * DWORD(s->channels);
  *bufferSize = DWORD(EncodeBoundBytes(framesPerChunk));
  *stream = reinterpret_cast<HBE_STREAM>(s);
  return BE_ERR_SUCCESSFUL;
}

BE_ERR beEncodeChunk(HBE_STREAM stream, DWORD samples, const int16_t* pcm, BYTE* output, DWORD* outputBytes) {
  auto* s = reinterpret_cast<LameStream*>(stream);
  if (!s || !output || !outputBytes || (samples && !pcm)) return BE_ERR_INVALID_HANDLE;
  *outputBytes = 0;
  // Keeps the frame count and the capacity derived from it within int: 16777216 frames give
  // 20978720 bytes.
  if (samples / DWORD(s->channels) > (1u << 24)) return BE_ERR_INVALID_FORMAT_PARAMETERS;
  const int frames = int(samples / DWORD(s->channels));
  auto* in = const_cast<short*>(pcm);
  const int capacity = int(EncodeBoundBytes(size_t(frames)));
  // LAME's interleaved call reads two samples a frame, so mono goes through the two-buffer call
  // with the same buffer as left and right. A result of 0 is normal while LAME gathers a full
  // frame.
  const int written = s->channels == 1
                          ? g_lame.lame_encode_buffer(s->flags, in, in, frames, output, capacity)
                          : g_lame.lame_encode_buffer_interleaved(s->flags, in, frames, output, capacity);
  // LAME returns -1 for an output buffer that is too small.
  if (written < 0) return written == -1 ? BE_ERR_BUFFER_TOO_SMALL : BE_ERR_INVALID_FORMAT_PARAMETERS;
  *outputBytes = DWORD(written);
  return BE_ERR_SUCCESSFUL;
}

BE_ERR beDeinitStream(HBE_STREAM stream, BYTE* output, DWORD* outputBytes) {
  auto* s = reinterpret_cast<LameStream*>(stream);
  if (!s || !output || !outputBytes) return BE_ERR_INVALID_HANDLE;
  *outputBytes = 0;
  // Writes the last frames but frees nothing; beCloseStream still has to follow.
  const int written = g_lame.lame_encode_flush(s->flags, output, int(kFlushBoundBytes));
  if (written < 0) return BE_ERR_BUFFER_TOO_SMALL;
  *outputBytes = DWORD(written);
  return BE_ERR_SUCCESSFUL;
}

// Frees LAME's state and then the record, so the handle is dead afterwards. Samples still buffered
// are lost unless beDeinitStream ran first.
BE_ERR beCloseStream(HBE_STREAM stream) {
  auto* s = reinterpret_cast<LameStream*>(stream);
  if (!s) return BE_ERR_INVALID_HANDLE;
  g_lame.lame_close(s->flags);
  delete s;
  return BE_ERR_SUCCESSFUL;
}

}  // namespace sorvane
