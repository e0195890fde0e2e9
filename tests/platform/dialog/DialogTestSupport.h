// What the chooser's suites share: a pseudo-terminal to drive the terminal's
// chooser, the process-wide chooser setting and environment variables set for
// one test, and the records the choosers fill.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/chooser.h>
#include <vartel/platform/vfw.h>

#include "platform/codecs/registry.h"

namespace Vartel::Testing {

// A pseudo-terminal whose slave the chooser opens through VARTEL_CHOOSER_TTY,
// with everything written to it collected from the master.
class Pty {
 public:
  Pty() {
    char name[256];
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) return;
    m_name = name;
    ::setenv("VARTEL_CHOOSER_TTY", name, 1);
    m_reader = std::thread([this] { Collect(); });
  }
  ~Pty() {
    CloseMaster();
    if (m_reader.joinable()) m_reader.join();
    if (m_slave >= 0) ::close(m_slave);
    ::unsetenv("VARTEL_CHOOSER_TTY");
  }

  bool ok() const { return !m_name.empty(); }
  int slave() const { return m_slave; }

  void Type(const std::string& keys) {
    ASSERT_EQ(::write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits until the screens shown so far hold text (a guard against a hang,
  // not a measure of speed: the limit is generous).
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_output.find(text) != std::string::npos; });
  }
  std::string Output() {
    std::lock_guard lock(m_mutex);
    return m_output;
  }
  // Hangs up: the chooser sees the end of its input. The reader stops first,
  // so that the descriptor is not closed under it.
  void CloseMaster() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    if (m_master >= 0) {
      ::close(m_master);
      m_master = -1;
    }
  }

 private:
  void Collect() {
    const int fd = m_master;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) return;
      if (m_stop) return;
      if ((p.revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO) {  // no slave open right now
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return;
      }
      std::lock_guard lock(m_mutex);
      m_output.append(buf, static_cast<size_t>(n));
      m_changed.notify_all();
    }
  }

  int m_master = -1;
  int m_slave = -1;
  std::atomic<bool> m_stop{false};
  std::string m_name;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_output;  // guarded by m_mutex
};

// The chooser a test asks for, set back to automatic afterwards.
class ScopedChooser {
 public:
  explicit ScopedChooser(DWORD chooser) { VartelSetCompressorChooser(chooser); }
  ~ScopedChooser() { VartelSetCompressorChooser(VARTEL_CHOOSER_AUTO); }
  ScopedChooser(const ScopedChooser&) = delete;
  ScopedChooser& operator=(const ScopedChooser&) = delete;
};

// An environment variable set (or removed, for nullopt) while the object
// lives; the previous value comes back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value.has_value()) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (m_old.has_value()) {
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

inline COMPVARS FreshVars() {
  COMPVARS cv{};
  cv.cbSize = sizeof cv;
  cv.dwFlags = ICMF_COMPVARS_VALID;
  cv.lQ = static_cast<LONG>(ICQUALITY_DEFAULT);
  return cv;
}

inline std::future<BOOL> StartChooser(COMPVARS* cv) {
  return std::async(std::launch::async, [cv] {
    return ICCompressorChoose(nullptr, ICMF_CHOOSE_PREVIEW, nullptr, nullptr, cv, "Test recording");
  });
}

// The terminal's modes as the chooser found them: canonical input with echo.
inline bool Cooked(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
}

inline std::vector<uint32_t> SettingsOf(const COMPVARS& cv) {
  std::vector<uint32_t> values;
  const Platform::Codecs::CompressorInfo* info = Platform::Codecs::FindCompressor(cv.fccHandler);
  if (info == nullptr) return {0xDEAD};
  if (Platform::Codecs::ParseSettings(*info, cv.lpState, static_cast<size_t>(cv.cbState), &values) != AVIERR_OK) {
    return {0xBAD};
  }
  return values;
}

}  // namespace Vartel::Testing
