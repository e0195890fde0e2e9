// Connections and exchanges with X servers, every wait bounded (connection.h).
#include "platform/x11/connection.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Vartel::Platform::X11 {
namespace {

// Held around every xcb_connect that leaves the authority lookup to libxcb:
// that lookup goes through libXau, whose XauFileName keeps its answer in a
// static buffer, so two connections made at once on different threads race
// on it. Taken with a deadline (see SetUp): a connection whose setup stalls
// while holding it makes the others that need it fail in time, not wait.
std::timed_mutex& ConnectMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

// Runs fn on a thread of its own, detached, with every signal blocked: the
// host's signals are never delivered there, and a write to a server that went
// away leaves SIGPIPE pending on that thread only, where it is dropped when
// the thread ends. False when no thread can be made.
template <typename Fn>
bool StartDetached(Fn&& fn) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

// Shuts down the sockets of exchanges that run past their deadlines. One
// thread for the process, started by the first watch. While watches come and
// go it wakes once a timeout period, so that a new watch (whose deadline lies
// a full period ahead) seldom has to wake it; after a quiet period it sleeps
// until the next watch.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static auto* watchdog = new Watchdog;  // never destroyed: exchanges may run during exit
    return *watchdog;
  }

  // Watches fd, a duplicate of a connection's socket that the watchdog owns
  // from now on, until Unwatch. Returns the watch's ticket, or 0 when the
  // thread cannot be started (fd is then the caller's again).
  unsigned long long Watch(int fd, Clock::time_point deadline) {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      if (!StartDetached([this] { Run(); })) return 0;
      m_started = true;
    }
    const unsigned long long ticket = ++m_lastTicket;
    m_watches.push_back(Entry{ticket, fd, deadline, false});
    m_lastWatch = Clock::now();
    if (deadline < m_wakeAt) m_wake.notify_one();
    return ticket;
  }

  // Ends the watch and closes its fd. True when the deadline had passed and
  // the socket was shut down. Once this returns the socket is not touched again.
  bool Unwatch(unsigned long long ticket) {
    Entry entry{};
    {
      std::lock_guard lock(m_mutex);
      auto it = std::find_if(m_watches.begin(), m_watches.end(), [&](const Entry& e) { return e.ticket == ticket; });
      if (it == m_watches.end()) return false;
      entry = *it;
      *it = m_watches.back();
      m_watches.pop_back();
    }
    ::close(entry.fd);
    return entry.cut;
  }

 private:
  struct Entry {
    unsigned long long ticket;
    int fd;
    Clock::time_point deadline;
    bool cut;  // the socket has been shut down
  };

  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (Entry& e : m_watches) {
        if (e.cut) continue;
        if (e.deadline <= now) {
          // Whatever libxcb waits in on the other descriptor of this socket
          // (poll for reading or writing) returns, its read finds the end of
          // the stream, and the connection reports an error from then on.
          ::shutdown(e.fd, SHUT_RDWR);
          e.cut = true;
        } else {
          next = std::min(next, e.deadline);
        }
      }
      if (next == Clock::time_point::max() && now - m_lastWatch < kServerTimeout) next = now + kServerTimeout;
      m_wakeAt = next;
      if (next == Clock::time_point::max()) {
        m_wake.wait(lock);
      } else {
        m_wake.wait_until(lock, next);
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_started = false;  // guarded by m_mutex, as is everything below
  unsigned long long m_lastTicket = 0;
  std::vector<Entry> m_watches;
  Clock::time_point m_lastWatch;
  Clock::time_point m_wakeAt = Clock::time_point::max();  // when the thread wakes next by itself
};

