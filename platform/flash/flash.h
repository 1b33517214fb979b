// Stand-in for the Flash Player kit the stream reader hosts: a host that
// makes windowless players, a player that loads a movie descriptor and draws
// the movie's picture as BGRA, and the bridge that carries external-interface
// XML calls to the movie and the movie's reports back.
//
// The thread that makes a Host gets a message queue: the movie's reports run
// only while that thread calls PumpMessages or is inside a call into the
// player (CallFunction), as with a Windows message loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define FLASH_API __attribute__((visibility("default")))

namespace flash {

// One external-interface value.
struct Value {
  enum class Kind { Null, Number, String, Boolean } kind = Kind::Null;
  double number = 0;
  std::u16string text;
  bool boolean = false;
  static Value Number(double v) { Value x; x.kind = Kind::Number; x.number = v; return x; }
  static Value String(std::u16string v) { Value x; x.kind = Kind::String; x.text = std::move(v); return x; }
  static Value Boolean(bool v) { Value x; x.kind = Kind::Boolean; x.boolean = v; return x; }
};

// The XML format: <invoke name='N' returntype='xml'><arguments>...</arguments></invoke>,
// values as <number>, <string>, <true/>, <false/>. Names and texts are
// escaped on the way out and unescaped on the way in.
FLASH_API std::u16string EncodeInvoke(const std::u16string& name, const std::vector<Value>& args);
FLASH_API std::u16string EncodeValue(const Value& value);
FLASH_API bool ParseInvoke(const std::u16string& xml, std::u16string& name, std::vector<Value>& args);
FLASH_API Value ParseValue(const std::u16string& xml);
FLASH_API std::u16string EscapeXml(const std::u16string& text);
FLASH_API std::u16string UnescapeXml(const std::u16string& text);

// The player's major version (ours; tests lower it to see the refusal).
FLASH_API int MajorVersion();
FLASH_API void SetMajorVersion(int major);

// Runs the reports waiting for the calling thread; returns how many ran.
FLASH_API int PumpMessages();
// True while the calling thread has a message queue (a Host lives on it).
FLASH_API bool HasMessageQueue();

// What a movie sees of its player.
class MovieSite {
 public:
  virtual ~MovieSite() = default;
  // Queues a call of the host's callback (XML invoke) on the player's thread.
  virtual void Report(const std::u16string& name, const std::vector<Value>& args) = 0;
  // Queues several calls that the host sees in one go, none of them alone.
  using Call = std::pair<std::u16string, std::vector<Value>>;
  virtual void ReportTogether(const std::vector<Call>& calls) = 0;
};

// A movie: answers calls (XML invoke in, XML value out) and draws its picture.
class Movie {
 public:
  virtual ~Movie() = default;
  virtual std::u16string Call(const std::u16string& invokeXml) = 0;
  // Draws the newest picture as BGRA into dst (width x height x 4); false
  // when there is none.
  virtual bool Draw(uint8_t* dst, int width, int height) = 0;
  // True when the picture changed since the last Draw.
  virtual bool Changed() = 0;
};

using MovieFactory = std::function<std::unique_ptr<Movie>(MovieSite& site)>;
// Movies by the name their descriptor file gives ("movie=<name>"). The
// relay movie "rtmp-player" is built in.
FLASH_API void RegisterMovie(const std::string& name, MovieFactory factory);
// The descriptor's text for a movie name.
FLASH_API std::string MovieDescriptor(const std::string& name);

class Player;

class FLASH_API Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  int GetFlashVersion() const { return MajorVersion(); }
  // Null when the major version is below 10 or the size is not positive.
  Player* CreatePlayer(int width, int height);
  void DestroyPlayer(Player* player);
};

class FLASH_API Player {
 public:
  ~Player();
  bool LoadMovie(const std::string& path);
  void Resize(int width, int height);
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  bool IsDirty();
  // Draws into the player's own buffer (width x height BGRA, top row first)
  // and returns it; valid until the next draw or resize.
  const uint8_t* Draw();

  // The bridge: sends an XML invoke, returns the XML answer ("<undefined/>"
  // without a movie). Reports waiting for this thread run before it returns.
  std::u16string CallFunction(const std::u16string& invokeXml);
  // Receives the movie's reports (XML invoke) on the player's thread.
  void SetCallbackHandler(std::function<void(const std::u16string&)> handler);

 private:
  friend class Host;
  struct Site;
  Player(int width, int height);
  int m_width, m_height;
  std::vector<uint8_t> m_buffer;
  std::shared_ptr<Site> m_site;
  std::unique_ptr<Movie> m_movie;
};

}  // namespace flash
