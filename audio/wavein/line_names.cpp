/*
 * Sorts mixer lines by searching their names for English and Chinese words. ClassifyLine takes a
 * line's starting class through two steps in order: a recording source may first turn into an
 * output, and what is still an input may then be dropped. InputPreference ranks a name by word
 * lists of its own. Nothing is stored between calls.
 */
#include "audio/wavein/line_names.h"

#include <string_view>

#include "platform/winmm/winmm.h"

namespace cobrel {
namespace {

// Searched case-sensitively.
const char16_t* const kNotOutputNames[] = {u"PC", u"Mono", u"Mic",  u"Line", u"Phone", u"Video", u"Midi",
                                           u"CD", u"麦",   u"辅助", u"视频", u"线路",  u"话"};
// Searched ignoring ASCII case.
const char16_t* const kExcludedInputNames[] = {u"PC", u"Mono", u"Phone", u"Video", u"Midi",
                                               u"CD", u"辅助", u"视频",  u"电话"};

bool Contains(const GString& text, const char16_t* needle, bool ignoreCase) {
  return text.Find(0, ignoreCase ? 0 : 1, GString(needle)) >= 0;
}

template <size_t N>
bool ContainsAny(const GString& text, const char16_t* const (&needles)[N], bool ignoreCase) {
  for (const char16_t* needle : needles)
    if (Contains(text, needle, ignoreCase)) return true;
  return false;
}

// "Phone" names a telephone line, not the end of "Microphone".
bool NamesTelephone(const GString& name) {
  const GString phone(u"Phone");
  // "Microphone" matches at 5 with "Micro" right before it, so the search goes on from 6.
  // "Headphone" matches at 4, too early for that prefix, and counts as a telephone.
  for (int32_t at = name.Find(0, 0, phone); at >= 0; at = name.Find(at + 1, 0, phone))
    if (at < 5 || name.Mid(at - 5, 5).Compare(u"Micro", 0) != 0) return true;
  return false;
}

bool NamesExcludedInput(const GString& name) {
  for (const char16_t* needle : kExcludedInputNames) {
    if (std::u16string_view(needle) == u"Phone" ? NamesTelephone(name) : Contains(name, needle, true))
      return true;
  }
  return false;
}

}  // namespace

int32_t ClassifyLine(int32_t lineClass, DWORD componentType, const GString& name) {
  if (lineClass == kLineInput && (componentType == mm::MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED ||
                                  componentType == mm::MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC ||
                                  componentType == mm::MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT ||
                                  componentType == mm::MIXERLINE_COMPONENTTYPE_SRC_ANALOG)) {
    // The stereo test comes first, so "Stereo Mic" becomes an output although "Mic" is in the
    // list.
    if (Contains(name, u"Stereo", true) || Contains(name, u"立体声", false) ||
        !ContainsAny(name, kNotOutputNames, false))
      lineClass = kLineOutput;
  }
  // A compact-disc source called "CD Audio" stays an input above, because "CD" is listed there,
  // and is dropped here.
  if (componentType != mm::MIXERLINE_COMPONENTTYPE_DST_WAVEIN && lineClass == kLineInput &&
      NamesExcludedInput(name))
    lineClass = kLineNeither;
  return lineClass;
}

int32_t InputPreference(const GString& name) {
  // Microphone words are tried before line words, so "Mic Line" gives 1.
  if (Contains(name, u"MIC", true) || Contains(name, u"麦", false) || Contains(name, u"Capt", true) ||
      Contains(name, u"捕获", false))
    return 1;
  if (Contains(name, u"Line", true) || Contains(name, u"线路", false) || Contains(name, u"Rec", true) ||
      Contains(name, u"录音", false))
    return 2;
  return 0;
}

}  // namespace cobrel
