// The window system of the X server named by $DISPLAY, over XCB.
//
// One object makes every connection to the server: the screens it opens for
// display device contexts, each with a connection of its own
// (display/x11/screen_x11.cc), and the one connection, opened on first use
// behind a lock and opened again when it broke or $DISPLAY names another
// server, on which it answers the window questions one at a time. That one is
// separate from the screens' so that a window query never waits behind a
// screen grab. Every request has a reply or is checked, so an error (a window
// that is gone gives BadWindow or BadDrawable) comes back to the question
// that caused it and nothing is printed or queued. Requests of one question
// are sent together and their replies read afterwards, so that most questions
// cost one round trip. Each question waits for the server kServerTimeout at
// most, connecting included (platform/x11/connection.h); a question that
// waited for the lock waited for the one ahead of it, itself bounded.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window/window_system.h"
#include "platform/window/x11/window_system_x11.h"
#include "platform/x11/connection.h"
#include "platform/x11/sigpipe_guard.h"
#include "platform/x11/xcb_util.h"

namespace Vartel::Platform::Window {
namespace {

constexpr uint8_t kBadWindow = 3;
constexpr uint8_t kBadDrawable = 9;
// Deeper than any window manager nests its frames; guards against a tree that
// changes under the walk.
constexpr int kMaxFrameDepth = 32;

using X11::Reply;

// Widths added around a window, in the order the window system lists them.
struct Extents {
  int64_t left = 0;
  int64_t right = 0;
  int64_t top = 0;
  int64_t bottom = 0;
};

// A window's own rectangle and the frame extents it carries.
struct ClientGeometry {
  RECT rect{};                   // in root coordinates, its border included
  std::optional<Extents> gtk;    // _GTK_FRAME_EXTENTS: shadows drawn inside the window
  std::optional<Extents> frame;  // _NET_FRAME_EXTENTS: the window manager's frame around it
};

LONG Clamp(int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The visible bounds of a window: client-side decorations draw shadows inside
// the window and say how wide with _GTK_FRAME_EXTENTS, so those are taken
// off; a window manager's frame lies outside and is given by
// _NET_FRAME_EXTENTS, so that is added.
RECT VisibleBounds(const ClientGeometry& g) {
  int64_t left = g.rect.left, top = g.rect.top, right = g.rect.right, bottom = g.rect.bottom;
  if (g.gtk) {
    left += g.gtk->left, top += g.gtk->top, right -= g.gtk->right, bottom -= g.gtk->bottom;
    right = std::max(right, left);
    bottom = std::max(bottom, top);
  } else if (g.frame) {
    left -= g.frame->left, top -= g.frame->top, right += g.frame->right, bottom += g.frame->bottom;
  }
  return RECT{Clamp(left), Clamp(top), Clamp(right), Clamp(bottom)};
}

enum AtomIndex { kWmState, kNetWmState, kMaxVert, kMaxHorz, kNetFrameExtents, kGtkFrameExtents, kAtomCount };
constexpr const char* kAtomNames[kAtomCount] = {
    "WM_STATE",           "_NET_WM_STATE",      "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
    "_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS",
};

// What a failed reply means: the window is gone, the connection broke, or
// something else went wrong.
Status StatusOf(const xcb_generic_error_t* error) {
  if (error == nullptr) return Status::Failed;
  if (error->error_code == kBadWindow || error->error_code == kBadDrawable) return Status::NoWindow;
  return Status::Failed;
}

// Waits for the reply of cookie; on failure *status says why.
template <typename Cookie, typename Fetch>
auto Take(xcb_connection_t* c, Cookie cookie, Fetch fetch, Status* status) {
  X11::Error error;
  auto reply = X11::TakeReply(c, fetch, cookie, &error);
  if (reply == nullptr && *status == Status::Ok) *status = StatusOf(error.get());
  return reply;
}

struct Session {
  xcb_connection_t* c;
  xcb_window_t root;  // of the default screen
  const xcb_atom_t* atoms;
};

// The connection the window questions go over.
class WindowConnection {
 public:
  // Runs ask(session) with a usable connection. When the connection broke
  // during the question (the server went away, or a new one took its place
  // on $DISPLAY), connects again and asks once more. All of it waits for the
  // server until one deadline; a question that runs out of time drops the
  // connection (its replies would come out of step) and backs off.
  template <typename Ask>
  Status With(Ask ask) {
    std::lock_guard lock(m_mutex);
    X11::SigpipeGuard guard;
    const X11::Clock::time_point deadline = X11::Clock::now() + X11::kServerTimeout;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!Connected(deadline)) return Status::NoServer;
      xcb_connection_t* c = m_connection.get();
      X11::ExchangeGuard exchange(c, deadline);
      const Status status = ask(Session{c, m_root, m_atoms});
      if (exchange.TimedOut()) {
        Drop();
        BackOff();
        return Status::NoServer;
      }
      if (!xcb_connection_has_error(c)) return status;
      Drop();
    }
    return Status::NoServer;
  }

