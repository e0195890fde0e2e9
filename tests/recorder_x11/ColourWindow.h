// A plain window of one colour on the X server of $DISPLAY, placed exactly
// where asked (override-redirect: no window manager frame), mapped and drawn
// before the constructor returns; the tests move and repaint it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>

#include <vartel/platform/types.h>

#include "platform/x11/xcb_util.h"

namespace Vartel::Testing {

class ColourWindow {
 public:
  ColourWindow(int x, int y, int width, int height, uint32_t rgb) {
    const xcb_screen_t* screen = nullptr;
    m_connection = Vartel::Platform::X11::ConnectToScreen(nullptr, &screen);
    if (m_connection == nullptr) return;
    m_conn = m_connection.get();
    m_window = xcb_generate_id(m_conn);
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(m_conn, m_window);
    Sync();
  }
  // Only disconnects, which never waits for the server (a test may have
  // stopped it); the window goes with the connection.
  ~ColourWindow() = default;
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

  bool ok() const { return m_window != 0 && xcb_connection_has_error(m_conn) == 0; }
  HWND hwnd() const { return reinterpret_cast<HWND>(static_cast<uintptr_t>(m_window)); }

  void Paint(uint32_t rgb) {
    xcb_change_window_attributes(m_conn, m_window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(m_conn, 0, m_window, 0, 0, 0, 0);
    Sync();
  }
  void Move(int x, int y) {
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(m_conn, m_window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    Sync();
  }

 private:
  // One round trip: everything asked before has been done, drawing included.
  void Sync() { Vartel::Platform::X11::TakeReply(m_conn, xcb_get_input_focus_reply, xcb_get_input_focus(m_conn)); }

  Vartel::Platform::X11::Connection m_connection;
  xcb_connection_t* m_conn = nullptr;  // m_connection's
  xcb_window_t m_window = 0;
};

}  // namespace Vartel::Testing
