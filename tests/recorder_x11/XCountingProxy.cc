// The relay of XCountingProxy.h: one thread polls the listening socket and
// both ends of every connection, and counts the client's requests as it
// passes their bytes on.
#include "recorder_x11/XCountingProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Vartel::Testing {
namespace {

sockaddr_un Address(const std::string& path, bool abstract, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t at = abstract ? 1 : 0;  // an abstract name starts with a 0 byte
  std::memcpy(address.sun_path + at, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  return address;
}

// Writes all of bytes; false when the other end is gone.
bool WriteAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

// One client's connection and its server side, with where the client's byte
// stream stands: in the setup (its 12-byte header, then the authorisation
// name and data) or in requests (4-byte headers, whose length may be 0 for a
// big request, whose 4-byte length follows).
struct XCountingProxy::Link {
  int client = -1;
  int server = -1;
  bool clientSpoke = false;  // the client sent bytes since the server last answered
  bool inSetup = true;
  std::vector<uint8_t> head;  // the header being read
  uint64_t skip = 0;          // bytes of the current message still to pass

  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // Follows the client's stream over these bytes; returns the requests that began in them.
  long Follow(const uint8_t* bytes, size_t n) {
    long requests = 0;
    while (n > 0) {
      if (skip > 0) {
        const size_t passed = static_cast<size_t>(std::min<uint64_t>(skip, n));
        skip -= passed, bytes += passed, n -= passed;
        continue;
      }
      head.push_back(*bytes++);
      --n;
      if (inSetup) {
        if (head.size() < 12) continue;
        const bool little = head[0] == 'l';
        auto u16 = [&](size_t at) { return little ? head[at] | (head[at + 1] << 8) : (head[at] << 8) | head[at + 1]; };
        const uint64_t name = u16(6), data = u16(8);
        skip = (name + 3) / 4 * 4 + (data + 3) / 4 * 4;
        inSetup = false;
        head.clear();
        continue;
      }
      if (head.size() < 4) continue;
      const uint32_t units = head[2] | (head[3] << 8);  // the library speaks little-endian here
      if (units != 0) {
        ++requests;
        skip = uint64_t{units} * 4 - 4;
        head.clear();
        continue;
      }
      if (head.size() < 8) continue;
      const uint32_t big = head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<uint32_t>(head[7]) << 24);
      ++requests;
      skip = big >= 2 ? uint64_t{big} * 4 - 8 : 0;
      head.clear();
    }
    return requests;
  }
};

XCountingProxy::XCountingProxy(const std::string& serverDisplay) {
  m_server = "/tmp/.X11-unix/X" + serverDisplay.substr(1);
  if (::pipe(m_wake) != 0) return;
  for (int number = 600; number < 700; ++number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    if (::access(path.c_str(), F_OK) == 0) continue;  // a server of its own may be there
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = Address(path, true, &length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
      m_listen = fd;
      m_display = ":" + std::to_string(number);
      break;
    }
    ::close(fd);
  }
  if (m_listen >= 0) m_thread = std::thread([this] { Run(); });
}

XCountingProxy::~XCountingProxy() {
  if (m_thread.joinable()) {
    const char stop = 0;
    static_cast<void>(::write(m_wake[1], &stop, 1));
    m_thread.join();
  }
  m_links.clear();
  if (m_listen >= 0) ::close(m_listen);
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

XCountingProxy::Counts XCountingProxy::Totals() const {
  return Counts{m_connections.load(), m_requests.load(), m_roundTrips.load()};
}

void XCountingProxy::Run() {
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    for (const auto& link : m_links) {
      fds.push_back({link->client, POLLIN, 0});
      fds.push_back({link->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      auto link = std::make_unique<Link>();
      link->client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      link->server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t length = 0;
      const sockaddr_un address = Address(m_server, false, &length);
      if (link->client >= 0 && ::connect(link->server, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        m_links.push_back(std::move(link));
        ++m_connections;
      }
    }
    // The links polled (a link accepted just now is not among them yet).
    // The server's side of each is read first: what it sent answers what the
    // client had sent before, not what the client sends meanwhile.
    const size_t polled = (fds.size() - 2) / 2;
    std::vector<Link*> closed;
    for (size_t k = 0; k < polled; ++k) {
      Link* link = m_links[k].get();
      const pollfd& client = fds[2 + 2 * k];
      const pollfd& server = fds[3 + 2 * k];
      bool open = true;
      if (server.revents != 0) {
        const ssize_t got = ::recv(link->server, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          open = false;
        } else {
          if (link->clientSpoke) ++m_roundTrips;
          link->clientSpoke = false;
          open = WriteAll(link->client, buffer.data(), static_cast<size_t>(got));
        }
      }
      if (open && client.revents != 0) {
        const ssize_t got = ::recv(link->client, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          open = false;
        } else {
          m_requests += link->Follow(buffer.data(), static_cast<size_t>(got));
          link->clientSpoke = true;
          open = WriteAll(link->server, buffer.data(), static_cast<size_t>(got));
        }
      }
      if (!open) closed.push_back(link);
    }
    for (Link* link : closed) {
      std::erase_if(m_links, [&](const std::unique_ptr<Link>& l) { return l.get() == link; });
    }
  }
}

}  // namespace Vartel::Testing
