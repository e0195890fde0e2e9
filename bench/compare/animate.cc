// Moving content for the screen comparison of bench/compare/run: a window
// over the whole screen of an X display, redrawn at a steady rate with a
// desktop-like picture (coloured bands, a panel of scrolling text-like
// lines, bouncing boxes) until the process is ended.
//
//   animate :N [frames-per-second]
//
// Prints "ready" on stdout once the first picture is on the screen.
#include <time.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/x11/xcb_util.h"

namespace {

namespace X11 = Vartel::Platform::X11;

uint32_t Rgb(int r, int g, int b) {
  return (static_cast<uint32_t>(r & 255) << 16) | (static_cast<uint32_t>(g & 255) << 8) |
         static_cast<uint32_t>(b & 255);
}

class Painter {
 public:
  Painter(xcb_connection_t* c, xcb_drawable_t target) : m_c(c), m_target(target), m_gc(xcb_generate_id(c)) {
    const uint32_t values[] = {0, 0};
    xcb_create_gc(c, m_gc, target, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
  }
  void Fill(uint32_t colour, const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_change_gc(m_c, m_gc, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(m_c, m_target, m_gc, static_cast<uint32_t>(rects.size()), rects.data());
  }
  void Fill(uint32_t colour, int x, int y, int w, int h) {
    Fill(colour,
         {{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h)}});
  }

 private:
  xcb_connection_t* m_c;
  xcb_drawable_t m_target;
  xcb_gcontext_t m_gc;
};

void Draw(Painter& p, int width, int height, long frame) {
  // Bands: a slow vertical colour ramp that drifts.
  const int bands = 48;
  for (int i = 0; i < bands; ++i) {
    const int y0 = height * i / bands, y1 = height * (i + 1) / bands;
    const int t = static_cast<int>((i * 5 + frame) % 256);
    p.Fill(Rgb(40 + t / 2, 60 + (255 - t) / 3, 120 + t / 4), 0, y0, width, y1 - y0);
  }
  // A panel of text-like lines scrolling up by 2 pixels a frame.
  const int px = width / 20, py = height / 10, pw = width * 11 / 20, ph = height * 7 / 10;
  p.Fill(Rgb(250, 250, 245), px, py, pw, ph);
  std::vector<xcb_rectangle_t> glyphs;
  const int lineHeight = 16, scroll = static_cast<int>((frame * 2) % lineHeight);
  const long firstLine = frame * 2 / lineHeight;
  for (int line = 0; line * lineHeight < ph - lineHeight; ++line) {
    const int y = py + 4 + line * lineHeight - scroll;
    if (y < py) continue;
    uint32_t seed = static_cast<uint32_t>(firstLine + line) * 2654435761u;
    int x = px + 8;
    const int end = px + pw - 8 - static_cast<int>(seed % 200);
    while (x < end) {
      seed = seed * 1664525u + 1013904223u;
      const int word = 3 + static_cast<int>((seed >> 24) % 9);
      for (int g = 0; g < word && x < end; ++g) {
        seed = seed * 1664525u + 1013904223u;
        const int gw = 4 + static_cast<int>((seed >> 28) % 4), gh = 7 + static_cast<int>((seed >> 25) % 4);
        glyphs.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y + 11 - gh), static_cast<uint16_t>(gw),
                          static_cast<uint16_t>(gh)});
        x += gw + 2;
      }
      x += 7;
    }
  }
  p.Fill(Rgb(30, 30, 40), glyphs);
  // Boxes bouncing over the right side.
  for (int i = 0; i < 6; ++i) {
    const int size = 90 + 20 * i;
    const int rangeX = width - size, rangeY = height - size;
    long x = (frame * (5 + i) + 300 * i) % (2 * rangeX), y = (frame * (3 + 2 * i) + 170 * i) % (2 * rangeY);
    if (x >= rangeX) x = 2 * rangeX - x;
    if (y >= rangeY) y = 2 * rangeY - y;
    p.Fill(Rgb(200 - 30 * i, 60 + 30 * i, 90 + 25 * i), static_cast<int>(x), static_cast<int>(y), size, size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: animate :N [frames-per-second]\n");
    return 2;
  }
  const double fps = argc > 2 ? std::atof(argv[2]) : 30.0;
  const xcb_screen_t* screen = nullptr;
  const X11::Connection connection = X11::ConnectToScreen(argv[1], &screen);
  if (connection == nullptr) {
    std::fprintf(stderr, "animate: cannot connect to %s\n", argv[1]);
    return 1;
  }
  xcb_connection_t* c = connection.get();
  const int width = screen->width_in_pixels, height = screen->height_in_pixels;

  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  Painter painter(c, window);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long periodNs = static_cast<long>(1e9 / (fps > 0 ? fps : 30.0));
  for (long frame = 0;; ++frame) {
    Draw(painter, width, height, frame);
    // A round trip: the server has drawn this picture before the next one is queued.
    X11::TakeReply(c, xcb_get_input_focus_reply, xcb_get_input_focus(c));
    if (xcb_connection_has_error(c)) return 0;
    if (frame == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    next.tv_nsec += periodNs;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
