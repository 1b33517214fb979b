// StallRelay: a TCP relay on 127.0.0.1 between a publisher and a server
// that can stop reading from the publisher. Its publisher side has a small
// fixed receive buffer (setting one turns the kernel's growth off), so a
// stall fills the kernel's buffers within a fraction of a second and shows
// as a growing queue on the publisher's side, whatever the machine's
// buffer limits are. A stalled server process, by contrast, leaves its
// socket growing to the kernel's limit (tens of MiB), which can absorb a
// whole stall.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace castdesk::test {

class StallRelay {
 public:
  StallRelay() = default;
  ~StallRelay() { Stop(); }
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  // Listens on a free port of 127.0.0.1 and relays each connection to
  // targetPort there.
  bool Start(uint16_t targetPort, int receiveBufferBytes = 64 * 1024) {
    m_target = targetPort;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return false;
    // Accepted sockets take the listening socket's buffer size.
    setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof(addr);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return false;
    m_port = ntohs(addr.sin_port);
    m_accepter = std::thread([this] { Accept(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_accepter.joinable()) m_accepter.join();
    std::lock_guard hold(m_lock);
    for (std::thread& t : m_pumps) t.join();
    m_pumps.clear();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
  }
  uint16_t Port() const { return m_port; }
  // Stops and resumes reading what the publisher sends.
  void Stall() { m_stalled = true; }
  void Resume() {
    m_forwarded = 0;
    m_stalled = false;
  }
  // Bytes passed on to the server since the last Resume: tells a publisher
  // that sends nothing from a relay or server that takes nothing.
  int64_t ForwardedSinceResume() const { return m_forwarded; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  void Accept() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(m_target);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      std::lock_guard hold(m_lock);
      m_pumps.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Both directions of one connection, until either side closes or Stop.
  void Pump(int client, int server) {
    std::vector<char> buffer(64 * 1024);
    auto forward = [&](int from, int to) {
      const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = send(to, buffer.data() + done, size_t(n - done), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
        if (to == server) m_forwarded += w;
      }
      return true;
    };
    while (!m_stop) {
      const bool stalled = m_stalled;
      pollfd p[2] = {{client, short(stalled ? 0 : POLLIN), 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (stalled && (p[0].revents & (POLLHUP | POLLERR))) break;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !stalled && !forward(client, server)) break;
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(server, client)) break;
    }
    close(client);
    close(server);
  }

  uint16_t m_target = 0;
  uint16_t m_port = 0;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_stalled{false};
  std::atomic<int64_t> m_forwarded{0};
  std::mutex m_lock;
  std::thread m_accepter;
  std::vector<std::thread> m_pumps;
};

}  // namespace castdesk::test
