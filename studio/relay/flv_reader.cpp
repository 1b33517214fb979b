/*
 * Plays media by driving a movie inside a Flash host. Commands go out as XML invokes through
 * CallMovie and come back as ints; the movie's own calls enter through Dispatch, and OnStatus
 * turns them into m_status, which decides what commands may be sent. Init must succeed before
 * Open, and ReadFrame then hands out changed pictures. The status callback may call Uninit in the
 * middle of a command, which is why some methods check m_player again after a call.
 */
#include "studio/relay/flv_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os/codepage.h"
#include "platform/os/folders.h"

namespace {

std::mutex g_debugLock;
// Guarded by g_debugLock, which is also held while the sink runs, so a sink must not call
// DebugOutput or SetDebugOutput itself: the mutex is not recursive.
std::function<void(const std::string&)>& DebugSink() {
  static std::function<void(const std::string&)> sink = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
  };
  return sink;
}

std::string Utf8(const std::u16string& text) { return os::Utf16ToUtf8(text); }

// A number truncates toward zero, a numeric string too, true is 1; anything else 0.
int ToInt(const flash::Value& value) {
  double number = 0;
  switch (value.kind) {
    case flash::Value::Kind::Number: number = value.number; break;
    case flash::Value::Kind::Boolean: return value.boolean ? 1 : 0;
    case flash::Value::Kind::String: {
      std::string text = Utf8(value.text);
      char* stop = nullptr;
      // Only spaces may follow the number: "12.9 " becomes 12, while "12px" and an empty string
      // become 0.
      number = std::strtod(text.c_str(), &stop);
      if (stop == text.c_str()) return 0;
      while (*stop == ' ') ++stop;
      if (*stop) return 0;
      break;
    }
    default: return 0;
  }
  // Converting a double outside int's range is undefined. The limits apply before truncation, so
  // -2147483648.5 still passes and becomes the smallest int.
  if (!std::isfinite(number) || number >= 2147483648.0 || number <= -2147483649.0) return 0;
  return int(std::trunc(number));
}

}  // namespace

CFlvReader::CFlvReader() : m_callbackHandler(this) {}

CFlvReader::~CFlvReader() {
  if (m_host) CFlvReader::Uninit();
}

void CFlvReader::SetDebugOutput(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_debugLock);
  DebugSink() = std::move(sink);
}

void CFlvReader::DebugOutput(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_debugLock);
  // An empty function as the sink drops the lines.
  if (DebugSink()) DebugSink()(line);
}

bool CFlvReader::Init(ReaderStatusCallback callback, intptr_t value, intptr_t user, const char16_t* moviePath) {
  m_callback = callback;
  m_value = value;
  m_user = user;
  // On a reader already set up, Init only replaces the callback and its two values; moviePath is
  // ignored.
  if (m_host) return true;
  m_host = std::make_unique<flash::Host>();
  m_player = m_host->CreatePlayer(320, 240);
  if (!m_player) {
    m_host.reset();
    return false;
  }
  // The handler and the bridge are in place before LoadMovie, so a call the movie makes while
  // loading is not lost.
  m_player->SetCallbackHandler([this](const std::u16string& xml) { m_callbackHandler.Dispatch(xml); });
  m_bridge = true;
  SetVideoSize(m_player->Width(), m_player->Height());
  m_status = 0;
  if (!moviePath || !m_player->LoadMovie(Utf8(moviePath))) {
    Uninit();
    return false;
  }
  return true;
}

void CFlvReader::Uninit() {
  // The bridge goes down first so that commands arriving during teardown are refused, and the
  // player is destroyed before the host that made it. Volume, mute and the callback survive for
  // the next Init.
  m_bridge = false;
  if (m_host && m_player) m_host->DestroyPlayer(m_player);
  m_player = nullptr;
  m_host.reset();
  m_path.clear();
  m_hasPath = false;
  m_header = BITMAPINFOHEADER{};
  m_status = 0;
}

// Needs a live m_player, which callers check first. An answer that is not a number, numeric string
// or boolean counts as 0.
int CFlvReader::CallMovie(const std::u16string& name, const std::vector<flash::Value>& args) {
  std::u16string answer = m_player->CallFunction(flash::EncodeInvoke(name, args));
  return ToInt(flash::ParseValue(answer));
}

