// The waveIn and mixer calls of the multimedia library, with the Windows
// record layouts (byte-packed, as the originals), over the card model of
// sim_cards.h. Only what a waveIn back end needs: device counts and
// capabilities, recording through a callback function, and the mixer's
// lines, controls and control details.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

// Lets a waveIn back end record and work a card's mixer through Windows-shaped calls and records.
// A recording runs through one HWAVEIN: open it with a format and a callback, prepare each
// WAVEHDR, queue it, start, take the filled buffers in WIM_DATA and queue them again, then reset,
// unprepare and close. On the mixer side a caller goes from a mixer object to its lines, from a
// line to its controls and from a control to its values. The flags word of those calls says both
// what the object handle means and how the item is looked up.
#define MM_API __attribute__((visibility("default")))

namespace mm {

using MMRESULT = UINT;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using WCHAR = char16_t;
using MMVERSION = UINT;

// The struct is only a tag that gives the handle its own pointer type, so an HWAVEIN cannot be
// passed where an HMIXER is wanted without a cast.
struct HWAVEIN__;
using HWAVEIN = HWAVEIN__*;
// A mixer object: with MIXER_OBJECTF_MIXER the mixer id, with
// MIXER_OBJECTF_WAVEIN a waveIn device id, cast to the handle type.
struct HMIXEROBJ__;
using HMIXEROBJ = HMIXEROBJ__*;
// The result carries a number, not an address, so it must not be dereferenced, and id 0 gives a
// null handle that is still a valid object. Pass a UINT such as 0u: a plain 0 fits this overload
// and the HMIXER one equally well and does not compile.
inline HMIXEROBJ MixerObject(UINT id) { return reinterpret_cast<HMIXEROBJ>(UINT_PTR(id)); }
// An open mixer (mixerOpen); as a mixer object with MIXER_OBJECTF_HMIXER.
struct HMIXER__;
using HMIXER = HMIXER__*;
// Keeps the pointer value as it is. Nothing in the result tells it from a cast id, so the flags
// passed with it must say MIXER_OBJECTF_HMIXER.
inline HMIXEROBJ MixerObject(HMIXER mixer) { return reinterpret_cast<HMIXEROBJ>(mixer); }

// The name lengths count WCHARs, not bytes, and include the terminating zero: 32 means 31
// characters of text in 64 bytes.
constexpr UINT MAXPNAMELEN = 32;
constexpr UINT MIXER_SHORT_NAME_CHARS = 16;
constexpr UINT MIXER_LONG_NAME_CHARS = 64;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
// Wave errors start at 32 and mixer errors at 1024, so one MMRESULT can carry general, wave and
// mixer codes without overlap.
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;
constexpr MMRESULT MIXERR_INVALLINE = 1024;
constexpr MMRESULT MIXERR_INVALCONTROL = 1025;
constexpr MMRESULT MIXERR_INVALVALUE = 1026;

// ---------------------------------------------------------------- waveIn

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;

// dwFormats bits: rate 1 = 11025, 2 = 22050, 4 = 44100 Hz; M/S mono/stereo; 08/16 bits.
constexpr DWORD WAVE_FORMAT_1M08 = 0x00000001;
// Each rate takes four bits in the order mono 8, stereo 8, mono 16, stereo 16. A dwFormats of
// 0xC00 thus means 44100 Hz at 16 bits, mono and stereo.
constexpr DWORD WAVE_FORMAT_1S08 = 0x00000002;
constexpr DWORD WAVE_FORMAT_1M16 = 0x00000004;
constexpr DWORD WAVE_FORMAT_1S16 = 0x00000008;
constexpr DWORD WAVE_FORMAT_2M08 = 0x00000010;
constexpr DWORD WAVE_FORMAT_2S08 = 0x00000020;
constexpr DWORD WAVE_FORMAT_2M16 = 0x00000040;
constexpr DWORD WAVE_FORMAT_2S16 = 0x00000080;
constexpr DWORD WAVE_FORMAT_4M08 = 0x00000100;
constexpr DWORD WAVE_FORMAT_4S08 = 0x00000200;
constexpr DWORD WAVE_FORMAT_4M16 = 0x00000400;
constexpr DWORD WAVE_FORMAT_4S16 = 0x00000800;

constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
// The callback kind is a number within these bits, not a set of flags: mask first, then compare
// the whole value. Flags of 0x30001 masked give 0x30000, CALLBACK_FUNCTION.
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
// Lies outside CALLBACK_TYPEMASK, so it can be combined with a callback kind.
constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;

constexpr UINT WIM_OPEN = 0x3BE;
constexpr UINT WIM_CLOSE = 0x3BF;
constexpr UINT WIM_DATA = 0x3C0;

constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;
constexpr DWORD WHDR_BEGINLOOP = 0x00000004;
constexpr DWORD WHDR_ENDLOOP = 0x00000008;
// While this is set the driver holds the header, so neither the header nor its data may be freed
// or unprepared.
constexpr DWORD WHDR_INQUEUE = 0x00000010;

#pragma pack(push, 1)
struct WAVEINCAPSW {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
};

// The caller owns both the header and the memory at lpData and must keep them in place until the
// buffer comes back. The size follows the pointer width, 32 bytes with 32-bit pointers and 48 with
// 64-bit ones, so pass sizeof as headerBytes.
struct WAVEHDR {
  char* lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};
#pragma pack(pop)
// 2 + 2 + 4 + 64 + 4 + 2 + 2 = 80; natural alignment would give the same, so this mainly guards
// the type widths.
static_assert(sizeof(WAVEINCAPSW) == 80);

// (handle, message, instance, param1, param2); for WIM_DATA param1 is the WAVEHDR*.
using WAVEINPROC = void (*)(HWAVEIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR param2);

MM_API UINT waveInGetNumDevs();
MM_API MMRESULT waveInGetDevCapsW(UINT_PTR deviceId, WAVEINCAPSW* caps, UINT capsBytes);
// CALLBACK_FUNCTION (callback is a WAVEINPROC) or CALLBACK_NULL. WIM_OPEN and
// WIM_CLOSE come on the caller's thread during open and close, WIM_DATA on
// the device's driver thread; a WAVEINPROC may queue buffers again.
MM_API MMRESULT waveInOpen(HWAVEIN* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                           DWORD_PTR instance, DWORD flags);
// By the Windows contract a device with buffers still queued is not closed (WAVERR_STILLPLAYING),
// so call waveInReset first.
MM_API MMRESULT waveInClose(HWAVEIN handle);
MM_API MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT headerBytes);
MM_API MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT headerBytes);
// The header must have gone through waveInPrepareHeader; one preparation serves for repeated
// queueing.
MM_API MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT headerBytes);
MM_API MMRESULT waveInStart(HWAVEIN handle);
MM_API MMRESULT waveInStop(HWAVEIN handle);
// Stops and hands every queued buffer back (WIM_DATA, marked done) before it
// returns; a WIM_DATA under way on the driver thread ends first.
MM_API MMRESULT waveInReset(HWAVEIN handle);

