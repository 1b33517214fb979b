// Where the console's dialogs open: centred on the window that opened them,
// wholly on that window's screen.
#pragma once

class QWidget;

// Moves the window so it is centred on its parent's window (on the screen
// when it has no parent), then into the screen's free area where it would
// stick out; a window larger than the area keeps its top left corner on it.
void CentreOnParent(QWidget* window);

// CentreOnParent each time the window is shown by the program, and again
// when its size changes while it is still where it was put; one the user
// has moved is only kept on the screen.
void CentreWhenShown(QWidget* window);

// Where a message box opens: centred on its parent, the window the user
// sees (once its own size is known, not where Qt guesses a frame), and above
// every window of the program, those that stay on top included.
void PlaceBox(QWidget* box);
