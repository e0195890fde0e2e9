/*
 * Brings up the processes the Wayland suites need and reports failure through a bool and an error
 * text that carries the failed child's own log. Each start follows one pattern: launch a child,
 * then poll with WaitUntil for an outside sign that it serves (a socket, a bus name, a word in a
 * log) or for its early death. Order matters, since WirePlumber needs PipeWire's socket, the
 * portal frontend is started after its backend, and the colour client needs sway's display. The
 * stacks share the session's folders, found through VARTEL_WAYLAND_ROOT and XDG_RUNTIME_DIR, and
 * change this process's environment, so two of a kind should not be started side by side.
 */
#include "platform/wayland/WaylandStack.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/Tools.h"

namespace Vartel::Testing {
namespace {

// Empty when the variable is unset, which WaylandSuiteMissing takes as being outside the session.
std::string Root() {
  const char* root = std::getenv("VARTEL_WAYLAND_ROOT");
  return root != nullptr ? root : "";
}

std::string RuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir != nullptr ? dir : "";
}

// stat follows links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, so polling a log before its writer has
// created it just finds nothing yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Unset, empty, "0" and "false" mean no; any other value means yes, so CI=true and CI=1 both turn
// a skip into a failure. The comparison is case-sensitive.
bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && ci[0] != '\0' && std::string(ci) != "0" && std::string(ci) != "false";
}

std::string WaylandSuiteMissing(const std::vector<std::string>& programs) {
  if (Root().empty()) return "not inside run_as_user.sh's session (run the suite through ctest)";
  for (const std::string& p : programs) {
    // A name that starts with a slash is checked as a file, any other through HaveProgram. The
    // first one missing ends the search, so the message names a single program.
    if (p[0] == '/' ? !Exists(p) : !HaveProgram(p)) return p + " is not installed (scripts/setup.sh installs it)";
  }
  return "";
}

std::string SessionBin(const std::string& name) { return Root() + "/bin/" + name; }
std::string SessionWork(const std::string& name) { return Root() + "/work/" + name; }

// The condition is tested before the first sleep, so one that already holds costs no delay. The
// deadline is looked at between calls, so a slow ready() can overrun it. True means only that
// ready() held: callers whose condition also accepts a dead child must check Running() again
// afterwards.
bool WaitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool PipeWireStack::Start(std::string* error) {
  if (!m_pipewire.Start({"pipewire"})) {
    *error = m_pipewire.error();
    return false;
  }
  // A child that dies ends the wait at once instead of using up the 20 seconds; the second
  // Running() check then tells that case from success.
  if (!WaitUntil([&] { return Exists(RuntimeDir() + "/pipewire-0") || !m_pipewire.Running(); }) ||
      !m_pipewire.Running()) {
    *error = "pipewire did not start: " + m_pipewire.Log();
    return false;
  }
  if (!m_wireplumber.Start({"wireplumber"})) {
    *error = m_wireplumber.error();
    return false;
  }
  // WirePlumber serves once it has made the default metadata, which it does
  // after loading its policy.
  if (!WaitUntil([&] {
        return !m_wireplumber.Running() ||
               RunCommand({"pw-cli", "ls", "Metadata"}).out.find("\"default\"") != std::string::npos;
      }) ||
      !m_wireplumber.Running()) {
    *error = "wireplumber did not start: " + m_wireplumber.Log();
    return false;
  }
  return true;
}

bool PortalStack::Start(const std::string& mode, const std::vector<std::string>& sourceArgs, std::string* error) {
  // Stopping both first lets one object be started again with another mode, without the old pair
  // still holding their bus names.
  m_frontend.Stop();
  m_backend.Stop();
  // The name holds the test's pid and the mode, as in portal-4321-deny.log. The old file is
  // removed because a "ready" left from an earlier start would end the wait below too soon.
  m_log = SessionWork("portal-" + std::to_string(::getpid()) + "-" + mode + ".log");
  ::unlink(m_log.c_str());
  // The frontend reads portals from this folder only, and picks ours for the
  // desktop named here.
  // Without a backend ("none") the frontend runs with no screen-cast portal.
  const std::string portals = SessionWork(mode == "none" ? "no-portals" : "portals");
  ::mkdir(portals.c_str(), 0755);
  // UseIn has to match the XDG_CURRENT_DESKTOP value set below, or the frontend would not choose
  // this backend.
  if (mode != "none") {
    std::ofstream(portals + "/vartel.portal") << "[portal]\n"
                                                 "DBusName=org.freedesktop.impl.portal.desktop.vartel\n"
                                                 "Interfaces=org.freedesktop.impl.portal.ScreenCast\n"
                                                 "UseIn=vartel-test\n";
  }
  ::setenv("XDG_DESKTOP_PORTAL_DIR", portals.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "vartel-test", 1);
  // What follows "--" is the command line of the stream source, kept apart from the backend's own
  // options.
  std::vector<std::string> argv = {"/usr/bin/python3", SessionBin("portal_backend.py"), "--log", m_log, "--mode", mode};
  argv.push_back("--");
  argv.push_back(SessionBin("pw_test_source"));
  argv.insert(argv.end(), sourceArgs.begin(), sourceArgs.end());
  if (mode != "none") {
    if (!m_backend.Start(argv)) {
      *error = m_backend.error();
      return false;
    }
    // "ready" is looked for in the file given with --log, while the error text uses the child's
    // captured output, where a start-up failure would show.
    if (!WaitUntil([&] { return BackendLog().find("ready") != std::string::npos || !m_backend.Running(); }) ||
        !m_backend.Running()) {
      *error = "the portal backend did not start: " + m_backend.Log();
      return false;
    }
  }
  if (!m_frontend.Start({"/usr/libexec/xdg-desktop-portal", "--replace"})) {
    *error = m_frontend.error();
    return false;
  }
  // The question goes to the bus itself, so asking does not activate the portal service as a call
  // to the portal's name could.
  const std::vector<std::string> hasOwner = {"dbus-send",
                                             "--session",
                                             "--print-reply",
                                             "--dest=org.freedesktop.DBus",
                                             "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.NameHasOwner",
                                             "string:org.freedesktop.portal.Desktop"};
  if (!WaitUntil([&] {
        return !m_frontend.Running() || RunCommand(hasOwner).out.find("boolean true") != std::string::npos;
      }) ||
      !m_frontend.Running()) {
    *error = "xdg-desktop-portal did not start: " + m_frontend.Log();
    return false;
  }
  return true;
}

