// An X server's connections relayed through a socket of the test's own, so
// that the test sees what the library asks of the server: on each
// connection, the requests it sends and the round trips it makes (each time
// the server answers after the client has spoken, the client was waiting for
// it, or at least could not go on without it).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Vartel::Testing {

class XCountingProxy {
 public:
  struct Counts {
    long connections = 0;
    long requests = 0;
    long roundTrips = 0;

    Counts operator-(const Counts& earlier) const {
      return Counts{connections - earlier.connections, requests - earlier.requests, roundTrips - earlier.roundTrips};
    }
  };

  // Listens on a free display number (an abstract socket, which libxcb tries
  // first) and relays every connection made there to the local X server of
  // serverDisplay (":N"). Check ok().
  explicit XCountingProxy(const std::string& serverDisplay);
  ~XCountingProxy();
  XCountingProxy(const XCountingProxy&) = delete;
  XCountingProxy& operator=(const XCountingProxy&) = delete;

  bool ok() const { return m_listen >= 0; }
  // The proxy's display name, ":M".
  const std::string& display() const { return m_display; }
  // Over every connection since the proxy started. A count is taken once the
  // bytes have been relayed, so a test reads it after the exchanges it
  // counts have come back.
  Counts Totals() const;

 private:
  struct Link;
  void Run();

  std::string m_server;  // the server's socket path
  std::string m_display;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::vector<std::unique_ptr<Link>> m_links;  // the relay thread's
  std::atomic<long> m_connections{0};
  std::atomic<long> m_requests{0};
  std::atomic<long> m_roundTrips{0};
  std::thread m_thread;
};

}  // namespace Vartel::Testing
