/*
 * Signal handlers write to a non-blocking pipe whose read end an event loop can watch, while the
 * signal number is kept in g_stopSignal.
 */
#include "platform/os/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace os {
namespace {

int g_stopPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signal) {
  // Stored before the write, so a reader woken by the byte finds the number.
  g_stopSignal = signal;
  char byte = 1;
  ssize_t ignored = write(g_stopPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int CatchStopSignalsToPipe() {
  // The pipe must exist before a handler can run; later calls reuse it.
  if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  return g_stopPipe[0];
}

int StopPipe() { return g_stopPipe[0]; }

void DrainStopPipe() {
  char buffer[16];
  // On the empty pipe read returns -1 instead of waiting, which ends the loop.
  while (read(g_stopPipe[0], buffer, sizeof buffer) > 0) {
  }
}

int StopSignalCaught() { return g_stopSignal; }

}  // namespace os
