// The program's entry: one instance per user, the main window, the event
// loop and the tear-down order.
#pragma once

// 1 without a display, 0 at once when another instance runs, else the
// event loop's result.
int RunCastdesk(int argc, char** argv);

// Registers the pictures and style sheets; the program and tests call it
// once before the first window.
void InitConsoleResources();
