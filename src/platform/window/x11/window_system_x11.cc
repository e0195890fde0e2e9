// The window system of the X server named by $DISPLAY, over XCB.
//
// One object owns both connections to the server: the screen connection,
// over which the screens it opens for display device contexts grab
// (display/x11/screen_x11.cc), and the window connection, on which it answers
// the window questions one at a time. Each is opened on first use behind a
// lock and opened again when it broke or $DISPLAY names another server. They
// are apart so that a window query never waits behind a screen grab. Both
// keep the root window's size, which the server tells them with the root's
// ConfigureNotify whenever it changes, so that a grab asks its window's
// questions in one exchange on the window connection (AskPlacement) and its
// pixels in one on the screen connection. Every request has a reply or is
// checked, so an error (a window that is gone gives BadWindow or
// BadDrawable) comes back to the question that caused it and nothing is
// printed or queued. Requests of one question are sent together and their
// replies read afterwards, so that most questions cost one round trip. Each
// question waits for the server kServerTimeout at most, connecting included
// (platform/x11/connection.h); a question that waited for the lock waited for
// the one ahead of it, itself bounded.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/display/x11/screen_x11.h"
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

class WindowConnection;

struct Session {
  xcb_connection_t* c;
  xcb_window_t root;  // of the default screen
  const xcb_atom_t* atoms;
  WindowConnection* connection;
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
      TakeEvents();  // so that events never pile up, whatever is asked
      const Status status = ask(Session{c, m_root, m_atoms, this});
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

  // The root window's size as the server last said it: once the replies of
  // a question have come, as it was when the server answered them.
  // REQUIRES: inside With (m_mutex held, a connection).
  void RootSize(int* width, int* height) {
    TakeEvents();
    *width = m_rootWidth;
    *height = m_rootHeight;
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
    // The root's size from now on comes with its ConfigureNotify; asked once
    // here, after the events were asked for, so that no change falls between.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    const xcb_void_cookie_t select = xcb_change_window_attributes_checked(c, screen->root, XCB_CW_EVENT_MASK, &events);
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c, screen->root);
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
    X11::Error selectError(xcb_request_check(c, select));
    Status geometryStatus = Status::Ok;
    auto geometry = Take(c, geometryCookie, xcb_get_geometry_reply, &geometryStatus);
    if (exchange.TimedOut()) {
      BackOff();
      return false;
    }
    if (!ok || selectError != nullptr || geometry == nullptr) return false;
    m_rootWidth = geometry->width;
    m_rootHeight = geometry->height;
    m_connection = std::move(connection);
    m_root = screen->root;
    m_display = display;
    return true;
  }

  // Takes in the root's new size from the events the server sent; the
  // errors of unchecked requests (there are none) would be dropped.
  // REQUIRES: m_mutex held, a connection.
  void TakeEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.get())) {
      Reply<xcb_generic_event_t> owned(event);
      if ((event->response_type & 0x7F) != XCB_CONFIGURE_NOTIFY) continue;
      const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (configure->window != m_root) continue;
      m_rootWidth = configure->width;
      m_rootHeight = configure->height;
    }
  }

  void Drop() { m_connection.reset(); }

  void BackOff() { m_retryAt = X11::Clock::now() + X11::kReconnectDelay; }

  std::mutex m_mutex;
  X11::Connection m_connection;  // guarded by m_mutex, as is everything below
  std::string m_display;         // $DISPLAY when connected
  xcb_window_t m_root = 0;
  xcb_atom_t m_atoms[kAtomCount] = {};
  int m_rootWidth = 0;
  int m_rootHeight = 0;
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

// Whether a _NET_WM_STATE reply holds both maximised states.
bool BothMaximized(const Session& s, const xcb_get_property_reply_t* reply) {
  if (reply->type != XCB_ATOM_ATOM || reply->format != 32) return false;
  bool vert = false, horz = false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) / static_cast<int>(sizeof(xcb_atom_t));
  for (int i = 0; i < count; ++i) {
    vert = vert || atoms[i] == s.atoms[kMaxVert];
    horz = horz || atoms[i] == s.atoms[kMaxHorz];
  }
  return vert && horz;
}

