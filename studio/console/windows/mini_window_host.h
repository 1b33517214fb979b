// What the mini window sends to and reads from the window it stands in for,
// beside the session it shows.
#pragma once

class MiniWindowHost {
 public:
  virtual ~MiniWindowHost() = default;
  // Whether the mini window stands in for the minimised main window now.
  virtual bool MiniModeOn() const = 0;
  // False while a source switch is under way.
  virtual bool SourceSwitchEnabled() const = 0;
  virtual void SetSourceOnFromMini(bool on) = 0;
  // The CameraWindows switch, as the user's choice in any window.
  virtual void SwitchCameraWindow(bool on) = 0;
  // The main window shown, the chat page alone or beside the preview.
  virtual void ShowChatFromMini(bool chatOnly) = 0;
  // The main window shown as it was.
  virtual void ShowMainWindow() = 0;
  // The title dialog offers the picture orientation in relay mode only.
  virtual bool RelayAvailable() const = 0;
};