// ---------------------------------------------------------------- mixer

constexpr DWORD MIXER_OBJECTF_HANDLE = 0x80000000u;
// Zero, so it cannot be tested as a bit: mask with MIXER_OBJECTF_TYPEMASK and compare. Flags
// without an object type therefore mean a mixer id.
constexpr DWORD MIXER_OBJECTF_MIXER = 0x00000000u;
constexpr DWORD MIXER_OBJECTF_WAVEOUT = 0x10000000u;
constexpr DWORD MIXER_OBJECTF_WAVEIN = 0x20000000u;
constexpr DWORD MIXER_OBJECTF_TYPEMASK = 0xF0000000u;
constexpr DWORD MIXER_OBJECTF_HMIXER = MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_MIXER;

constexpr DWORD MIXER_GETLINEINFOF_DESTINATION = 0x00000000;
constexpr DWORD MIXER_GETLINEINFOF_SOURCE = 0x00000001;
constexpr DWORD MIXER_GETLINEINFOF_LINEID = 0x00000002;
// The query kinds are numbers, not bits: 3 is also SOURCE | LINEID, so compare the value under the
// query mask. The object type sits in the top four bits of the same word; a lookup by line id on
// an open mixer is 0x80000002.
constexpr DWORD MIXER_GETLINEINFOF_COMPONENTTYPE = 0x00000003;
constexpr DWORD MIXER_GETLINEINFOF_QUERYMASK = 0x0000000F;

constexpr DWORD MIXER_GETLINECONTROLSF_ALL = 0x00000000;
constexpr DWORD MIXER_GETLINECONTROLSF_ONEBYID = 0x00000001;
constexpr DWORD MIXER_GETLINECONTROLSF_ONEBYTYPE = 0x00000002;
constexpr DWORD MIXER_GETLINECONTROLSF_QUERYMASK = 0x0000000F;

constexpr DWORD MIXER_GETCONTROLDETAILSF_VALUE = 0x00000000;
constexpr DWORD MIXER_GETCONTROLDETAILSF_LISTTEXT = 0x00000001;
constexpr DWORD MIXER_GETCONTROLDETAILSF_QUERYMASK = 0x0000000F;
constexpr DWORD MIXER_SETCONTROLDETAILSF_VALUE = 0x00000000;
constexpr DWORD MIXER_SETCONTROLDETAILSF_QUERYMASK = 0x0000000F;

