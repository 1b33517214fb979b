/*
 * Turns stored settings, device counts and mouse distances into plain values for the recording
 * dialogs, with no widget involved. The hotkey functions mirror each other around virtual-key code
 * 112, which is stored as index 0. The knob functions share one measure, bar width minus knob
 * width: a drag passes through KnobMoved and then KnobPosition, while KnobLeft goes the other way.
 */
#include "dubbing/record_logic.h"

#include <QFile>
#include <algorithm>
#include <cmath>

#include "platform/inifile/inifile.h"

namespace tessaro {

// Replaces by position, so a second "%d" stays: "%d of %d" with 5 gives "5 of %d".
QString FormatFirstNumber(const QString& text, int64_t number) {
  const qsizetype at = text.indexOf(QStringLiteral("%d"));
  if (at < 0) return text;
  QString out = text;
  out.replace(at, 2, QString::number(number));
  return out;
}

// The folder is joined as it stands, so it must end with its separator. The search ends at the
// first gap: with files 1 and 3 present it returns 2.
QString NextRecordFileName(const QString& folder, const std::function<bool(const QString&)>& exists) {
  for (int64_t n = 1;; ++n) {
    QString path = folder + FormatFirstNumber(QStringLiteral("配音%d.mp3"), n);
    if (!exists(path)) return path;
  }
}

int32_t LoadHotkeyCode(const QString& cfgPath) {
  constexpr int32_t kF1 = 112;
  // A file that cannot be read as one (a link, a FIFO, a device) is no file.
  ini::IniFile file(cfgPath.toStdString());
  // No file gives 114 (F3); a file without the key falls through to index 0, which is 112 (F1).
  if (!file.Exists()) return kF1 + 2;
  const int index = file.ReadInteger("Config", "RecordHotkey", 0);
  // Beyond F12 in a hand-edited file: the hook captures nothing, so F1.
  return kF1 + ((index >= 0 && index <= 11) ? index : 0);
}

bool SaveHotkeyCode(const QString& cfgPath, int32_t code) {
  return ini::WriteIniString(cfgPath.toStdString(), "Config", "RecordHotkey", std::to_string(std::max(code - 112, 0)));
}

std::vector<SourceEntry> SourceEntries(int32_t renderCount, int32_t captureCount) {
  const SourceEntry both{3, QStringLiteral("同时录制电脑声音和麦克风")};
  const SourceEntry microphone{2, QStringLiteral("只录制麦克风")};
  const SourceEntry computer{1, QStringLiteral("只录制电脑声音")};
  if (renderCount > 0 && captureCount > 0) return {both, microphone, computer};
  if (captureCount > 0) return {microphone};
  if (renderCount > 0) return {computer};
  return {};
}

// An empty list also gives 0, so check for entries before indexing.
int SelectedSource(const std::vector<SourceEntry>& entries, int32_t option) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].option == option) return int(i);
  return 0;
}

std::vector<uint32_t> OptionDialogColours() {
  // The theme colours, some scaled to 50 %, 70 % and 80 % (integer division).
  auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 24) | (r << 16) | (g << 8) | b; };
  // Integer division cuts the fraction: 89, 102 and 64.
  const uint32_t grey = 128 * 70 / 100, light = 128 * 80 / 100, dark = 128 * 50 / 100;
  return {argb(255, 190, 190, 190), argb(255, 39, 181, 253), argb(255, 39, 181, 253),
          argb(255, dark, dark, dark), argb(255, 190, 190, 190), argb(64, 15, 15, 15),
          argb(255, grey, grey, grey),   argb(255, light, light, light), argb(255, 0, 128, 0)};
}

namespace {
// Rounded to nearest, halves away from zero.
int64_t RoundDiv(int64_t num, int64_t den) {
  // Reached when minimum equals maximum; the knob then rests at the bar's left end.
  if (den == 0) return 0;
  return int64_t(std::llround(double(num) / double(den)));
}
}  // namespace

// Bar width 110 and knob width 10 leave 100 pixels of room; position 50 in 0..200 lands 25 pixels
// from barLeft.
int KnobLeft(int barLeft, int barWidth, int knobWidth, int position, int minimum, int maximum) {
  const int room = std::max(barWidth - knobWidth, 0);
  const int64_t offset = RoundDiv(int64_t(room) * (position - minimum), maximum - minimum);
  return barLeft + int(std::clamp<int64_t>(std::min<int64_t>(room, offset), 0, room));
}

int KnobMoved(int barLeft, int barWidth, int knobWidth, int knobLeft, int distance) {
  const int room = std::max(barWidth - knobWidth, 0);
  return std::clamp(knobLeft + distance, barLeft, barLeft + room);
}

int KnobPosition(int barLeft, int barWidth, int knobWidth, int knobLeft, int minimum, int maximum) {
  const int room = barWidth - knobWidth;
  if (room <= 0) return minimum;
  // Inverse of KnobLeft: 25 of 100 pixels in 0..200 gives 50. The lower end relies on knobLeft not
  // being left of barLeft, which KnobMoved ensures.
  const int64_t position = minimum + RoundDiv(int64_t(knobLeft - barLeft) * (maximum - minimum), room);
  return int(std::min<int64_t>(position, maximum));
}

}  // namespace tessaro
