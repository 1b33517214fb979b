// What the programs with windows share at their start: whether there is a
// display at all, and the stop signals (SIGTERM, SIGINT, SIGHUP) turned into
// bytes on a pipe, so that the GUI thread hears them in its event loop.
#pragma once

namespace os {

// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set and not empty.
bool HasDisplay();

// Makes the pipe once and installs the handlers; the pipe's read end, or -1
// when it cannot be made (the signals keep their defaults then).
int CatchStopSignalsToPipe();
// The pipe's read end once made, else -1.
int StopPipe();
// Empties the pipe after a wake.
void DrainStopPipe();
// The last stop signal caught, 0 for none.
int StopSignalCaught();

}  // namespace os
