// An X server of the test's own (Xvfb on a display number it picks itself)
// and a connection to it that makes windows of known colours and titles.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vartel::Testing::Cli {

struct Colour {
  uint8_t r, g, b;
};

// A window's picture: four quadrants, split at half its width and height.
struct Quadrants {
  Colour topLeft, topRight, bottomLeft, bottomRight;
  const Colour& At(int x, int y, int width, int height) const {
    if (y < height / 2) return x < width / 2 ? topLeft : topRight;
    return x < width / 2 ? bottomLeft : bottomRight;
  }
};

class Xvfb {
 public:
  // Starts `Xvfb -displayfd FD -screen 0 <screen> -nolisten tcp -noreset` and waits
  // until it accepts connections. Check ok().
  explicit Xvfb(const std::string& screen = "1280x720x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  static bool Installed();
  bool ok() const { return !m_display.empty(); }
  const std::string& error() const { return m_error; }
  // ":N"
  const std::string& display() const { return m_display; }

  // Ends the server now (SIGKILL), as if it crashed: its clients' connections
  // break and new ones are refused. Its display number stays taken while this
  // object lives, so that no other test's server answers there meanwhile.
  // False when another server took the number in the instant between.
  bool Kill();

 private:
  pid_t m_pid = -1;
  int m_heldSocket = -1;  // holds a killed server's display number
  std::string m_display;
  std::string m_error;
};

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const;
  uint32_t Root() const;

  // Makes an override-redirect window (placed exactly where asked, partly
  // off the screen too) painted with the quadrants and titled (_NET_WM_NAME
  // and WM_NAME), maps it, and waits until the screen shows it. Returns 0 when
  // that does not happen.
  uint32_t CreateWindow(int x, int y, int width, int height, const Quadrants& q, const std::string& title);
  void DestroyWindow(uint32_t window);

  // Gives the window a cursor of one colour, size x size pixels with its hot
  // spot at its top left corner: the pointer shows it over the window.
  void SetSolidCursor(uint32_t window, const Colour& colour, int size);
  // Moves the pointer to (x, y) of the root as a mouse would (XTest), and
  // waits until the server has done it.
  void MovePointer(int x, int y);
  // Presses or releases a mouse button (1 the first) as a mouse would
  // (XTest), and waits until the server has done it.
  void Button(int button, bool press);
  // True while another client holds the pointer grabbed (the test's own try
  // at a grab finds it taken).
  bool PointerGrabbed();
  // Does to the window what a window manager does when it is minimised:
  // unmaps it and sets its WM_STATE to iconic.
  void Minimise(uint32_t window);

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace Vartel::Testing::Cli
