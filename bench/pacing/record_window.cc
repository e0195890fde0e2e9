// The recorder's side of bench/pacing/run: one window of an X display
// recorded uncompressed by the recorder's own capture thread, at a given
// frame rate, for a fixed time, as a host does it (InitAvi with the window's
// id, StartRec, sleep, StopRec).
//
//   record_window --display :N --output O --fps F --milliseconds T
//                 [--width W] [--height H] [--window top|root|ID] [--max-mb M]
//
//   --window  top (default): the topmost mapped child of the root window
//             (the animation's window); root: the root window; or an id.
//   --width, --height  the frame size (default 640 x 360); the window's area
//             is scaled to it.
//
// Prints one line of JSON: the window's id and rectangle, the frame size and
// rate, and the wall seconds from StartRec's return to StopRec's call and
// from StartRec's call to StopRec's return. When the platform has no display
// context for the display (no X11 backend, or no server), prints
// {"unavailable": ...} and exits with status 3; any other failure exits 1.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <vartel/multimedia/video/Avi.h>

#include "platform/x11/xcb_util.h"

namespace {

namespace X11 = Vartel::Platform::X11;

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "record_window: %s\n", message.c_str());
  std::exit(1);
}

long ToLong(const std::string& key, const std::string& text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || value < low || value > high) {
    Fail("--" + key + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

// The topmost mapped child of the root window, or the root when it has none.
// The children come in stacking order, bottom first.
uint32_t TopWindow(xcb_connection_t* c, xcb_window_t root) {
  auto tree = X11::TakeReply(c, xcb_query_tree_reply, xcb_query_tree(c, root));
  if (tree == nullptr) return root;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  uint32_t found = root;
  for (int i = count - 1; i >= 0 && found == root; --i) {
    auto attributes = X11::TakeReply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, children[i]));
    if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      found = children[i];
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) Fail(std::string("bad argument ") + argv[i]);
    args[argv[i] + 2] = argv[i + 1];
  }
  auto get = [&](const std::string& key, const std::string& fallback) {
    auto it = args.find(key);
    if (it != args.end()) return it->second;
    if (fallback.empty()) Fail("missing --" + key);
    return fallback;
  };
  const std::string display = get("display", ""), output = get("output", ""), which = get("window", "top");
  const int fps = static_cast<int>(ToLong("fps", get("fps", ""), 1, 25));
  const long milliseconds = ToLong("milliseconds", get("milliseconds", ""), 1, 3600000);
  const int width = static_cast<int>(ToLong("width", get("width", "640"), 1, 8192));
  const int height = static_cast<int>(ToLong("height", get("height", "360"), 1, 8192));
  const int maxMb = static_cast<int>(ToLong("max-mb", get("max-mb", "500"), 1, 1850));

  // The window's id, from a connection of our own.
  const xcb_screen_t* screen = nullptr;
  X11::Connection connection = X11::ConnectToScreen(display.c_str(), &screen);
  if (connection == nullptr) Fail("cannot connect to " + display);
  const uint32_t root = screen->root;
  uint32_t window = root;
  if (which == "top") {
    window = TopWindow(connection.get(), root);
  } else if (which != "root") {
    window = static_cast<uint32_t>(ToLong("window", which, 1, 0xffffffffL));
  }
  connection.reset();

  // The library opens the display named by DISPLAY.
  ::setenv("DISPLAY", display.c_str(), 1);
  HDC probe = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  if (probe == nullptr) {
    std::printf("{\"unavailable\": \"CreateDCW(DISPLAY) returned null: no X11 backend or no server\"}\n");
    return 3;
  }
  DeleteDC(probe);

  HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  RECT rc{};
  if (!GetWindowRect(hWnd, &rc)) Fail("no window " + std::to_string(window));

  const std::wstring name(output.begin(), output.end());
  double recordingSeconds = 0, totalSeconds = 0;
  {
    Vartel::Multimedia::Video::Avi rec;
    if (rec.InitAvi(name.c_str(), fps, width, height, 24, hWnd, nullptr, maxMb, true, false) != AVIERR_OK) {
      Fail("InitAvi failed");
    }
    const auto beforeStart = Clock::now();
    if (rec.StartRec(L"") != AVIERR_OK) Fail("StartRec failed");
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    const auto beforeStop = Clock::now();
    if (rec.StopRec() != AVIERR_OK) Fail("StopRec failed");
    recordingSeconds = std::chrono::duration<double>(beforeStop - started).count();
    totalSeconds = std::chrono::duration<double>(Clock::now() - beforeStart).count();
  }
  std::printf(
      "{\"window\": %u, \"left\": %d, \"top\": %d, \"window_width\": %d, \"window_height\": %d, \"width\": %d, "
      "\"height\": %d, \"fps\": %d, \"recording_s\": %.6f, \"start_to_stop_s\": %.6f}\n",
      window, static_cast<int>(rc.left), static_cast<int>(rc.top), static_cast<int>(rc.right - rc.left),
      static_cast<int>(rc.bottom - rc.top), width, height, fps, recordingSeconds, totalSeconds);
  return 0;
}
