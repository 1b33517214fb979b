/*
 * Hands out a stored picker answer: Trapsel_SetAnswer replaces it, Trapsel_ClearAnswer withdraws
 * it and GetRecordingArea reads it, under one mutex.
 */
#include "platform/trapsel/trapsel.h"

#include <mutex>

namespace {
std::mutex g_mutex;
bool g_set = false;
bool g_cancelled = true;
HWND g_window = 0;
RECT g_area{};
}  // namespace

bool GetRecordingArea(HWND* window, RECT* area) {
  std::lock_guard lock(g_mutex);
  // Neither output is written on this path; the caller's values stay as they were.
  if (!g_set || g_cancelled) return true;
  if (window) *window = g_window;
  if (area) *area = g_area;
  return false;
}

bool GetScreenCaptuteParams(HWND* window, RECT* area) { return GetRecordingArea(window, area); }

void Trapsel_SetAnswer(bool cancelled, HWND window, const RECT* area) {
  std::lock_guard lock(g_mutex);
  g_set = true;
  g_cancelled = cancelled;
  g_window = window;
  g_area = area ? *area : RECT{};
}

void Trapsel_ClearAnswer() {
  std::lock_guard lock(g_mutex);
  g_set = false;
}