std::string PortalStack::BackendLog() const { return ReadFile(m_log); }

void PortalStack::CloseSessions() {
  // The check on the pid matters: kill with 0 would signal the test's whole process group, and
  // with -1 every process it may signal.
  if (m_backend.pid() > 0) ::kill(m_backend.pid(), SIGUSR1);
}

SwayServer::~SwayServer() {
  m_sway.Stop();
  // m_display is non-empty after a successful Start, so a server that failed to start leaves the
  // variable alone.
  if (!m_display.empty()) ::unsetenv("WAYLAND_DISPLAY");
}

bool SwayServer::Start(int width, int height, std::string* error) {
  const std::string config = SessionWork("sway-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(config) << "output HEADLESS-1 resolution " << width << "x" << height << "\n"
                        << "default_border none\n"
                        << "for_window [app_id=\"vartel-test\"] fullscreen enable\n";
  ::setenv("WLR_BACKENDS", "headless", 1);
  ::setenv("WLR_RENDERER", "pixman", 1);
  ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
  ::unsetenv("DISPLAY");
  // Sway takes the first free wayland-N socket in the session's runtime folder.
  if (!m_sway.Start({"sway", "--config", config})) {
    *error = m_sway.error();
    return false;
  }
  const std::string runtime = RuntimeDir();
  if (!WaitUntil([&] {
        if (!m_sway.Running()) return true;
        // The lowest number with both a lock file and a socket is taken, and the search stops once
        // m_display is set. Later polls keep that name while they wait for the IPC socket.
        for (int n = 0; n < 10 && m_display.empty(); ++n) {
          if (Exists(runtime + "/wayland-" + std::to_string(n) + ".lock") &&
              Exists(runtime + "/wayland-" + std::to_string(n))) {
            m_display = "wayland-" + std::to_string(n);
          }
        }
        // Sway puts its user id and pid in the socket's name, for example sway-ipc.1000.4321.sock,
        // which ties the path to this very process.
        m_socket = runtime + "/sway-ipc." + std::to_string(::getuid()) + "." + std::to_string(m_sway.pid()) + ".sock";
        return !m_display.empty() && Exists(m_socket);
      }) ||
      !m_sway.Running()) {
    *error = "sway did not start: " + m_sway.Log();
    // Cleared so that the destructor does not unset a WAYLAND_DISPLAY this object never set.
    m_display.clear();
    return false;
  }
  ::setenv("WAYLAND_DISPLAY", m_display.c_str(), 1);
  return true;
}

int SwayServer::Message(const std::vector<std::string>& args) {
  // Naming the socket makes the command reach this sway whatever SWAYSOCK says.
  std::vector<std::string> argv = {"swaymsg", "--socket", m_socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv).exitCode;
}

bool StartPortalStack(PipeWireStack& pipewire, PortalStack& portal, const std::string& mode,
                      const std::vector<std::string>& sourceArgs, std::string* error) {
  // PipeWire is kept across calls while the portal is restarted each time, so a test can change
  // the mode cheaply.
  if (!pipewire.pipewire().Running() && !pipewire.Start(error)) return false;
  return portal.Start(mode, sourceArgs, error);
}

bool StartSwayWithColourClient(int width, int height, int periodMs, std::unique_ptr<SwayServer>* sway,
                               std::unique_ptr<ChildProcess>* client, std::string* error) {
  // The client goes before its compositor, so it is not cut off from a display it still uses.
  client->reset();
  sway->reset();
  *sway = std::make_unique<SwayServer>();
  *client = std::make_unique<ChildProcess>();
  if (!(*sway)->Start(width, height, error)) return false;
  ChildProcess& c = **client;
  // "shown" is printed after the first frame callback, so success means a picture has been
  // presented, not merely that the process runs. On failure both objects stay with the caller, who
  // owns them.
  if (!c.Start({SessionBin("wl_colour_client"), "--period", std::to_string(periodMs)}) ||
      !WaitUntil([&] { return c.Log().find("shown") != std::string::npos || !c.Running(); }) || !c.Running()) {
    *error = "the colour client did not show: " + c.Log();
    return false;
  }
  return true;
}

}  // namespace Vartel::Testing
