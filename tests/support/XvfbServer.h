// X servers and window managers that tests start for themselves.
//
// XvfbServer runs `Xvfb -displayfd <fd> -screen 0 <screen> -nolisten tcp` as a
// child process; the server picks a free display number itself and writes it
// to the fd once it accepts connections. While the server object lives,
// DISPLAY names it; the previous value comes back when it is destroyed. Child
// processes are ended when the test process dies, even by a crash.
#pragma once

#include <string>
#include <vector>

#include "support/Process.h"

namespace Vartel::Testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given size and depth ("1920x1080x24")
  // and any further arguments (for example {"-extension", "MIT-SHM"}), and
  // waits until it accepts connections. A wrapper runs first and then runs
  // Xvfb in its own process (for example {"unshare", "--ipc"}). Check ok()
  // before using it.
  explicit XvfbServer(const std::string& screen = "1280x720x24", const std::vector<std::string>& extraArgs = {},
                      const std::vector<std::string>& wrapper = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // True when Xvfb is on PATH.
  static bool Installed();

  bool ok() const { return m_ok; }
  // Why the server could not be started, with what it printed.
  const std::string& error() const { return m_error; }
  // The display name, ":N".
  const std::string& display() const { return m_display; }
  const std::string& screen() const { return m_screen; }
  const std::vector<std::string>& extraArgs() const { return m_extraArgs; }
  const std::vector<std::string>& wrapper() const { return m_wrapper; }

  // Stops the server (SIGSTOP), as a server that hangs: its clients'
  // connections stay open and the kernel still accepts new ones, but nothing
  // is answered. Returns once it is stopped; false when it could not be.
  // Resume() continues it, and so does destruction, before ending it.
  bool Pause();
  void Resume();

  // Ends the server now, as if it crashed: its clients' connections break and
  // new connections are refused. DISPLAY still names it, and its display
  // number stays taken while this object lives, so that no other server
  // (of a test running beside this one) answers there meanwhile. Returns
  // false when another server took the number in the instant between.
  bool Kill();

 private:
  ChildProcess m_process;
  std::string m_screen;
  std::vector<std::string> m_extraArgs;
  std::vector<std::string> m_wrapper;
  std::string m_display;
  std::string m_error;
  std::string m_previousDisplay;
  int m_heldSocket = -1;  // holds a killed server's display number
  bool m_hadDisplay = false;
  bool m_ok = false;
};

// A server of the given configuration kept for the tests that follow: the one
// running when it matches, else a new one (the old one is ended). Ends with
// the process. Check ok() on the result.
XvfbServer& SharedXvfb(const std::string& screen, const std::vector<std::string>& extraArgs = {},
                       const std::vector<std::string>& wrapper = {});

}  // namespace Vartel::Testing