int CFlvReader::Open(const char16_t* pathOrUrl, int option) {
  // A null path means opening the last one again, so it is refused if there has been none.
  if ((!pathOrUrl && !m_hasPath) || !m_player || !m_bridge) return 0;
  // An open already under way counts as success and is not restarted.
  if (m_status >= 1 && m_status <= 3) return 1;
  Close();
  OnStatus(ePlayerConnecting);
  if (!m_player || !m_bridge) return 0;  // the host's status handler may have ended the reader
  if (pathOrUrl) {
    m_path = pathOrUrl;
    m_hasPath = true;
  }
  // Zero makes ReadFrame ask the movie for the new picture's size.
  m_naturalWidth = m_naturalHeight = 0;
  return CallMovie(u"Open", {flash::Value::String(m_path), flash::Value::Number(option)});
}

namespace {
bool InRange(int status, int low, int high) { return status >= low && status <= high; }
}  // namespace

int CFlvReader::Close() {
  if (m_bridge && InRange(m_status, 5, 15)) return CallMovie(u"Close");
  return m_status == ePlayerClosed ? 1 : 0;
}

int CFlvReader::Start(int64_t position) {
  if (m_bridge && InRange(m_status, 5, 15)) {
    uint64_t units = position == -1 ? 0 : uint64_t(position);
    // Positions count 10,000,000 units to the second: 25,000,000 becomes 25,000, then 2.5 seconds.
    // The first division is integral and drops the last three digits.
    float seconds = float(double(units / 1000) / 10000.0);
    return CallMovie(u"Start", {flash::Value::Number(seconds)});
  }
  return m_status == ePlayerPlaying ? 1 : 0;
}

// Stop, Pause and Resume share a pattern: the call is sent only in states that allow it; otherwise
// the answer is 1 if the reader is already in the wanted state, else 0.
int CFlvReader::Stop() {
  if (m_bridge && InRange(m_status, 7, 13)) return CallMovie(u"Stop");
  return m_status == ePlayerStopped ? 1 : 0;
}

int CFlvReader::Pause() {
  if (m_bridge && m_status == ePlayerPlaying) return CallMovie(u"Pause");
  return m_status == ePlayerPaused ? 1 : 0;
}

int CFlvReader::Resume() {
  if (m_bridge && m_status == ePlayerPaused) return CallMovie(u"Resume");
  return m_status == ePlayerPlaying ? 1 : 0;
}

int CFlvReader::SetVolume(int volume) {
  int answer = 0;
  // The movie's Volume call carries level and mute together, so each setter sends the other's
  // stored value along.
  if (m_bridge && volume >= 0 && volume <= 100 && m_status >= 5) {
    answer = CallMovie(u"Volume", {flash::Value::Number(volume), flash::Value::Number(m_mute ? 1 : 0)});
  }
  // Kept even when nothing was sent, so a volume set before opening reaches the movie once it
  // reports ePlayerOpened.
  if (volume >= 0) m_volume = volume;
  return answer;
}

int CFlvReader::SetMute(bool mute) {
  int answer = 0;
  if (m_bridge && m_status >= 5) {
    answer = CallMovie(u"Volume", {flash::Value::Number(m_volume), flash::Value::Boolean(mute)});
  }
  m_mute = mute ? 1 : 0;
  return answer;
}

void CFlvReader::OnStatus(int status) {
  switch (status) {
    // Failures and endings leave the reader idle, so Open can be tried again. The callback still
    // gets the real code: 18 stores 0 but reports 18.
    case 2: case 4: case 7: case 17: case 18: case 19: m_status = 0; break;
    default: m_status = status;
  }
  if (status == ePlayerOpened) {
    SetMute(m_mute != 0);
    SetVolume(m_volume);
  }
  // Last, because the callback may end the reader; nothing here touches a member afterwards.
  if (m_callback) m_callback(status, m_value, m_user);
}

int CFlvReader::SetPlayRange(int64_t start, int64_t end, int flag) {
  if (!m_seekable) return 0;
  m_rangeFlag = flag;
  if (start == -1 && end == -1) return 1;
  // A start of -1 keeps the stored one. An end of -1 becomes the largest unsigned value, so no
  // start can lie beyond it.
  uint64_t newStart = start == -1 ? uint64_t(m_rangeStart) : uint64_t(start);
  uint64_t newEnd = end == -1 ? ~uint64_t(0) : uint64_t(end);
  // A refused range leaves the stored range as it was, though the flag has already been taken.
  if ((m_duration != 0 && newEnd > uint64_t(m_duration)) || newStart > newEnd) return 0;
  m_rangeStart = int64_t(newStart);
  m_rangeEnd = int64_t(newEnd);
  uint64_t position = uint64_t(m_position);
  // An end of 0 sets no upper limit. Playback jumps only when it is outside the new range: at
  // position 0, a start of 50,000,000 restarts it at 5 seconds.
  if (newStart <= position && (position <= newEnd || newEnd == 0)) return 1;
  if (m_status == ePlayerPlaying) return Start(int64_t(newStart));
  return 1;
}

