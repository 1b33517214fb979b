// The preview player's calls (one player per process, GUI thread). Paths are
// ANSI text; times are milliseconds. States: 5 playing, 7 paused, 8 stopped.
#pragma once

#include <cstdint>

namespace lumaro {
class PlaybackCore;
// The player behind the calls, for tests (null before VideoPlayer_Init).
PlaybackCore* CurrentPlayer();
// Tests: VideoPlayer_QueryState reports this state whatever the player does
// (0 ends it), as a player stuck in one state would.
void SimulateStuckState(int state);
}  // namespace lumaro

extern "C" {
int32_t VideoPlayer_Init(intptr_t window, int32_t left, int32_t top, int32_t width, int32_t height);
void VideoPlayer_Destory();
int32_t VideoPlayer_OpenFile(const char* path);
void VideoPlayer_CloseFile(int32_t file);
int64_t VideoPlayer_GetTotalTime_InMillisecond(int32_t file);
int32_t VideoPlayer_Play_InMillisecond(int32_t file, int64_t startMs, int64_t endMs, int32_t, int32_t);
int32_t VideoPlayer_Seek_InMillisecond(int32_t file, int64_t ms, int32_t);
int32_t VideoPlayer_Pause(int32_t file);
int32_t VideoPlayer_Continue(int32_t file);
int32_t VideoPlayer_Stop(int32_t file);
int32_t VideoPlayer_QueryState();
int64_t VideoPlayer_GetCurrentTime_InMillisecond(int32_t file);
int32_t VideoPlayer_BrowerFileFrame_InMillisecond(int32_t file, int64_t ms, int32_t, int32_t, int32_t);
void VideoPlayer_Resize(int32_t left, int32_t top, int32_t width, int32_t height);
void VideoPlayer_SetAudioSourceStatus(int32_t file, int32_t muted);
int32_t VideoPlayer_AddAudioBackgroundMedia(int32_t file, const char* path, int64_t startMs, int64_t endMs, double volume);
int32_t VideoPlayer_AddAudioDubbingMedia(int32_t file, const char* path, int64_t startMs, int64_t endMs, double volume);
void VideoPlayer_CleanAudioBackgroundMedia(int32_t file);
void VideoPlayer_CleanAudioDubbingMedia(int32_t file);
}