constexpr DWORD MIXERLINE_LINEF_ACTIVE = 0x00000001;
constexpr DWORD MIXERLINE_LINEF_DISCONNECTED = 0x00008000;
constexpr DWORD MIXERLINE_LINEF_SOURCE = 0x80000000u;

constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_UNDEFINED = 0x0000;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_DIGITAL = 0x0001;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_LINE = 0x0002;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_MONITOR = 0x0003;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 0x0004;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_HEADPHONES = 0x0005;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_TELEPHONE = 0x0006;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 0x0007;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_VOICEIN = 0x0008;
// Source types start at 0x1000 and destination types stay below it, so one dwComponentType field
// tells the two apart.
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED = 0x1000;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_DIGITAL = 0x1001;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_LINE = 0x1002;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE = 0x1003;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER = 0x1004;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC = 0x1005;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE = 0x1006;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER = 0x1007;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT = 0x1008;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY = 0x1009;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_ANALOG = 0x100A;

constexpr DWORD MIXERLINE_TARGETTYPE_UNDEFINED = 0;
constexpr DWORD MIXERLINE_TARGETTYPE_WAVEOUT = 1;
constexpr DWORD MIXERLINE_TARGETTYPE_WAVEIN = 2;

// A control type is put together from a class in the top four bits, a subclass, a unit and a small
// number for the exact kind. Masking with this gives the class alone: 0x50030001 (volume) becomes
// 0x50000000, a fader.
constexpr DWORD MIXERCONTROL_CT_CLASS_MASK = 0xF0000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_CUSTOM = 0x00000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_METER = 0x10000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_SWITCH = 0x20000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_NUMBER = 0x30000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_SLIDER = 0x40000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_FADER = 0x50000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_TIME = 0x60000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_LIST = 0x70000000u;
constexpr DWORD MIXERCONTROL_CT_SC_LIST_SINGLE = 0x00000000u;
constexpr DWORD MIXERCONTROL_CT_SC_LIST_MULTIPLE = 0x01000000u;
constexpr DWORD MIXERCONTROL_CT_UNITS_BOOLEAN = 0x00010000u;
constexpr DWORD MIXERCONTROL_CT_UNITS_SIGNED = 0x00020000u;
constexpr DWORD MIXERCONTROL_CT_UNITS_UNSIGNED = 0x00030000u;

constexpr DWORD MIXERCONTROL_CONTROLTYPE_BOOLEAN =
    MIXERCONTROL_CT_CLASS_SWITCH | MIXERCONTROL_CT_UNITS_BOOLEAN;
// The specific kinds add a number to their general type: BOOLEAN is 0x20010000, ONOFF 0x20010001
// and MUTE 0x20010002.
constexpr DWORD MIXERCONTROL_CONTROLTYPE_ONOFF = MIXERCONTROL_CONTROLTYPE_BOOLEAN + 1;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MUTE = MIXERCONTROL_CONTROLTYPE_BOOLEAN + 2;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_FADER = MIXERCONTROL_CT_CLASS_FADER | MIXERCONTROL_CT_UNITS_UNSIGNED;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_VOLUME = MIXERCONTROL_CONTROLTYPE_FADER + 1;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_SINGLESELECT =
    MIXERCONTROL_CT_CLASS_LIST | MIXERCONTROL_CT_SC_LIST_SINGLE | MIXERCONTROL_CT_UNITS_BOOLEAN;
// 0x70010001. It differs from MIXERCONTROL_CONTROLTYPE_MIXER, 0x71010001, only in the subclass bit
// that allows several items to be selected at once.
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MUX = MIXERCONTROL_CONTROLTYPE_SINGLESELECT + 1;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT =
    MIXERCONTROL_CT_CLASS_LIST | MIXERCONTROL_CT_SC_LIST_MULTIPLE | MIXERCONTROL_CT_UNITS_BOOLEAN;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MIXER = MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT + 1;

// A uniform control has one value for all channels of its line, so its details are passed with
// cChannels 1.
constexpr DWORD MIXERCONTROL_CONTROLF_UNIFORM = 0x00000001;
constexpr DWORD MIXERCONTROL_CONTROLF_MULTIPLE = 0x00000002;
constexpr DWORD MIXERCONTROL_CONTROLF_DISABLED = 0x80000000u;

#pragma pack(push, 1)
struct MIXERCAPSW {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD fdwSupport;
  DWORD cDestinations;
};

