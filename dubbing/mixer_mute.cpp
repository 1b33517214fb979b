/*
 * Mutes or unmutes one mixer line through a chain of calls: open the device, find the line by
 * component type, find its mute control, set that control. Each step uses an ID from the one
 * before. A failure up to finding the line gives an empty result, a later one gives a message.
 */
#include "dubbing/mixer_mute.h"

#include "platform/winmm/winmm.h"

namespace tessaro {

QString MixerLineMuteSteps(int line, bool mute) {
  using namespace mm;
  // Indexed by line, so the order must match MixerLineKind: 1 picks the microphone.
  static constexpr DWORD kComponent[] = {MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                                         MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER};
  if (line < 0 || line > 3 || mixerGetNumDevs() == 0) return {};
  HMIXER mixer = nullptr;
  if (mixerOpen(&mixer, 0, 0, 0, MIXER_OBJECTF_MIXER) != MMSYSERR_NOERROR) return {};
  QString message;
  MIXERLINEW info{};
  info.cbStruct = sizeof(info);
  info.dwComponentType = kComponent[line];
  if (mixerGetLineInfoW(MixerObject(mixer), &info, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) ==
      MMSYSERR_NOERROR) {
    MIXERCONTROLW control{};
    control.cbStruct = sizeof(control);
    MIXERLINECONTROLSW controls{};
    controls.cbStruct = sizeof(controls);
    controls.dwLineID = info.dwLineID;
    controls.dwControlType = MIXERCONTROL_CONTROLTYPE_MUTE;
    controls.cControls = 1;
    controls.cbmxctrl = sizeof(control);
    // The mixer writes the control's description into this one structure, hence a count of 1 and
    // the size of a single element above.
    controls.pamxctrl = &control;
    if (mixerGetLineControlsW(MixerObject(mixer), &controls, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) !=
        MMSYSERR_NOERROR) {
      message = QStringLiteral("GetLineInfo Error");
    } else {
      MIXERCONTROLDETAILS_BOOLEAN value{mute ? 1 : 0};
      MIXERCONTROLDETAILS details{};
      details.cbStruct = sizeof(details);
      details.dwControlID = control.dwControlID;
      // One channel with one value applies the setting to all channels of the line alike.
      details.cChannels = 1;
      details.cMultipleItems = 0;
      details.cbDetails = sizeof(value);
      details.paDetails = &value;
      if (mixerSetControlDetails(MixerObject(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE) !=
          MMSYSERR_NOERROR)
        message = QStringLiteral("SetControlDetails Error");
    }
  }
  // Reached whether or not the steps after the open succeeded, so the handle is not leaked.
  mixerClose(mixer);
  return message;
}

}  // namespace tessaro
