// Inside the Plexa stand-in: one X connection per capture object and thread,
// errors that never end the host, and grabbing a rectangle of a drawable as
// 32-bit pixels through MIT-SHM (XGetImage where SHM is missing).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/plexa/plexa.h"

namespace plexa {

// An X connection with our error handlers. Broken() after the server went
// away; every call on it then fails instead of ending the process.
class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool Ok() const { return m_display != nullptr && !Broken(); }
  bool Broken() const;
  Display* Get() const { return m_display; }
  Window Root() const { return m_display ? DefaultRootWindow(m_display) : 0; }
  int RootWidth() const;
  int RootHeight() const;
  // Runs XSync and says whether an X error came since the last call.
  bool SyncHadError();
  // The same without the round trip, for right after a call that waited for
  // its reply: the errors of earlier requests have come in by then.
  bool HadError();

  // Asks the server to tell when it comes to the requests that follow (a
  // property change on a window of ours: its event carries the server's
  // time).
  void MarkServerTime();
  // When the server came to the last mark, on our monotonic clock, for a
  // request sent at sent and answered at answered: within those two. A
  // server on another clock (another machine), or a mark that did not come
  // back, gives answered.
  std::chrono::steady_clock::time_point ServerTimeOfMark(std::chrono::steady_clock::time_point sent,
                                                         std::chrono::steady_clock::time_point answered);

 private:
  Display* m_display = nullptr;
  bool m_markTried = false;
  Window m_markWindow = 0;
  Atom m_markAtom = 0;
};

// A grabbed picture where the grabber holds it: BGRX, the fourth byte of each
// pixel being whatever the server left there (every reader ignores it).
// Valid until the grabber's next Grab.
struct GrabbedFrame {
  uint8_t* pixels = nullptr;
  int stride = 0;
  // When the server read the picture: the screen as drawn then, however
  // long the request waited in its queue before and the answer after.
  std::chrono::steady_clock::time_point time;
};

// Grabs rectangles of a drawable into one shared image, kept while the size
// stays, and hands the picture out from there: at 1080p a copy (or a pass
// over every pixel) would cost more than the grab itself. The image is set
// up by the first grab that needs it, and its pages are first touched by
// the server's writing of that grab.
class Grabber {
 public:
  explicit Grabber(XConnection& x) : m_x(x) {}
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;
  // False when the drawable or rectangle cannot be read.
  bool Grab(Drawable drawable, int x, int y, int width, int height, GrabbedFrame& frame);
  // Whether a grab has set it up: a first grab into a shared image waits
  // while the server maps its pages.
  bool SetUp() const { return m_shmTried && (!m_shmOk || m_warm); }
  // Sets it up a band of rows at a time, one band a call, so that no call
  // holds the server long; true once set up.
  bool Prepare(Drawable drawable, int x, int y, int width, int height);

 private:
  void FreeShm();
  bool CreateShm(int width, int height, bool makePages);
  // Asks once whether the server shares memory, and makes the shared image
  // for the size where it does; true when it made a new one.
  bool EnsureImage(int width, int height, bool makePages);
  void FreeOwnImage();
  XConnection& m_x;
  bool m_shmTried = false;
  bool m_shmOk = false;
  XShmSegmentInfo m_shm{};
  XImage* m_image = nullptr;
  int m_width = 0, m_height = 0;
  static constexpr int kBands = 8;
  int m_bands = 0;      // bands of the shared image the server has written
  bool m_warm = false;  // all of it
  XImage* m_ownImage = nullptr;      // the last XGetImage answer
  std::vector<uint8_t> m_converted;  // pixels of a server that is not 32-bit
};

// The record of a frame grabbed for a slot (0 first) of a capture that
// started at start.
PlexaFrameInfo FrameInfoOf(uint64_t slot, const GrabbedFrame& frame, std::chrono::steady_clock::time_point start,
                           int width, int height);

// Lays the pointer (XFixes) over a 32-bit frame whose top-left corner is at
// (originX, originY) in root coordinates.
void DrawCursor(XConnection& x, int originX, int originY, int width, int height, int stride, uint8_t* bgra);

bool CursorCaptureOn();

// The display name of new connections (null = $DISPLAY).
std::string DisplayName();

// The n-th file of a screenshot series: path, then path with -2, -3...
// before the extension.
std::string NumberedPath(const std::u16string& path, int n);
// Writes a BGRX frame as a JPEG file; quality 0 = 90.
bool WriteJpeg(const uint8_t* bgra, int width, int height, int stride, const std::string& name, int quality);
bool EncodeJpeg(const uint8_t* bgra, int width, int height, int stride, int quality, std::vector<uint8_t>& out);
std::string Utf8(const char16_t* text);

}  // namespace plexa
