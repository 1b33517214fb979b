// Rules of voice-over recording and of the volume controls without widgets:
// language texts with a number, voice-over file names, the stored hotkey,
// the recording-source list, the output volume knob and the ratio labels.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace tessaro {

// The text with the number in place of its first "%d"; every other "%"
// stays as written (the texts are not trusted as format strings).
QString FormatFirstNumber(const QString& text, int64_t number);

// Polls query() until it gives state, processing the GUI's events meanwhile;
// false when timeoutMs pass first (the player is taken as stuck).
bool WaitForState(const std::function<int()>& query, int state, int timeoutMs);

// Smallest n >= 1 for which exists(folder + "配音<n>.mp3") is false.
QString NextRecordFileName(const QString& folder, const std::function<bool(const QString&)>& exists);

// Hotkey stored in Tessaro.cfg as an index: the virtual-key code to use.
// No file: F3; a file without [Config] RecordHotkey: F1.
int32_t LoadHotkeyCode(const QString& cfgPath);
// [Config] RecordHotkey = code - 112 (0 when negative), other keys kept,
// written atomically; false when it cannot be written.
bool SaveHotkeyCode(const QString& cfgPath, int32_t code);

// One entry of the recording-source list.
struct SourceEntry {
  int option;  // 3 both, 2 microphone, 1 computer sound
  QString text;
};
// Entries for the device counts (none without any device) and the index of
// the entry whose option equals the stored one (0 when none does).
std::vector<SourceEntry> SourceEntries(int32_t renderCount, int32_t captureCount);
int SelectedSource(const std::vector<SourceEntry>& entries, int32_t option);

// The nine colours of the wave recorder's settings dialog (0xAARRGGBB).
std::vector<uint32_t> OptionDialogColours();

// Output volume knob over its bar: left of the knob for a position, and the
// position for a left; "room" is bar width - knob width.
int KnobLeft(int barLeft, int barWidth, int knobWidth, int position, int minimum, int maximum);
int KnobMoved(int barLeft, int barWidth, int knobWidth, int knobLeft, int distance);
int KnobPosition(int barLeft, int barWidth, int knobWidth, int knobLeft, int minimum, int maximum);

}  // namespace tessaro
