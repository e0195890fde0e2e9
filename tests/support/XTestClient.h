// A test's own connection to an X server (the one named by $DISPLAY, or one
// named here): it makes windows with known pixels, moves, repaints and
// minimises them, moves the pointer and gives windows cursors, sets and reads
// their properties, and asks the server what the tests check the platform
// layer against. Its windows live as long as its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <vartel/platform/types.h>

#include "support/DibTestModel.h"

// Rectangles compare and print in test assertions.
inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline void PrintTo(const RECT& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace Vartel::Testing {

struct Rgb {
  uint8_t r, g, b;
};

// A window's colours: four quadrants, split at half its width and height.
struct Quadrants {
  Rgb topLeft, topRight, bottomLeft, bottomRight;

  const Rgb& At(int x, int y, int width, int height) const {
    if (y < height / 2) return x < width / 2 ? topLeft : topRight;
    return x < width / 2 ? bottomLeft : bottomRight;
  }
  // A window of one colour.
  static constexpr Quadrants Solid(Rgb c) { return {c, c, c, c}; }
};

struct WindowOptions {
  // Placed exactly where asked, without a window manager's frame.
  bool overrideRedirect = true;
  int borderWidth = 0;
  Rgb borderColour{0x20, 0x40, 0x60};
  // The window's title (_NET_WM_NAME and WM_NAME); none when empty.
  std::string title;
  // Waits, beyond the window being viewable, until the root shows the corners
  // of the window's part on the screen in their colours (true-colour screens,
  // override-redirect windows with a part on the screen).
  bool waitUntilShown = false;
};

class XTestClient {
 public:
  // Connects to display (":N"), or to $DISPLAY's when it is empty.
  explicit XTestClient(const std::string& display = "");
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  bool ok() const;

  int RootWidth();
  int RootHeight();
  uint32_t Root() const;
  int Depth() const;
  int BitsPerPixel() const;
  // The screen's colour masks.
  Masks ScreenMasks() const;
  // The pixel value the screen stores for an 8-bit colour.
  uint32_t PixelOf(const Rgb& c) const;
  bool HasExtension(const std::string& name);
  // True when the server attaches a shared-memory segment of this process.
  bool SharedMemoryAttaches();

  // Makes and maps a window of the quadrants' colours at (x, y) of the root
  // (or where the window manager puts it), and waits until it is viewable
  // and painted. Returns 0 when that does not happen.
  uint32_t CreateWindow(int x, int y, int width, int height, const Quadrants& q, const WindowOptions& o = {});
  void DestroyWindow(uint32_t window);
  // Paints the whole window in one colour, or moves it to (x, y) of the root;
  // done when the call returns.
  void Paint(uint32_t window, const Rgb& colour);
  void Move(uint32_t window, int x, int y);
  // Does to the window what a window manager does when it is minimised:
  // unmaps it and sets its WM_STATE to iconic.
  void Minimise(uint32_t window);

  // Properties of 32-bit items: atoms (by name) or cardinals.
  void SetAtoms(uint32_t window, const std::string& property, const std::vector<std::string>& atoms);
  void SetCardinals(uint32_t window, const std::string& property, const std::vector<uint32_t>& values);
  void SetProperty(uint32_t window, const std::string& property, const std::string& type, int format, const void* data,
                   uint32_t count);
  std::vector<uint32_t> Cardinals(uint32_t window, const std::string& property);
  std::vector<std::string> AtomNames(uint32_t window, const std::string& property);
  uint32_t Atom(const std::string& name);

  // Gives the window a cursor of one colour, size x size pixels with its hot
  // spot at (hotX, hotY): the pointer shows it while it is over the window.
  void SetSolidCursor(uint32_t window, const Rgb& colour, int size, int hotX = 0, int hotY = 0);
  // Moves the pointer to (x, y) of the root as a mouse would (XTest), and
  // waits until the server has done it.
  void MovePointer(int x, int y);
  // Presses or releases a mouse button (1 the first) as a mouse would
  // (XTest), and waits until the server has done it.
  void Button(int button, bool press);
  // True while another client holds the pointer grabbed (the client's own
  // try at a grab finds it taken).
  bool PointerGrabbed();

  // Asks the window manager to maximise the window both ways, or to restore it.
  void RequestMaximize(uint32_t window, bool maximize);

  // The window's parent (0 when the window is gone).
  uint32_t Parent(uint32_t window);
  // The window's rectangle in root coordinates (its border included); and that
  // of its top-level ancestor, the child of the root.
  bool RectOnRoot(uint32_t window, RECT* rect);
  bool TopLevelRect(uint32_t window, RECT* rect);
  // True while a window manager announces itself on the root.
  bool ManagerRunning();

  // Waits (handling events) until done() holds, up to a generous deadline
  // that only a hung server reaches. Returns done()'s last answer.
  bool WaitUntil(const std::function<bool()>& done);
  // One round trip: every request sent before has been carried out.
  void Sync();

 private:
  // True when the root shows the colour at (x, y).
  bool Shows(int x, int y, const Rgb& colour);

  struct Impl;
  std::unique_ptr<Impl> m;
};

inline HWND AsHwnd(uint32_t window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }

}  // namespace Vartel::Testing