 private:
  // True with a usable connection to $DISPLAY, connecting when there is none
  // (but not while backing off after a timeout).
  // REQUIRES: m_mutex held.
  bool Connected(X11::Clock::time_point deadline) {
    const char* name = std::getenv("DISPLAY");
    const std::string display = name != nullptr ? name : "";
    if (m_connection != nullptr && !xcb_connection_has_error(m_connection.get()) && display == m_display) return true;
    Drop();
    if (X11::Clock::now() < m_retryAt) return false;
    const xcb_screen_t* screen = nullptr;
    X11::ConnectResult result = X11::ConnectResult::Refused;
    X11::Connection connection = X11::Connect(display, &screen, deadline, &result);
    if (connection == nullptr) {
      if (result == X11::ConnectResult::TimedOut) BackOff();
      return false;
    }
    // Atoms are made if missing (not only looked up), so that an atom a
    // client creates later never makes a cached "none" stale.
    xcb_connection_t* c = connection.get();
    X11::ExchangeGuard exchange(c, deadline);
    xcb_intern_atom_cookie_t cookies[kAtomCount];
    for (int i = 0; i < kAtomCount; ++i) {
      cookies[i] =
          xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(kAtomNames[i])), kAtomNames[i]);
    }
    bool ok = true;
    for (int i = 0; i < kAtomCount; ++i) {
      Status status = Status::Ok;
      auto reply = Take(c, cookies[i], xcb_intern_atom_reply, &status);
      if (reply == nullptr) {
        ok = false;
      } else {
        m_atoms[i] = reply->atom;
      }
    }
    if (exchange.TimedOut()) {
      BackOff();
      return false;
    }
    if (!ok) return false;
    m_connection = std::move(connection);
    m_root = screen->root;
    m_display = display;
    return true;
  }

  void Drop() { m_connection.reset(); }

  void BackOff() { m_retryAt = X11::Clock::now() + X11::kReconnectDelay; }

  std::mutex m_mutex;
  X11::Connection m_connection;  // guarded by m_mutex, as is everything below
  std::string m_display;         // $DISPLAY when connected
  xcb_window_t m_root = 0;
  xcb_atom_t m_atoms[kAtomCount] = {};
  X11::Clock::time_point m_retryAt;  // no connecting before this, after a timeout
};

// X ids are 32-bit and never 0; anything else names no window.
bool ValidId(uint64_t window) { return window != 0 && window <= UINT32_MAX; }

// The outer rectangle of w in root coordinates, from its geometry and the
// position of its origin (inside its border) on the root.
RECT RectOf(const xcb_get_geometry_reply_t& g, const xcb_translate_coordinates_reply_t& t) {
  const LONG bw = g.border_width;
  return RECT{t.dst_x - bw, t.dst_y - bw, t.dst_x + g.width + bw, t.dst_y + g.height + bw};
}

// The rectangle of w: geometry and translation to the root, sent together.
// When w lives on another screen than the default one, translates again to
// its own root.
Status Rect(const Session& s, xcb_window_t w, RECT* rect) {
  auto geometryCookie = xcb_get_geometry(s.c, w);
  auto translateCookie = xcb_translate_coordinates(s.c, w, s.root, 0, 0);
  Status status = Status::Ok;
  auto geometry = Take(s.c, geometryCookie, xcb_get_geometry_reply, &status);
  auto translated = Take(s.c, translateCookie, xcb_translate_coordinates_reply, &status);
  if (status != Status::Ok) return status;
  if (geometry->root != s.root) {
    translated =
        Take(s.c, xcb_translate_coordinates(s.c, w, geometry->root, 0, 0), xcb_translate_coordinates_reply, &status);
    if (status != Status::Ok) return status;
  }
  *rect = RectOf(*geometry, *translated);
  return Status::Ok;
}

// Four CARDINALs of a frame-extents property, if the reply holds them.
std::optional<Extents> ExtentsOf(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->type != XCB_ATOM_CARDINAL || reply->format != 32) return std::nullopt;
  if (xcb_get_property_value_length(reply) < static_cast<int>(4 * sizeof(uint32_t))) return std::nullopt;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
  return Extents{v[0], v[1], v[2], v[3]};
}

class X11WindowSystem final : public WindowSystem {
 public:
  std::unique_ptr<Display::Screen> OpenScreen() override { return Display::OpenScreen(); }

  bool Reachable() override {
    return m_connection.With([](const Session&) { return Status::Ok; }) == Status::Ok;
  }

  Status WindowRect(uint64_t window, RECT* rect) override;

