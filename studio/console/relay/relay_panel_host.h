// What a relay panel and its live list ask of the console that shows them:
// the hover preview, the sign-in gate of the open buttons, the choice of
// another playing panel, and what the live list leaves out.
#pragma once

#include <QImage>
#include <QString>

// Where a hovered panel's frames are shown.
class RelayPreviewSink {
 public:
  virtual ~RelayPreviewSink() = default;
  // On the player thread, while the panel is hovered.
  virtual void DrawPreviewFrame(const QImage& frame) = 0;
  // The preview empty with the panel's title, placed and shown.
  virtual void ShowPreview(const QString& caption) = 0;
  virtual void HidePreview() = 0;
};

class RelayPanelHost {
 public:
  virtual ~RelayPanelHost() = default;
  // True when the open buttons must refuse: a live wants a sign-in the
  // user did not give.
  virtual bool RelayNeedsSignIn() = 0;
  // The selected panel closed: another playing one, or the camera.
  virtual void SelectPlayingRelay() = 0;
  // The signed-in user's uid; the live list leaves out that user's live.
  virtual QString SignedInUid() const = 0;
  // Whether a panel already plays that address.
  virtual bool RelayPlays(const QString& url) const = 0;
};