// Displays whose server did not answer a connection's setup in time and
// whose abandoned helper still waits for it. While one does, connecting
// there again would only leave another thread waiting.
class StalledDisplays {
 public:
  static StalledDisplays& Instance() {
    static auto* displays = new StalledDisplays;  // never destroyed: helpers may finish during exit
    return *displays;
  }
  bool Has(const std::string& display) {
    std::lock_guard lock(m_mutex);
    return m_waiting.count(display) != 0;
  }
  void Add(const std::string& display) {
    std::lock_guard lock(m_mutex);
    ++m_waiting[display];
  }
  void Remove(const std::string& display) {
    std::lock_guard lock(m_mutex);
    auto it = m_waiting.find(display);
    if (it != m_waiting.end() && --it->second == 0) m_waiting.erase(it);
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, int> m_waiting;  // helpers still waiting, by display; guarded by m_mutex
};

// The entry of the authority file that libxcb would send to a server reached
// through a local socket: family Local with this host's name (or Wild), the
// display's number (or any), and of the kinds libxcb knows, the one it
// prefers. The file is read with XauReadAuth directly, not through
// XauGetBestAuthByAddr, whose file name comes from XauFileName's static
// buffer: so no lock is needed here, and a connection whose setup stalls
// holds none.
enum class LocalAuth {
  Cookie,   // *name and *data hold an MIT-MAGIC-COOKIE-1
  None,     // no entry: connect without authorisation, as libxcb does
  Unknown,  // an XDM-AUTHORIZATION-1 entry, which only libxcb's own lookup computes
};

LocalAuth FindLocalAuth(int displayNumber, std::string* name, std::string* data) {
  static constexpr char kCookie[] = "MIT-MAGIC-COOKIE-1";
  static constexpr char kXdm[] = "XDM-AUTHORIZATION-1";
  std::string path;
  if (const char* xauthority = std::getenv("XAUTHORITY")) {
    path = xauthority;
  } else if (const char* home = std::getenv("HOME")) {
    path = std::strcmp(home, "/") == 0 ? "/.Xauthority" : std::string(home) + "/.Xauthority";
  } else {
    return LocalAuth::None;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return LocalAuth::None;
  const size_t hostLength = std::strlen(host);
  const std::string number = std::to_string(displayNumber);
  if (::access(path.c_str(), R_OK) != 0) return LocalAuth::None;
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return LocalAuth::None;

  auto same = [](const char* bytes, unsigned short length, const char* text, size_t textLength) {
    return length == textLength && std::memcmp(bytes, text, textLength) == 0;
  };
  LocalAuth found = LocalAuth::None;
  while (Xauth* entry = XauReadAuth(file)) {
    const bool addressMatches =
        entry->family == FamilyWild ||
        (entry->family == FamilyLocal && same(entry->address, entry->address_length, host, hostLength));
    const bool numberMatches =
        entry->number_length == 0 || same(entry->number, entry->number_length, number.data(), number.size());
    if (addressMatches && numberMatches) {
      if (same(entry->name, entry->name_length, kXdm, sizeof kXdm - 1)) {
        found = LocalAuth::Unknown;  // preferred by libxcb wherever it stands in the file
        XauDisposeAuth(entry);
        break;
      }
      if (found == LocalAuth::None && same(entry->name, entry->name_length, kCookie, sizeof kCookie - 1)) {
        name->assign(entry->name, entry->name_length);
        data->assign(entry->data, entry->data_length);
        found = LocalAuth::Cookie;
      }
    }
    XauDisposeAuth(entry);
  }
  std::fclose(file);
  return found;
}

// Makes the connection, waiting as long as the server takes. A display on
// this machine's own sockets (":N", "unix:N") is connected with the entry
// found above; any other, and one with an XDM entry, by libxcb's own lookup,
// under the lock that guards libXau's static buffer, taken by deadline at the
// latest. Returns null when the display cannot even be parsed or the lock
// was not free in time.
xcb_connection_t* SetUp(const std::string& display, int* screen, Clock::time_point deadline) {
  char* host = nullptr;
  int number = 0;
  if (xcb_parse_display(display.c_str(), &host, &number, nullptr) == 0) return nullptr;
  const bool local = display.find('/') == std::string::npos && (host[0] == '\0' || std::strcmp(host, "unix") == 0);
  std::free(host);
  if (local) {
    std::string name, data;
    const LocalAuth auth = FindLocalAuth(number, &name, &data);
    if (auth != LocalAuth::Unknown) {
      xcb_auth_info_t info{};
      info.namelen = static_cast<int>(name.size());
      info.name = name.data();
      info.datalen = static_cast<int>(data.size());
      info.data = data.data();
      return xcb_connect_to_display_with_auth_info(display.c_str(), &info, screen);
    }
  }
  std::unique_lock lock(ConnectMutex(), std::defer_lock);
  if (!lock.try_lock_until(deadline)) return nullptr;
  return xcb_connect(display.c_str(), screen);
}

// One connection being made, shared by its caller and its helper thread.
struct Attempt {
  Attempt(std::string d, Clock::time_point t) : display(std::move(d)), deadline(t) {}

  const std::string display;
  const Clock::time_point deadline;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex, as is everything below
  bool abandoned = false;
  xcb_connection_t* connection = nullptr;
  int screen = 0;
};

// The helper: makes the connection and hands it over, or, when its caller
// has given up on it, ends it and clears its display's mark.
void RunAttempt(const std::shared_ptr<Attempt>& attempt) {
  int screen = 0;
  xcb_connection_t* c = SetUp(attempt->display, &screen, attempt->deadline);
  {
    std::lock_guard lock(attempt->mutex);
    if (!attempt->abandoned) {
      attempt->connection = c;
      attempt->screen = screen;
      attempt->done = true;
      attempt->finished.notify_all();
      return;
    }
  }
  xcb_disconnect(c);
  StalledDisplays::Instance().Remove(attempt->display);
}

}  // namespace

Connection Connect(const std::string& display, const xcb_screen_t** screen, Clock::time_point deadline,
                   ConnectResult* result) {
  *result = ConnectResult::Refused;
  if (display.empty()) return nullptr;
  if (StalledDisplays::Instance().Has(display)) {
    *result = ConnectResult::TimedOut;
    return nullptr;
  }
  auto attempt = std::make_shared<Attempt>(display, deadline);
  if (!StartDetached([attempt] { RunAttempt(attempt); })) return nullptr;
  std::unique_lock lock(attempt->mutex);
  if (!attempt->finished.wait_until(lock, deadline, [&] { return attempt->done; })) {
    // Marked under the attempt's lock, so that the helper, which looks at
    // abandoned under the same lock, clears the mark only after it is set.
    attempt->abandoned = true;
    StalledDisplays::Instance().Add(display);
    *result = ConnectResult::TimedOut;
    return nullptr;
  }
  Connection c(std::exchange(attempt->connection, nullptr));
  if (c == nullptr || xcb_connection_has_error(c.get()) != 0) return nullptr;
  const xcb_screen_t* found = FindScreen(c.get(), attempt->screen);
  if (found == nullptr) return nullptr;
  *screen = found;
  *result = ConnectResult::Ok;
  return c;
}

ExchangeGuard::ExchangeGuard(xcb_connection_t* c, Clock::time_point deadline) {
  if (xcb_connection_has_error(c) != 0) return;  // every call fails at once anyway
  const int socket = xcb_get_file_descriptor(c);
  const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) m_ticket = Watchdog::Instance().Watch(fd, deadline);
  if (m_ticket == 0) {
    // No exchange is made without a bound: the connection is cut before it
    // starts, and the call fails as one that ran out of time.
    if (fd >= 0) ::close(fd);
    ::shutdown(socket, SHUT_RDWR);
    m_timedOut = true;
  }
}

ExchangeGuard::~ExchangeGuard() { TimedOut(); }

bool ExchangeGuard::TimedOut() {
  if (m_ticket != 0) {
    m_timedOut = Watchdog::Instance().Unwatch(m_ticket) || m_timedOut;
    m_ticket = 0;
  }
  return m_timedOut;
}

}  // namespace Vartel::Platform::X11
