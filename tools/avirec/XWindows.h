// The tool's own connection to the X server, to find the window to record:
// by id, by title, or the root. XCB types stay inside XWindows.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Avirec {

struct TitledWindow {
  uint32_t id = 0;
  std::string title;  // UTF-8
  int width = 0, height = 0;
  bool minimised = false;  // iconified by the window manager: not on the screen now
};

// A monitor as RandR lists it: a rectangle of the screen with a name.
struct Monitor {
  int index = 0;     // in the order RandR lists them, from 0 (as xrandr --listmonitors numbers them)
  std::string name;  // e.g. "DP-1"
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0;
};

class XWindows {
 public:
  // Connects to the server named by DISPLAY. Null, with *error saying why
  // (no DISPLAY, a Wayland session without DISPLAY, no server), on failure.
  static std::unique_ptr<XWindows> Connect(std::string* error);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // The display's name as DISPLAY gives it.
  const std::string& display() const { return m_display; }
  uint32_t Root() const;

  // False once the connection to the server has broken: the server went away
  // (it ended, or dropped this client). Reads only what the server has sent,
  // and discards it (the tool asks for no events): it costs no round trip.
  bool Connected() const;

  // True when the window exists; *width and *height receive its size.
  bool Size(uint32_t window, int* width, int* height) const;

  // True when the window manager keeps the window minimised (WM_STATE
  // iconic, and the window unmapped).
  bool Minimised(uint32_t window) const;

  // The screen's size (the root window's); false when the server does not answer.
  bool ScreenSize(int* width, int* height) const;

  // Every descendant of the root that has a title (_NET_WM_NAME, or else
  // WM_NAME) and is viewable or minimised (WM_STATE iconic). Under a
  // reparenting window manager these are the clients inside the frames.
  std::vector<TitledWindow> TitledWindows() const;

  // The monitors RandR lists (RandR 1.5), active ones only. Empty when the
  // server lacks RandR 1.5.
  std::vector<Monitor> Monitors() const;

  // Makes an input-only window that is never mapped, covering the rectangle
  // (x, y, width, height) of the root: a window whose rectangle is that area
  // of the screen, for the recorder to grab. It lives as long as this
  // connection. Returns its id, or 0 when the server refuses it.
  uint32_t CreateAreaWindow(int x, int y, int width, int height);

  // What the user did with the pointer while it was grabbed.
  enum class PointerResult { kChosen, kCancelled, kBusy, kFailed };

  // Grabs the pointer (a crosshair) until the user clicks a window with the
  // first button, as xwininfo does: *window receives the client window under
  // the pointer (the window manager's frame left out: the window beneath it
  // that has WM_STATE), or the root where no window is. Another button
  // cancels. kBusy when another program holds the pointer; kFailed when the
  // server went away. Blocks until then.
  PointerResult PickWindow(uint32_t* window);

  // Grabs the pointer until the user drags a rectangle with the first button
  // (pressed at one corner, released at the other), showing it as it is
  // dragged: *area receives it, held to the screen. Another button cancels;
  // results as for PickWindow.
  PointerResult SelectArea(int* x, int* y, int* width, int* height);

  // The title a window answers to: an exact match is taken when there is one,
  // else every title that holds the text regardless of case.
  static std::vector<TitledWindow> Match(const std::vector<TitledWindow>& windows, const std::string& text);

 private:
  // The client window at or below a top-level window: the first with
  // WM_STATE, breadth first, or the window itself when none has it.
  uint32_t ClientWindow(uint32_t window) const;

  struct Impl;
  explicit XWindows(std::unique_ptr<Impl> impl, std::string display);
  std::unique_ptr<Impl> m;
  std::string m_display;
};

}  // namespace Avirec