// 1024 atoms is far more states than any window carries.
xcb_get_property_cookie_t AskState(const Session& s, xcb_window_t w) {
  return xcb_get_property(s.c, 0, w, s.atoms[kNetWmState], XCB_ATOM_ATOM, 0, 1024);
}

class X11WindowSystem final : public WindowSystem {
 public:
  // The screens open now share one connection; it closes with the last of
  // them, so that the server keeps no connection for a process that has no
  // display context, and the next one connects afresh.
  std::unique_ptr<Display::Screen> OpenScreen() override {
    std::shared_ptr<Display::X11ScreenConnection> connection;
    {
      std::lock_guard lock(m_screenMutex);
      connection = m_screen.lock();
      if (connection == nullptr) {
        connection = Display::NewX11ScreenConnection();
        m_screen = connection;
      }
    }
    return Display::OpenX11Screen(connection);
  }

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

  Status AskPlacement(uint64_t window, bool frameBounds, Placement* placement) override;

 private:
  // The window's own rectangle and frame extents.
  Status QueryClient(uint64_t window, ClientGeometry* geometry);

  WindowConnection m_connection;
  std::mutex m_screenMutex;
  std::weak_ptr<Display::X11ScreenConnection> m_screen;  // guarded by m_screenMutex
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
    Status status = Status::Ok;
    auto reply = Take(s.c, AskState(s, static_cast<xcb_window_t>(window)), xcb_get_property_reply, &status);
    if (status != Status::Ok) return status;
    *maximized = BothMaximized(s, reply.get());
    return Status::Ok;
  });
}

// Every request of the visible bounds and of the maximised state goes out
// before the first reply is read, and the screen's size is the one the
// server last told: one round trip (two for a window on another screen than
// the default one).
Status X11WindowSystem::AskPlacement(uint64_t window, bool frameBounds, Placement* placement) {
  if (!frameBounds) return WindowSystem::AskPlacement(window, frameBounds, placement);
  if (!ValidId(window)) return Status::NoWindow;
  Placement p;
  const Status status = m_connection.With([&](const Session& s) {
    auto w = static_cast<xcb_window_t>(window);
    auto gtkCookie = xcb_get_property(s.c, 0, w, s.atoms[kGtkFrameExtents], XCB_ATOM_CARDINAL, 0, 4);
    auto frameCookie = xcb_get_property(s.c, 0, w, s.atoms[kNetFrameExtents], XCB_ATOM_CARDINAL, 0, 4);
    auto geometryCookie = xcb_get_geometry(s.c, w);
    auto translateCookie = xcb_translate_coordinates(s.c, w, s.root, 0, 0);
    auto stateCookie = AskState(s, w);
    Status replies = Status::Ok;
    auto gtk = Take(s.c, gtkCookie, xcb_get_property_reply, &replies);
    auto frame = Take(s.c, frameCookie, xcb_get_property_reply, &replies);
    auto geometry = Take(s.c, geometryCookie, xcb_get_geometry_reply, &replies);
    auto translated = Take(s.c, translateCookie, xcb_translate_coordinates_reply, &replies);
    Status stateStatus = Status::Ok;
    auto state = Take(s.c, stateCookie, xcb_get_property_reply, &stateStatus);
    if (replies != Status::Ok) return replies;
    if (geometry->root != s.root) {
      translated =
          Take(s.c, xcb_translate_coordinates(s.c, w, geometry->root, 0, 0), xcb_translate_coordinates_reply, &replies);
      if (replies != Status::Ok) return replies;
    }
    ClientGeometry g;
    g.rect = RectOf(*geometry, *translated);
    g.gtk = ExtentsOf(gtk.get());
    g.frame = ExtentsOf(frame.get());
    p.rect = VisibleBounds(g);
    p.maximized = stateStatus == Status::Ok && BothMaximized(s, state.get());
    s.connection->RootSize(&p.screenWidth, &p.screenHeight);
    return Status::Ok;
  });
  if (status != Status::Ok) {
    // Without the visible bounds, the questions one by one, as a caller
    // asks them then: the outer rectangle and the rest.
    return WindowSystem::AskPlacement(window, false, placement);
  }
  *placement = p;
  return Status::Ok;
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