const void* CFlvReader::ReadFrame(bool /*redraw*/, int /*ignored*/) {
  if (!m_player || m_status < 5) return nullptr;
  // Asked only while the size is unknown; OnVideoSize may have supplied it already.
  if (m_naturalWidth == 0 || m_naturalHeight == 0) {
    if (!m_bridge) return nullptr;
    m_naturalWidth = CallMovie(u"GetVideoWidth");
    if (!m_player) return nullptr;
    m_naturalHeight = CallMovie(u"GetVideoHeight");
    if (!m_player) return nullptr;
    if (m_naturalWidth > 0 && m_naturalHeight > 0) SetVideoSize(m_naturalWidth, m_naturalHeight);
    else return nullptr;
  }
  // Null here means the picture has not changed, not that reading failed.
  if (!m_player->IsDirty()) return nullptr;
  // The stand-in always draws the whole picture, so the redraw hint has no effect.
  return m_player->Draw();
}

void CFlvReader::SetVideoSize(int width, int height) {
  if (width <= 0 || height <= 0 || !m_player) return;
  m_player->Resize(width, height);
  // The player's actual size is read back, since the header has to describe the picture it draws.
  // At 320 by 240 biSizeImage is 307,200 bytes.
  width = m_player->Width();
  height = m_player->Height();
  m_header = BITMAPINFOHEADER{};
  m_header.biSize = 40;
  m_header.biWidth = width;
  m_header.biHeight = height;
  m_header.biPlanes = 1;
  m_header.biBitCount = 32;
  m_header.biCompression = BI_RGB;
  m_header.biSizeImage = DWORD(width) * DWORD(height) * 4;
}

void CFlvReader::CFlashCallBack::OnVideoSize(int width, int height) {
  m_reader->m_naturalWidth = width;
  m_reader->m_naturalHeight = height;
  m_reader->SetVideoSize(width, height);
}

void CFlvReader::CFlashCallBack::OnStatusChanged(int status) { m_reader->OnStatus(status); }

void CFlvReader::CFlashCallBack::OnMessageBox(const std::u16string& title, const std::u16string& text) {
  std::u16string line = title + u" : " + text;
  if (line.size() > 259) line.resize(259);  // the 260-character line buffer, terminator included
  std::lock_guard<std::mutex> guard(g_debugLock);
  if (DebugSink()) DebugSink()(Utf8(line) + "\n");
}

void CFlvReader::CFlashCallBack::Dispatch(const std::u16string& invokeXml) {
  std::u16string name;
  std::vector<flash::Value> args;
  // Unreadable XML, unknown names and calls with too few arguments are dropped; extra arguments
  // are ignored.
  if (!flash::ParseInvoke(invokeXml, name, args)) return;
  if (name == u"OnVideoSize" && args.size() >= 2) {
    OnVideoSize(ToInt(args[0]), ToInt(args[1]));
  } else if (name == u"OnStatusChanged" && args.size() >= 1) {
    OnStatusChanged(ToInt(args[0]));
  } else if (name == u"OnMessageBox" && args.size() >= 2) {
    auto text = [](const flash::Value& v) { return v.kind == flash::Value::Kind::String ? v.text : std::u16string(); };
    OnMessageBox(text(args[0]), text(args[1]));
  }
}

bool FlashPlayerAvailable() {
  std::string folder = os::FolderOf(os::ExecutablePath());
  std::string movie = folder + "/RtmpPlayer.swf";
  std::u16string moviePath = os::Utf8ToUtf16(movie);
  // Tries a real Init with a throwaway reader. OnStatus accepts the null callback, and Uninit is
  // harmless after a failed Init because it checks its pointers.
  auto reader = std::make_unique<CFlvReader>();
  bool ok = reader->Init(nullptr, 0, 0, moviePath.c_str());
  reader->Uninit();
  return ok;
}