  Status WindowFrameBounds(uint64_t window, RECT* bounds) override {
    ClientGeometry g;
    const Status status = QueryClient(window, &g);
    if (status == Status::Ok) *bounds = VisibleBounds(g);
    return status;
  }

  Status WindowMaximized(uint64_t window, bool* maximized) override;

  // The X server knows no screens but its own: the virtual screen is the root
  // window too.
  Status ScreenSize(bool, int* width, int* height) override;

 private:
  // The window's own rectangle and frame extents.
  Status QueryClient(uint64_t window, ClientGeometry* geometry);

  WindowConnection m_connection;
};

Status X11WindowSystem::WindowRect(uint64_t window, RECT* rect) {
  if (!ValidId(window)) return Status::NoWindow;
  return m_connection.With([&](const Session& s) {
    auto w = static_cast<xcb_window_t>(window);
    auto stateCookie = xcb_get_property(s.c, 0, w, s.atoms[kWmState], XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    auto treeCookie = xcb_query_tree(s.c, w);
    Status status = Status::Ok;
    auto state = Take(s.c, stateCookie, xcb_get_property_reply, &status);
    auto tree = Take(s.c, treeCookie, xcb_query_tree_reply, &status);
    if (status != Status::Ok) return status;
    // A window manager marks the windows it manages with WM_STATE; their
    // frame is the ancestor that is a child of the root. Other windows (no
    // window manager, or a window inside another) keep their own rectangle.
    xcb_window_t outer = w;
    if (state->type != XCB_NONE) {
      xcb_window_t parent = tree->parent;
      for (int depth = 0; parent != tree->root && parent != XCB_NONE; ++depth) {
        if (depth == kMaxFrameDepth) return Status::Failed;
        outer = parent;
        auto up = Take(s.c, xcb_query_tree(s.c, outer), xcb_query_tree_reply, &status);
        if (status != Status::Ok) return status;
        parent = up->parent;
      }
    }
    RECT r;
    status = Rect(s, outer, &r);
    if (status == Status::Ok) *rect = r;
    return status;
  });
}

Status X11WindowSystem::QueryClient(uint64_t window, ClientGeometry* geometry) {
  if (!ValidId(window)) return Status::NoWindow;
  return m_connection.With([&](const Session& s) {
    auto w = static_cast<xcb_window_t>(window);
    auto gtkCookie = xcb_get_property(s.c, 0, w, s.atoms[kGtkFrameExtents], XCB_ATOM_CARDINAL, 0, 4);
    auto frameCookie = xcb_get_property(s.c, 0, w, s.atoms[kNetFrameExtents], XCB_ATOM_CARDINAL, 0, 4);
    Status status = Status::Ok;
    auto gtk = Take(s.c, gtkCookie, xcb_get_property_reply, &status);
    auto frame = Take(s.c, frameCookie, xcb_get_property_reply, &status);
    if (status != Status::Ok) return status;
    ClientGeometry g;
    status = Rect(s, w, &g.rect);
    if (status != Status::Ok) return status;
    g.gtk = ExtentsOf(gtk.get());
    g.frame = ExtentsOf(frame.get());
    *geometry = g;
    return Status::Ok;
  });
}

Status X11WindowSystem::WindowMaximized(uint64_t window, bool* maximized) {
  if (!ValidId(window)) return Status::NoWindow;
  return m_connection.With([&](const Session& s) {
    // 1024 atoms is far more states than any window carries.
    auto cookie =
        xcb_get_property(s.c, 0, static_cast<xcb_window_t>(window), s.atoms[kNetWmState], XCB_ATOM_ATOM, 0, 1024);
    Status status = Status::Ok;
    auto reply = Take(s.c, cookie, xcb_get_property_reply, &status);
    if (status != Status::Ok) return status;
    bool vert = false, horz = false;
    if (reply->type == XCB_ATOM_ATOM && reply->format == 32) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
      const int count = xcb_get_property_value_length(reply.get()) / static_cast<int>(sizeof(xcb_atom_t));
      for (int i = 0; i < count; ++i) {
        vert = vert || atoms[i] == s.atoms[kMaxVert];
        horz = horz || atoms[i] == s.atoms[kMaxHorz];
      }
    }
    *maximized = vert && horz;
    return Status::Ok;
  });
}

Status X11WindowSystem::ScreenSize(bool, int* width, int* height) {
  return m_connection.With([&](const Session& s) {
    Status status = Status::Ok;
    auto g = Take(s.c, xcb_get_geometry(s.c, s.root), xcb_get_geometry_reply, &status);
    if (status != Status::Ok) return status;
    *width = g->width;
    *height = g->height;
    return Status::Ok;
  });
}

}  // namespace

WindowSystem* NewX11WindowSystem() { return new X11WindowSystem; }

}  // namespace Vartel::Platform::Window
