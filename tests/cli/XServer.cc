/*
 * Runs a private Xvfb server as a child process and drives it over XCB, so that a test gets its
 * own screen, windows and pointer input. The server picks its own display number and reports it
 * through a pipe; once a connection to it succeeds, that display string can be used to build a
 * client. Client methods turn XCB's asynchronous requests into blocking steps: they wait for a
 * reply, or poll the root's pixels, before returning. The client's screen pointer must be valid
 * before windows are made or the pointer is moved, so ok() comes first. Killing the server early
 * leaves its display number reserved until the server object is destroyed.
 */
#include "cli/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/x11/xcb_util.h"

namespace Vartel::Testing::Cli {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on waiting for a server or a window on a loaded machine; nothing is
// measured against them.
constexpr auto kStartDeadline = std::chrono::seconds(60);

namespace X11 = Vartel::Platform::X11;
using X11::Reply;

}  // namespace

// Walks PATH one entry at a time and stops at the first executable Xvfb. An unset PATH counts as
// empty and gives false, and empty entries are skipped.
bool Xvfb::Installed() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Success is a non-empty m_display; each failure path sets m_error instead. After the fork m_pid
// is set even if startup then fails, so the destructor still stops and reaps the child.
Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    m_error = "pipe failed";
    return;
  }
  const std::string fd = std::to_string(fds[1]);
  // -noreset: the server keeps running as it is when its last client leaves
  // (a reset would refuse the connections that come meanwhile).
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  // These pointers refer into the strings of args, which must stay unchanged until the exec.
  // execvp needs the closing null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork, so the child has a value to compare its parent with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // has already been reparented and would outlive the test, so it exits here.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    m_error = "fork failed";
    return;
  }
  m_pid = pid;
  std::string number;
  const auto deadline = Clock::now() + kStartDeadline;
  // The number may arrive in pieces, so reading goes on until the newline that ends it.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The short timeout lets the loop check the deadline again while the server is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent has closed its own write end, so a child that exits or fails to exec causes end
    // of file here, which ends the wait at once.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    m_error = "Xvfb did not report a display number";
    return;
  }
  // Drops the newline: "7\n" becomes ":7".
  const std::string display = ":" + number.substr(0, number.find('\n'));
  // A reported number does not yet prove that clients are served, so connections are tried within
  // what is left of the same deadline. Each trial connection is dropped immediately.
  while (Clock::now() < deadline) {
    if (Vartel::Platform::X11::ConnectToScreen(display.c_str()) != nullptr) {
      m_display = display;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_error = "Xvfb on " + display + " accepts no connection";
}

Xvfb::~Xvfb() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  if (m_heldSocket >= 0) {
    // The killed server left its socket file; while the number is held it
    // can be no other server's.
    ::unlink(("/tmp/.X11-unix/X" + m_display.substr(1)).c_str());
    ::close(m_heldSocket);
  }
}

// Returns true only when the server is dead and its display number is held. On false the server
// may still have been killed.
bool Xvfb::Kill() {
  if (m_pid <= 0) return false;
  ::kill(m_pid, SIGKILL);
  // Waiting for the exit matters for the bind below: the server's abstract socket is free only
  // once the process is gone.
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  // Keeps the destructor from signalling a process id that the system may have reused.
  m_pid = -1;
  // Without a display there is no number to hold, and substr(1) on an empty string would throw.
  if (m_display.empty()) return false;
  // A server started with -displayfd takes the first number whose abstract
  // socket it can bind, and clients try that socket first. Binding it here
  // (without listening) keeps the number from other servers and makes
  // connections to it fail, as they do to a crashed server.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + m_display.substr(1);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // leading NUL: the abstract namespace
  // Abstract names are delimited by length, not by a terminator, so the length must be exact. For
  // ":7" the name has 17 characters, plus one for the leading NUL, plus the offset of sun_path.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  m_heldSocket = fd;
  return true;
}

struct XClient::Impl {
  X11::Connection connection;
  xcb_connection_t* c = nullptr;  // connection's
  const xcb_screen_t* screen = nullptr;

  // Creates the atom if the server lacks it. Each call is a round trip, and a failed one gives
  // XCB_ATOM_NONE.
  xcb_atom_t Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The screen's pixel for a colour at depth 24 (masks ff0000, ff00, ff).
  static uint32_t Pixel(const Colour& c) {
    // For example, (255, 128, 0) gives 0xFF8000.
    return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b;
  }

  // True when the root shows the colour at (x, y).
  bool Shows(int x, int y, const Colour& colour) {
    // Reads a single pixel from the root, including windows drawn over it. A point outside the
    // screen makes the request fail, which yields no reply and so false.
    Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(x),
                                          static_cast<int16_t>(y), 1, 1, ~0u),
                            nullptr));
    if (!image || xcb_get_image_data_length(image.get()) < 4) return false;
    uint32_t pixel;
    std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
    // The top byte is padding at depth 24 and is masked off.
    return (pixel & 0xFFFFFF) == Pixel(colour);
  }
};

XClient::XClient(const std::string& display) : m(std::make_unique<Impl>()) {
  m->connection = X11::ConnectToScreen(display.c_str(), &m->screen);
  m->c = m->connection.get();
}

XClient::~XClient() = default;

// A null screen means the connection attempt failed; the second test catches a connection that
// broke later.
bool XClient::ok() const { return m->screen != nullptr && xcb_connection_has_error(m->c) == 0; }

uint32_t XClient::Root() const { return m->screen->root; }

