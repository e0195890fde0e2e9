// The screen behind a display device context.
//
// A backend gives the screen's current size and copies rectangles of it in
// the server's own pixel format; turning those pixels into a bitmap's format
// is the drawing code's job (pixels/row_converter.h). No window-system header
// appears here: each backend keeps its headers inside its own .cc files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vartel::Platform::Display {

// How one pixel is stored: 16, 24 or 32 bits, least significant byte first,
// each colour a contiguous run of bits given by its mask. Black is 0.
struct PixelFormat {
  int bitsPerPixel = 0;
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;

  friend bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

// Pixels of a copied rectangle, top row first.
struct ImageView {
  const uint8_t* data = nullptr;
  size_t stride = 0;  // bytes from one row to the next
  int width = 0;
  int height = 0;
  PixelFormat format;
};

// The mouse pointer's picture where it is on the screen.
struct CursorImage {
  int x = 0;  // the picture's top left corner in screen coordinates: the
  int y = 0;  // pointer's position less its hot spot
  int width = 0;
  int height = 0;
  // width x height pixels, top row first, 0xAARRGGBB with the colours
  // premultiplied by alpha (0 is fully transparent).
  std::vector<uint32_t> argb;
};

// Whether copies from the screen draw the pointer into the picture
// (VartelSetScreenCursor in <vartel/platform/cursor.h>). Any thread.
bool CursorWanted();

// A screen, as a display device context grabs it. Each display device
// context owns one, from the window system (WindowSystem::OpenScreen in
// window/window_system.h). Calls may
// come from any thread; the screen serialises them itself.
//
// No call waits for the server longer than about 2 s (X11: kServerTimeout in
// x11/connection.h), connecting again included, so a server that is alive but
// has stopped answering cannot hold the caller. A call that runs out of time
// fails like one to a server that went away; its connection is dropped, and
// for about 2 s more (kReconnectDelay) every call fails at once without trying
// to connect. The next call after that connects again. A server that refuses
// connections (none is running) is tried again on every call.
class Screen {
 public:
  virtual ~Screen() = default;

  // The screen's current size in pixels: as the server last said it (X11:
  // the root window's ConfigureNotify, taken in at each call, so a screen
  // that changed is seen at the latest once a later exchange with the
  // server has come back, such as a grab the old size made it refuse).
  // Returns false when the server can no longer be reached or did not answer
  // in time.
  virtual bool Size(int* width, int* height) = 0;

  // Copies the rectangle at (x, y) of width x height pixels into *image. The
  // pixels stay valid until the next Grab or until the screen is destroyed,
  // and only the caller that grabbed may read them.
  // REQUIRES: the rectangle lies inside the screen and is not empty; one
  // caller at a time uses the pixels (the display context's lock).
  // Returns false when the server refuses the copy (the screen shrank, the
  // server went away), does not answer in time, or its pixel format is not one
  // PixelFormat describes; *image is then not to be read.
  virtual bool Grab(int x, int y, int width, int height, ImageView* image) = 0;

  // As Grab, and when cursor is not null, also the pointer's picture as it is
  // at the same moment, in the same exchange with the server. A server that
  // cannot tell (no XFixes) or a pointer on another screen gives a cursor of
  // width 0; the grab itself still succeeds.
  virtual bool GrabWithCursor(int x, int y, int width, int height, ImageView* image, CursorImage* cursor) {
    if (cursor != nullptr) cursor->width = cursor->height = 0;
    return Grab(x, y, width, height, image);
  }
};

}  // namespace Vartel::Platform::Display