// The caller sets cbStruct and the fields the chosen query looks up by; the call fills in the
// rest. Packing puts dwUser at offset 20, which is unaligned for a 64-bit value, so do not take a
// plain pointer to it.
struct MIXERLINEW {
  DWORD cbStruct;
  DWORD dwDestination;
  DWORD dwSource;
  DWORD dwLineID;
  DWORD fdwLine;
  DWORD_PTR dwUser;
  DWORD dwComponentType;
  DWORD cChannels;
  DWORD cConnections;
  DWORD cControls;
  WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
  WCHAR szName[MIXER_LONG_NAME_CHARS];
  struct {
    DWORD dwType;
    DWORD dwDeviceID;
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
  } Target;
};

struct MIXERCONTROLW {
  DWORD cbStruct;
  DWORD dwControlID;
  DWORD dwControlType;
  DWORD fdwControl;
  DWORD cMultipleItems;
  WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
  WCHAR szName[MIXER_LONG_NAME_CHARS];
  union {
    struct {
      LONG lMinimum;
      LONG lMaximum;
    };
    struct {
      DWORD dwMinimum;
      DWORD dwMaximum;
    };
    // Six DWORDs fix the union at 24 bytes whichever member is used. Signed and unsigned bounds
    // share the same bytes, so the control type decides which pair to read.
    DWORD dwReserved[6];
  } Bounds;
  union {
    DWORD cSteps;
    DWORD cbCustomData;
    DWORD dwReserved[6];
  } Metrics;
};

struct MIXERLINECONTROLSW {
  DWORD cbStruct;
  DWORD dwLineID;
  // The query kind picks the member: the control id for ONEBYID, the control type for ONEBYTYPE.
  union {
    DWORD dwControlID;
    DWORD dwControlType;
  };
  DWORD cControls;
  // The size of one array element, not of the whole array; pamxctrl points to the caller's room
  // for cControls elements.
  DWORD cbmxctrl;
  MIXERCONTROLW* pamxctrl;
};

// paDetails is the caller's array, one element of cbDetails bytes per channel, times
// cMultipleItems for a control with several items. A stereo volume needs 2 elements of 4 bytes; a
// mux with 5 items and cChannels 1 needs 5 elements.
struct MIXERCONTROLDETAILS {
  DWORD cbStruct;
  DWORD dwControlID;
  DWORD cChannels;
  union {
    HWND hwndOwner;
    // Must be 0 for a control without multiple items.
    DWORD cMultipleItems;
  };
  DWORD cbDetails;
  void* paDetails;
};

struct MIXERCONTROLDETAILS_UNSIGNED {
  DWORD dwValue;
};

struct MIXERCONTROLDETAILS_BOOLEAN {
  LONG fValue;
};

struct MIXERCONTROLDETAILS_LISTTEXTW {
  DWORD dwParam1;  // the item's line id
  DWORD dwParam2;  // the item's component type
  WCHAR szName[MIXER_LONG_NAME_CHARS];
};
#pragma pack(pop)
static_assert(sizeof(MIXERCAPSW) == 80);
// 20 bytes before dwUser and 256 after it, so 284 with 64-bit pointers.
static_assert(sizeof(MIXERLINEW) == 276 + sizeof(DWORD_PTR));  // 280 with 32-bit pointers
// 20 for the five DWORDs, 32 + 128 for the names and 24 + 24 for the unions.
static_assert(sizeof(MIXERCONTROLW) == 228);
static_assert(sizeof(MIXERCONTROLDETAILS_LISTTEXTW) == 136);

MM_API UINT mixerGetNumDevs();
// Opens mixer id (flags MIXER_OBJECTF_MIXER; no callback is made: callback
// and instance are not used). The handle stays valid until mixerClose, also
// when the card is removed meanwhile (calls then fail).
MM_API MMRESULT mixerOpen(HMIXER* mixer, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MM_API MMRESULT mixerClose(HMIXER mixer);
MM_API MMRESULT mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags);
MM_API MMRESULT mixerGetDevCapsW(UINT_PTR mixerId, MIXERCAPSW* caps, UINT capsBytes);
MM_API MMRESULT mixerGetLineInfoW(HMIXEROBJ object, MIXERLINEW* line, DWORD flags);
MM_API MMRESULT mixerGetLineControlsW(HMIXEROBJ object, MIXERLINECONTROLSW* controls, DWORD flags);
MM_API MMRESULT mixerGetControlDetailsW(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags);
// Takes the same record as the get call, but here paDetails is input.
MM_API MMRESULT mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags);

}  // namespace mm
