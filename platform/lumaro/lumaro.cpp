/*
 * Offers the preview player as plain C calls over one global PlaybackCore. VideoPlayer_Init
 * creates it and must come first, then VideoPlayer_OpenFile yields the handle that the calls on a
 * file expect. Those calls go through Open, which gives a player only while that handle's file is
 * open; otherwise they return 0 or do nothing.
 */
#include "platform/lumaro/lumaro.h"

#include <QApplication>
#include <QWidget>
#include <atomic>
#include <memory>

#include "platform/lumaro/playback_core.h"

namespace lumaro {
namespace {

std::unique_ptr<PlaybackCore> g_player;
std::atomic<int> g_stuckState{0};
constexpr int32_t kFileHandle = 1;  // one file at a time

// Compares the handle with the addresses of existing widgets before using it as a pointer, so the
// handle of a destroyed window gives null instead of a dangling access.
QWidget* LiveWidget(intptr_t handle) {
  for (QWidget* w : QApplication::allWidgets())
    if (reinterpret_cast<intptr_t>(w) == handle) return w;
  return nullptr;
}

PlaybackCore* Open(int32_t file) {
  return g_player && file == kFileHandle && g_player->IsOpen() ? g_player.get() : nullptr;
}

// 1 when the file is open and the step on its player succeeds.
template <class Step>
int32_t Done(int32_t file, Step step) {
  PlaybackCore* p = Open(file);
  return p && step(*p) ? 1 : 0;
}

}  // namespace

PlaybackCore* CurrentPlayer() { return g_player.get(); }
void SimulateStuckState(int state) { g_stuckState = state; }

}  // namespace lumaro

using namespace lumaro;

extern "C" {

int32_t VideoPlayer_Init(intptr_t window, int32_t left, int32_t top, int32_t width, int32_t height) {
  QWidget* parent = LiveWidget(window);
  if (!parent) return 0;
  // The new player is built before the old one is destroyed, so a second call drops the earlier
  // player together with its open file and clips.
  g_player = std::make_unique<PlaybackCore>(parent);
  g_player->Panel()->setGeometry(left, top, width, height);
  return 1;
}

void VideoPlayer_Destory() { g_player.reset(); }

int32_t VideoPlayer_OpenFile(const char* path) {
  // The handle is the same for each file, so one kept from an earlier file works again after the
  // next successful open.
  return g_player && path && g_player->Open(path) ? kFileHandle : 0;
}

void VideoPlayer_CloseFile(int32_t file) {
  if (PlaybackCore* p = Open(file)) p->Close();
}

int64_t VideoPlayer_GetTotalTime_InMillisecond(int32_t file) {
  PlaybackCore* p = Open(file);
  return p ? p->DurationMs() : 0;
}

int32_t VideoPlayer_Play_InMillisecond(int32_t file, int64_t startMs, int64_t, int32_t, int32_t) {
  return Done(file, [&](PlaybackCore& p) { return p.Play(startMs); });
}

int32_t VideoPlayer_Seek_InMillisecond(int32_t file, int64_t ms, int32_t) {
  return Done(file, [&](PlaybackCore& p) { return p.Seek(ms); });
}

// Gives 1 for an open file even when nothing was playing, since the player's Pause reports no
// result. VideoPlayer_Stop differs: it gives 0 when already stopped.
int32_t VideoPlayer_Pause(int32_t file) {
  return Done(file, [](PlaybackCore& p) {
    p.Pause();
    return true;
  });
}

int32_t VideoPlayer_Continue(int32_t file) {
  return Done(file, [](PlaybackCore& p) {
    p.Continue();
    return true;
  });
}

int32_t VideoPlayer_Stop(int32_t file) {
  return Done(file, [](PlaybackCore& p) { return p.Stop(); });
}

int32_t VideoPlayer_QueryState() {
  // Read once into a local, so the value tested is the value returned.
  if (int stuck = g_stuckState) return stuck;
  return g_player ? g_player->State() : kStateStopped;
}

int64_t VideoPlayer_GetCurrentTime_InMillisecond(int32_t file) {
  PlaybackCore* p = Open(file);
  return p ? p->CurrentMs() : 0;
}

int32_t VideoPlayer_BrowerFileFrame_InMillisecond(int32_t file, int64_t ms, int32_t, int32_t, int32_t) {
  return Done(file, [&](PlaybackCore& p) { return p.BrowseFrame(ms); });
}

void VideoPlayer_Resize(int32_t left, int32_t top, int32_t width, int32_t height) {
  // The panel is a child of the caller's window and is destroyed with it, so the player can
  // outlive its panel.
  if (g_player && g_player->Panel()) g_player->Panel()->setGeometry(left, top, width, height);
}

void VideoPlayer_SetAudioSourceStatus(int32_t file, int32_t muted) {
  if (PlaybackCore* p = Open(file)) p->SetSourceMuted(muted == 1);
}

int32_t VideoPlayer_AddAudioBackgroundMedia(int32_t file, const char* path, int64_t startMs, int64_t endMs,
                                            double volume) {
  // The path is tested first because AddClip takes a std::string, which must not be built from
  // null.
  return Done(file, [&](PlaybackCore& p) { return path && p.AddClip(false, path, startMs, endMs, volume); });
}

int32_t VideoPlayer_AddAudioDubbingMedia(int32_t file, const char* path, int64_t startMs, int64_t endMs,
                                         double volume) {
  return Done(file, [&](PlaybackCore& p) { return path && p.AddClip(true, path, startMs, endMs, volume); });
}

void VideoPlayer_CleanAudioBackgroundMedia(int32_t file) {
  if (PlaybackCore* p = Open(file)) p->ClearClips(false);
}

void VideoPlayer_CleanAudioDubbingMedia(int32_t file) {
  if (PlaybackCore* p = Open(file)) p->ClearClips(true);
}

}  // extern "C"
