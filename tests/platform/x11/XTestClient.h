// A test's own connection to the X server named by $DISPLAY: it makes windows
// with known pixels, sets and reads their properties, and asks the server
// what the tests check the platform layer against.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <vartel/platform/types.h>

#include "platform/gdi/DibTestModel.h"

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
};

struct WindowOptions {
  // Placed exactly where asked, without a window manager's frame.
  bool overrideRedirect = true;
  int borderWidth = 0;
  Rgb borderColour{0x20, 0x40, 0x60};
};

class XTestClient {
 public:
  XTestClient();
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
  void SetSolidCursor(uint32_t window, const Rgb& colour, int size, int hotX, int hotY);
  // Moves the pointer to (x, y) of the root as a mouse would (XTest), and
  // waits until the server has done it.
  void MovePointer(int x, int y);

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
  struct Impl;
  std::unique_ptr<Impl> m;
};

inline HWND AsHwnd(uint32_t window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }

}  // namespace Vartel::Testing
