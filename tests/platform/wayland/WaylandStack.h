// The desktop stack that the Wayland suites start for themselves, inside the
// session that run_as_user.sh made (an unprivileged user, a runtime folder and
// a session bus of its own): PipeWire with WirePlumber, the real
// xdg-desktop-portal frontend over the test backend (portal_backend.py), and
// headless sway. Every process is a child of the test, ended with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/XvfbServer.h"

namespace Vartel::Testing {

// Why a suite cannot run here, or empty when it can: not inside
// run_as_user.sh's session, or a program missing. Under CI a suite that
// cannot run fails instead of skipping (see WAYLAND_REQUIRE).
std::string WaylandSuiteMissing(const std::vector<std::string>& programs);

// Skips the test (fails it under CI, where every suite must run) when the
// session or one of the programs is missing.
#define WAYLAND_REQUIRE(...)                                                           \
  do {                                                                                 \
    const std::string missing = ::Vartel::Testing::WaylandSuiteMissing({__VA_ARGS__}); \
    if (!missing.empty()) {                                                            \
      if (::Vartel::Testing::UnderCi()) FAIL() << missing;                             \
      GTEST_SKIP() << missing;                                                         \
    }                                                                                  \
  } while (0)

bool UnderCi();

// A path in the session's folders: its programs (bin) and a folder for files.
std::string SessionBin(const std::string& name);
std::string SessionWork(const std::string& name);

// Waits (20 s at most, a guard against hangs only) until ready() holds.
bool WaitUntil(const std::function<bool()>& ready);

class PipeWireStack {
 public:
  // Starts pipewire and wireplumber and waits until both serve.
  bool Start(std::string* error);
  ChildProcess& pipewire() { return m_pipewire; }
  ChildProcess& wireplumber() { return m_wireplumber; }

 private:
  ChildProcess m_pipewire;
  ChildProcess m_wireplumber;
};

// The portal: the test backend and the real frontend, which finds the backend
// through a .portal file of its own.
class PortalStack {
 public:
  // mode: what the backend does with Start ("ok", "deny", "cancel", "stall",
  // "deny-restored": see portal_backend.py), or "none" for a frontend without
  // any screen-cast backend;
  // sourceArgs: the test source's arguments for each stream.
  bool Start(const std::string& mode, const std::vector<std::string>& sourceArgs, std::string* error);
  // What the backend did, one line per call.
  std::string BackendLog() const;
  // Has the backend close every session, as a desktop does when the user
  // stops sharing.
  void CloseSessions();
  ChildProcess& frontend() { return m_frontend; }

 private:
  ChildProcess m_backend;
  ChildProcess m_frontend;
  std::string m_log;
};

// Headless sway on an output of the given size, WAYLAND_DISPLAY naming it
// while the object lives.
class SwayServer {
 public:
  ~SwayServer();
  bool Start(int width, int height, std::string* error);
  // Runs swaymsg with the arguments; its exit code.
  int Message(const std::vector<std::string>& args);
  ChildProcess& process() { return m_sway; }
  const std::string& display() const { return m_display; }

 private:
  ChildProcess m_sway;
  std::string m_display;
  std::string m_socket;  // sway's IPC socket
};

// Starts PipeWire (unless it runs already) and then the portal with the
// backend's mode and the test source's arguments (see PortalStack::Start).
bool StartPortalStack(PipeWireStack& pipewire, PortalStack& portal, const std::string& mode,
                      const std::vector<std::string>& sourceArgs, std::string* error);

// A fresh headless sway with an output of width x height and the tests' colour
// client (wl_colour_client) fullscreen on it, changing colour every periodMs;
// the previous client and sway, if any, are ended first.
bool StartSwayWithColourClient(int width, int height, int periodMs, std::unique_ptr<SwayServer>* sway,
                               std::unique_ptr<ChildProcess>* client, std::string* error);

}  // namespace Vartel::Testing