// Returns the window id once its colours are visible on the root, or 0 if they do not appear
// before the deadline.
uint32_t XClient::CreateWindow(int x, int y, int width, int height, const Quadrants& q, const std::string& title) {
  xcb_connection_t* c = m->c;
  // The picture is the window's background pixmap: the server repaints it
  // whenever any part is exposed, with no client drawing.
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, m->screen->root_depth, pixmap, m->screen->root, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // The right and bottom parts take the remainder, so odd sizes leave no gap: width 101 splits
  // into 50 and 51.
  const int hw = width / 2, hh = height / 2;
  const struct {
    Colour colour;
    int x, y, w, h;
  } parts[] = {
      {q.topLeft, 0, 0, hw, hh},
      {q.topRight, hw, 0, width - hw, hh},
      {q.bottomLeft, 0, hh, hw, height - hh},
      {q.bottomRight, hw, hh, width - hw, height - hh},
  };
  for (const auto& part : parts) {
    const uint32_t foreground = Impl::Pixel(part.colour);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t rect{static_cast<int16_t>(part.x), static_cast<int16_t>(part.y),
                               static_cast<uint16_t>(part.w), static_cast<uint16_t>(part.h)};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &rect);
  }
  xcb_free_gc(c, gc);

  const xcb_window_t window = xcb_generate_id(c);
  // Values must follow the order of the mask bits: background pixmap, then override-redirect. The
  // 1 makes window managers leave the window alone, so it stays where it was put.
  const uint32_t values[] = {pixmap, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, m->screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    m->screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
  // The server keeps the pixmap alive while the window uses it, so only the id is given up here.
  xcb_free_pixmap(c, pixmap);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, m->Atom("_NET_WM_NAME"), m->Atom("UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_map_window(c, window);
  xcb_flush(c);

  // Shown once the root has the corners of the window's part on the screen in
  // their quadrants' colours (a window may reach past the screen's edges).
  auto colourAt = [&](int px, int py) {
    // Screen coordinates are made relative to the window, using the same halves as the drawing
    // above.
    const bool right = px - x >= hw, bottom = py - y >= hh;
    return bottom ? (right ? q.bottomRight : q.bottomLeft) : (right ? q.topRight : q.topLeft);
  };
  // The points lie one pixel inside the window, clamped to the screen. With x = -50 and width 200
  // on a 1280 pixel wide screen, x0 is 0 and x1 is 148, in the left and right halves.
  const int x0 = std::max(x + 1, 0), y0 = std::max(y + 1, 0);
  const int x1 = std::min(x + width - 2, m->screen->width_in_pixels - 1);
  const int y1 = std::min(y + height - 2, m->screen->height_in_pixels - 1);
  const auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline) {
    if (m->Shows(x0, y0, colourAt(x0, y0)) && m->Shows(x1, y1, colourAt(x1, y1))) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The hotspot is (0, 0), so the square extends right and down from the pointer position.
void XClient::SetSolidCursor(uint32_t window, const Colour& colour, int size) {
  xcb_connection_t* c = m->c;
  // A bitmap of ones: the cursor's shape and mask are the whole square.
  const xcb_pixmap_t bits = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, bits, m->screen->root, static_cast<uint16_t>(size), static_cast<uint16_t>(size));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t one = 1;
  xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(size), static_cast<uint16_t>(size)};
  xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
  const xcb_cursor_t cursor = xcb_generate_id(c);
  // Cursor colours have 16 bits per channel; multiplying by 257 maps 0 to 0 and 255 to 65535. The
  // black background never shows, because every source bit is one.
  xcb_create_cursor(c, cursor, bits, bits, static_cast<uint16_t>(colour.r * 257), static_cast<uint16_t>(colour.g * 257),
                    static_cast<uint16_t>(colour.b * 257), 0, 0, 0, 0, 0);
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor);
  xcb_free_cursor(c, cursor);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, bits);
  // The server handles a client's requests in order, so this reply shows that all earlier ones
  // have been processed. The focus itself is not used.
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Detail 0 makes the motion absolute, in root coordinates.
void XClient::MovePointer(int x, int y) {
  xcb_test_fake_input(m->c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m->screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m->c, xcb_get_input_focus(m->c), nullptr));
}

// Acts at the current pointer position, so move there first. A click takes two calls, a press and
// then a release.
void XClient::Button(int button, bool press) {
  xcb_test_fake_input(m->c, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button),
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m->c, xcb_get_input_focus(m->c), nullptr));
}

// Probes by trying to grab the pointer itself: the server refuses with AlreadyGrabbed when another
// client holds it. A missing reply or any other status counts as not grabbed.
bool XClient::PointerGrabbed() {
  Reply<xcb_grab_pointer_reply_t> grab(
      xcb_grab_pointer_reply(m->c,
                             xcb_grab_pointer(m->c, 0, m->screen->root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                              XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                             nullptr));
  if (!grab) return false;
  if (grab->status == XCB_GRAB_STATUS_SUCCESS) {
    // The probe's own grab must be gone before returning, or it would block the clients under
    // test.
    xcb_ungrab_pointer(m->c, XCB_CURRENT_TIME);
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m->c, xcb_get_input_focus(m->c), nullptr));
    return false;
  }
  return grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// Window managers ignore override-redirect windows, so the client sets the WM_STATE property
// itself as well as unmapping.
void XClient::Minimise(uint32_t window) {
  xcb_connection_t* c = m->c;
  xcb_unmap_window(c, window);
  const xcb_atom_t wmState = m->Atom("WM_STATE");
  const uint32_t state[2] = {3, 0};  // IconicState, no icon window
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, state);
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// On return the server has processed the request, so later queries no longer find the window.
void XClient::DestroyWindow(uint32_t window) {
  xcb_destroy_window(m->c, window);
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m->c, xcb_get_input_focus(m->c), nullptr));
}

}  // namespace Vartel::Testing::Cli
