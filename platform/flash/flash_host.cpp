// Host, player, bridge and the per-thread report queue.
#include "platform/flash/flash.h"
#include "platform/os/files.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace flash {
namespace {

// Implements the host and player, and the queue that brings a movie's reports to the player's
// thread. A report is encoded to XML, posted to the queue taken from the creating thread, and
// passed to the callback handler when that thread pumps, either directly or at the end of
// CallFunction. Queued items hold the player's site weakly and check its alive flag, so reports
// that outlast the player are dropped.
std::atomic<int> g_majorVersion{32};

struct Queue {
  std::mutex lock;
  std::deque<std::function<void()>> items;
  void Post(std::function<void()> item) {
    std::lock_guard<std::mutex> guard(lock);
    items.push_back(std::move(item));
  }
  // Each item is removed first and run without the lock, so it may post more items, which run in
  // this same pass, or pump the queue again from inside.
  int Run() {
    int count = 0;
    for (;;) {
      std::function<void()> item;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (items.empty()) return count;
        item = std::move(items.front());
        items.pop_front();
      }
      item();
      ++count;
    }
  }
};

// The queue of the calling thread; made by the first Host on that thread.
thread_local std::shared_ptr<Queue> t_queue;
// Counts the hosts alive on this thread. The last one drops the queue, so a Host must be destroyed
// on the thread that made it.
thread_local int t_hosts = 0;

std::mutex g_moviesLock;
// Built on first use, so a movie can be registered from another file's static initializer. Callers
// hold g_moviesLock.
std::map<std::string, MovieFactory>& Movies() {
  static std::map<std::string, MovieFactory> movies;
  return movies;
}

constexpr char kDescriptorMagic[] = "castdesk-flash-movie 1";
constexpr size_t kMaxDescriptorBytes = 4096;

}  // namespace

std::unique_ptr<Movie> MakeRtmpPlayerMovie(MovieSite& site);  // rtmp_player_movie.cpp

int MajorVersion() { return g_majorVersion.load(); }
void SetMajorVersion(int major) { g_majorVersion = major; }

int PumpMessages() { return t_queue ? t_queue->Run() : 0; }
bool HasMessageQueue() { return t_queue != nullptr; }

void RegisterMovie(const std::string& name, MovieFactory factory) {
  std::lock_guard<std::mutex> guard(g_moviesLock);
  Movies()[name] = std::move(factory);
}

std::string MovieDescriptor(const std::string& name) {
  return std::string(kDescriptorMagic) + "\nmovie=" + name + "\n";
}

struct Player::Site : MovieSite {
  std::mutex lock;
  bool alive = true;
  std::function<void(const std::u16string&)> handler;
  std::shared_ptr<Queue> queue;
  // Weak because a site holding a shared pointer to itself would never be freed.
  std::weak_ptr<Site> self;

  void Report(const std::u16string& name, const std::vector<Value>& args) override {
    ReportTogether({{name, args}});
  }
  void ReportTogether(const std::vector<Call>& calls) override {
    std::vector<std::u16string> xmls;
    for (const Call& call : calls) xmls.push_back(EncodeInvoke(call.first, call.second));
    std::weak_ptr<Site> weak = self;
    queue->Post([weak, xmls] {
      // The alive test and handler lookup are repeated for each call, because a handler may
      // destroy the player or install another handler midway.
      for (const auto& xml : xmls) {
        auto site = weak.lock();
        if (!site) return;
        std::function<void(const std::u16string&)> handler;
        {
          std::lock_guard<std::mutex> guard(site->lock);
          if (!site->alive) return;
          handler = site->handler;
        }
        // Called without the lock, which SetCallbackHandler and the player's destructor also take.
        if (handler) handler(xml);
      }
    });
  }
};

Host::Host() {
  if (!t_queue) t_queue = std::make_shared<Queue>();
  ++t_hosts;
}

Host::~Host() {
  if (--t_hosts == 0) {
    t_queue->Run();  // reports of destroyed players do nothing
    t_queue.reset();
  }
}

Player* Host::CreatePlayer(int width, int height) {
  if (MajorVersion() < 10 || width <= 0 || height <= 0) return nullptr;
  return new Player(width, height);
}

void Host::DestroyPlayer(Player* player) { delete player; }

Player::Player(int width, int height) : m_width(width), m_height(height) {
  m_buffer.assign(size_t(width) * height * 4, 0);
  m_site = std::make_shared<Site>();
  m_site->self = m_site;
  // Takes the calling thread's queue, so a player has to be created on a thread that has a Host.
  m_site->queue = t_queue;
}

Player::~Player() {
  {
    std::lock_guard<std::mutex> guard(m_site->lock);
    // Marked dead before the movie ends, so whatever the movie reports while stopping is ignored.
    m_site->alive = false;
  }
  m_movie.reset();  // ends the movie's threads before the site goes
}

bool Player::LoadMovie(const std::string& path) {
  // The descriptor is a few lines: a FIFO, a device or a large file there is
  // not one, and is never waited on.
  std::string text;
  if (!os::ReadFileBounded(path, kMaxDescriptorBytes, &text)) return false;
  std::istringstream file(text);
  std::string magic, movieLine;
  if (!std::getline(file, magic) || magic != kDescriptorMagic) return false;
  if (!std::getline(file, movieLine) || movieLine.rfind("movie=", 0) != 0) return false;
  std::string name = movieLine.substr(6);
  MovieFactory factory;
  {
    std::lock_guard<std::mutex> guard(g_moviesLock);
    auto it = Movies().find(name);
    // The factory is copied and run after the lock is released, so it may register movies itself.
    if (it != Movies().end()) factory = it->second;
  }
  std::unique_ptr<Movie> movie;
  // Registered movies are tried first, so registering "rtmp-player" replaces the built-in one.
  if (factory) movie = factory(*m_site);
  else if (name == "rtmp-player") movie = MakeRtmpPlayerMovie(*m_site);
  if (!movie) return false;
  // Replaced only once the new movie exists, so a failed load leaves the current one in place.
  m_movie = std::move(movie);
  return true;
}

void Player::Resize(int width, int height) {
  // A size out of range leaves the player unchanged. The largest allowed buffer is 16384 x 16384 x
  // 4 bytes, 1 GiB.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return;
  m_width = width;
  m_height = height;
  m_buffer.assign(size_t(width) * height * 4, 0);
}

bool Player::IsDirty() { return m_movie && m_movie->Changed(); }

const uint8_t* Player::Draw() {
  // Without a movie the buffer stays all zeros.
  if (m_movie) m_movie->Draw(m_buffer.data(), m_width, m_height);
  return m_buffer.data();
}

std::u16string Player::CallFunction(const std::u16string& invokeXml) {
  std::u16string answer = m_movie ? m_movie->Call(invokeXml) : u"<undefined/>";
  // Pumps the calling thread's queue, so the player's reports run here only on its own thread. The
  // player is not touched afterwards, so a handler may destroy it.
  PumpMessages();
  return answer;
}

// Also applies to reports already queued, as the handler is looked up when they run. An empty
// handler drops them.
void Player::SetCallbackHandler(std::function<void(const std::u16string&)> handler) {
  std::lock_guard<std::mutex> guard(m_site->lock);
  m_site->handler = std::move(handler);
}

}  // namespace flash
