// Test helpers: run ffmpeg and ffprobe with argument vectors, make lavfi
// fixtures, and measure tones in decoded sound.
#pragma once

#include <string>
#include <vector>

namespace mediatest {

// Runs the program (searched on PATH) and returns its exit status; stdout
// goes to *out when given.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);

// A fresh folder under the test's temporary folder.
std::string MakeTempFolder(const std::string& tag);

// Test video: size, seconds, a sine of toneHz (0: silent track, -1: no audio).
bool MakeVideo(const std::string& path, int seconds, double toneHz, const std::string& size = "320x240",
               const std::string& vcodec = "libx264");
bool MakeTone(const std::string& path, double seconds, double toneHz, double amplitude = 0.5);

// Mono float samples of the file's first audio stream at 8000 Hz.
std::vector<float> DecodeAudio(const std::string& path, int rate = 8000);
// Amplitude of a sine of hz in samples [from, to) (Goertzel).
double ToneLevel(const std::vector<float>& s, int rate, double hz, double fromS, double toS);

// ffprobe's value of one field ("format=format_name", "stream=codec_name" with a selector).
std::string Probe(const std::string& path, const std::string& entries, const std::string& select = "");

}  // namespace mediatest
