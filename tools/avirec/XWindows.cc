/*
 * Finds and creates windows on the X server over one connection, and lets the user choose a window
 * or an area with the pointer. Connect must come first: it opens the connection, finds the root
 * and interns the atoms that the window searches and property reads use. Queries about several
 * windows send their requests together and then take the replies in the same order, so a window
 * that vanishes in between gives a missing reply and not a failure of the whole call. PickWindow
 * and SelectArea read the same event queue that Connected empties, and hold the pointer through
 * PointerGrab, whose destructor releases it on each way out.
 */
#include "XWindows.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/x11/xcb_util.h"

namespace Avirec {
namespace {

using Vartel::Platform::X11::Reply;
using Vartel::Platform::X11::TakeReply;

std::string Lower(std::string text) {
  // tolower takes an int that must be in the range of unsigned char or EOF. Without the inner
  // cast, a byte of a UTF-8 title such as 0xC3 would arrive as a negative number where char is
  // signed, which is undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// WM_NAME of type STRING is Latin-1.
std::string Latin1ToUtf8(const std::string& text) {
  // Codes below 0x80 are the same byte in both encodings. The others become two bytes, the top two
  // bits in the first and the low six in the second: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
  // 0xA9.
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Titles longer than this are cut; they are matched and shown, not stored.
constexpr uint32_t kTitleLongs = 1024;

}  // namespace

// The XCB side of XWindows, kept out of the header. Owner closes the connection when this goes, so
// cookies, ids and the plain pointer beside it have no use after that. Connect fills all fields
// before an XWindows exists.
struct XWindows::Impl {
  Vartel::Platform::X11::Connection owner;
  xcb_connection_t* connection = nullptr;  // owner's
  xcb_window_t root = 0;
  xcb_atom_t netWmName = 0;
  xcb_atom_t utf8String = 0;
  xcb_atom_t wmState = 0;

  // The 0 for only_if_exists makes the server create a name it does not know yet, so XCB_ATOM_NONE
  // comes back only when there is no reply. The call waits for a round trip, which is why the
  // atoms are fetched once, in Connect.
  xcb_atom_t Intern(const char* name) const {
    auto reply = TakeReply(connection, xcb_intern_atom_reply,
                           xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes, or false when the window has none of that name.
  bool Property(xcb_get_property_cookie_t cookie, std::string* value, xcb_atom_t* type) const {
    // Takes the reply for a request sent earlier, so callers can send many before waiting for one.
    // When a property exists with another type than the one asked for, the server answers with its
    // real type and no bytes: the result can then be true with an empty value, and callers test
    // for empty text too.
    auto reply = TakeReply(connection, xcb_get_property_reply, cookie);
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return false;
    const int length = xcb_get_property_value_length(reply.get());
    // The bytes in the reply have no terminating zero, so the length must be given. For format 8
    // it counts characters of one byte each.
    value->assign(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<size_t>(length));
    *type = reply->type;
    return true;
  }
};

XWindows::XWindows(std::unique_ptr<Impl> impl, std::string display)
    : m(std::move(impl)), m_display(std::move(display)) {}

// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
XWindows::~XWindows() = default;

// Each failure leaves *error set and returns null, and an Impl built so far closes its connection
// as it goes. Setting DISPLAY to an empty string counts the same as leaving it unset.
std::unique_ptr<XWindows> XWindows::Connect(std::string* error) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && wayland[0] != '\0') {
      *error =
          "windows and screens are found on X11, and this Wayland session has no DISPLAY (windows of XWayland can be "
          "recorded when DISPLAY is set; --portal and --wlr-output record Wayland's)";
    } else {
      *error =
          "no X display: DISPLAY is not set (windows, regions, monitors, --root, --pick and --select are recorded "
          "on X11; --pattern needs no display)";
    }
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  int screenNumber = 0;
  // xcb_connect returns an object even when it could not connect, and that object must be released
  // as well. The owner therefore takes it before the error check below.
  impl->owner.reset(xcb_connect(display, &screenNumber));
  impl->connection = impl->owner.get();
  if (xcb_connection_has_error(impl->connection) != 0) {
    *error = std::string("cannot connect to the X server ") + display;
    return nullptr;
  }
  // The screen number comes from the end of the display name: ":0.1" asks for screen 1. A server
  // can be reached and still lack that screen.
  const xcb_screen_t* screen = Vartel::Platform::X11::FindScreen(impl->connection, screenNumber);
  if (screen == nullptr) {
    *error = std::string("the X server ") + display + " has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  impl->root = screen->root;
  impl->netWmName = impl->Intern("_NET_WM_NAME");
  impl->utf8String = impl->Intern("UTF8_STRING");
  impl->wmState = impl->Intern("WM_STATE");
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<XWindows>(new XWindows(std::move(impl), display));
}

uint32_t XWindows::Root() const { return m->root; }

bool XWindows::Connected() const {
  // A server that ended has closed its end of the socket: reading finds the
  // end of the stream, and the connection reports an error from then on.
  while (xcb_generic_event_t* event = xcb_poll_for_event(m->connection)) std::free(event);
  return xcb_connection_has_error(m->connection) == 0;
}

bool XWindows::Size(uint32_t window, int* width, int* height) const {
  // Attributes answer for windows only; geometry would answer for a pixmap too.
  const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(m->connection, window);
  // Both requests are sent before either reply is awaited, which makes this one round trip. If
  // either fails, *width and *height keep what they held.
  const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(m->connection, window);
  auto attributes = TakeReply(m->connection, xcb_get_window_attributes_reply, attributesCookie);
  auto geometry = TakeReply(m->connection, xcb_get_geometry_reply, geometryCookie);
  if (!attributes || !geometry) return false;
  *width = geometry->width;
  *height = geometry->height;
  return true;
}

// Walks the window tree from the root down and keeps windows that have a title and are viewable or
// iconic. The root itself is not among them, since only children are examined. The result follows
// tree order: nearer levels first, and within a level the order in which the server lists the
// children.
std::vector<TitledWindow> XWindows::TitledWindows() const {
  xcb_connection_t* c = m->connection;
  std::vector<TitledWindow> found;
  std::vector<xcb_window_t> level = {m->root};
  // Level by level from the root, each level's requests sent before any
  // reply is read, so that a deep tree costs a few round trips.
  for (int depth = 0; !level.empty() && depth < 64; ++depth) {
    std::vector<xcb_query_tree_cookie_t> trees;
    trees.reserve(level.size());
    for (xcb_window_t w : level) trees.push_back(xcb_query_tree(c, w));
    std::vector<xcb_window_t> children;
    for (xcb_query_tree_cookie_t cookie : trees) {
      auto tree = TakeReply(c, xcb_query_tree_reply, cookie);
      if (!tree) continue;  // gone meanwhile
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      children.insert(children.end(), kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    // The five requests for one child. Entry i belongs to children[i], so the two vectors must
    // keep the same length and order.
    struct Pending {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_property_cookie_t netName, name, state;
      xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Pending> pending;
    pending.reserve(children.size());
    for (xcb_window_t w : children) {
      pending.push_back({xcb_get_window_attributes(c, w),
                         xcb_get_property(c, 0, w, m->netWmName, m->utf8String, 0, kTitleLongs),
                         xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleLongs),
                         xcb_get_property(c, 0, w, m->wmState, m->wmState, 0, 2), xcb_get_geometry(c, w)});
    }
    // The replies are collected before the first test that can skip a window. A reply left untaken
    // would stay held by the connection.
    for (size_t i = 0; i < children.size(); ++i) {
      auto attributes = TakeReply(c, xcb_get_window_attributes_reply, pending[i].attributes);
      auto geometry = TakeReply(c, xcb_get_geometry_reply, pending[i].geometry);
      std::string netName, name;
      xcb_atom_t netType = 0, nameType = 0;
      const bool haveNet = m->Property(pending[i].netName, &netName, &netType);
      const bool haveName = m->Property(pending[i].name, &name, &nameType);
      // WM_STATE's first field is the state the window manager keeps the
      // window in: 3 is iconic (minimised), and the window is unmapped then.
      auto state = TakeReply(c, xcb_get_property_reply, pending[i].state);
      constexpr uint32_t kIconicState = 3;
      bool iconic = false;
      // A format 32 property is an array of 32-bit values, and the length is in bytes, so 4 is the
      // least that holds the state field. A window without WM_STATE has format 0 and stays not
      // iconic.
      if (state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4) {
        iconic = *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) == kIconicState;
      }
      if (!attributes || !geometry) continue;
      if (attributes->map_state != XCB_MAP_STATE_VIEWABLE && !iconic) continue;
      TitledWindow window;
      // Past the test above, a window that is not viewable must be iconic, so the map state alone
      // decides. One that still says iconic but is viewable counts as not minimised.
      window.minimised = attributes->map_state != XCB_MAP_STATE_VIEWABLE;
      window.id = children[i];
      window.width = geometry->width;
      window.height = geometry->height;
      // _NET_WM_NAME wins over WM_NAME, and an empty one falls through to it. With neither, the
      // window is left out, but its children are still searched because level receives the whole
      // list.
      if (haveNet && !netName.empty()) {
        window.title = netName;
      } else if (haveName && !name.empty()) {
        // Only type STRING is converted. WM_NAME was asked for with any type, and bytes of another
        // type, such as UTF8_STRING, are taken unchanged.
        window.title = nameType == XCB_ATOM_STRING ? Latin1ToUtf8(name) : name;
      } else {
        continue;
      }
      found.push_back(window);
    }
    level = std::move(children);
  }
  return found;
}

// The same test as in TitledWindows, for one window. Both conditions are needed: a window that was
// merely unmapped is not minimised, and neither is a viewable one whose WM_STATE still says
// iconic. A window that is gone gives false.
bool XWindows::Minimised(uint32_t window) const {
  xcb_connection_t* c = m->connection;
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  const auto stateCookie = xcb_get_property(c, 0, window, m->wmState, m->wmState, 0, 2);
  auto attributes = TakeReply(c, xcb_get_window_attributes_reply, attributesCookie);
  auto state = TakeReply(c, xcb_get_property_reply, stateCookie);
  constexpr uint32_t kIconicState = 3;
  return attributes && attributes->map_state != XCB_MAP_STATE_VIEWABLE && state && state->format == 32 &&
         xcb_get_property_value_length(state.get()) >= 4 &&
         *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) == kIconicState;
}

// Asks for the root's geometry on each call. The size in the connection's setup data is the one
// from the time of connecting and would miss a later change of resolution.
bool XWindows::ScreenSize(int* width, int* height) const { return Size(m->root, width, height); }

std::vector<Monitor> XWindows::Monitors() const {
  xcb_connection_t* c = m->connection;
  std::vector<Monitor> monitors;
  // This reply belongs to the connection's cache and must not be freed, unlike those from
  // TakeReply.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return monitors;
  // Monitors came with RandR 1.5; the version must be asked before any other request.
  auto version = TakeReply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
  // Compares major before minor: 1.4 is refused, while 1.5, 1.6 and 2.0 pass.
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return monitors;
  }
  auto reply = TakeReply(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, m->root, 1));
  if (!reply) return monitors;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    Monitor monitor;
    monitor.index = static_cast<int>(monitors.size());
    monitor.primary = it.data->primary != 0;
    monitor.x = it.data->x;
    monitor.y = it.data->y;
    monitor.width = it.data->width;
    monitor.height = it.data->height;
    monitors.push_back(monitor);
    // RandR gives the name as an atom, whose text takes another request. These are sent in the
    // loop and read in the next one, with names[i] belonging to monitors[i]. A name that cannot be
    // read leaves that monitor's name empty.
    names.push_back(xcb_get_atom_name(c, it.data->name));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    auto name = TakeReply(c, xcb_get_atom_name_reply, names[i]);
    if (name) {
      monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                              static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
    }
  }
  return monitors;
}

uint32_t XWindows::CreateAreaWindow(int x, int y, int width, int height) {
  xcb_connection_t* c = m->connection;
  const xcb_window_t window = xcb_generate_id(c);
  // Override-redirect, so that no window manager would take it even if it
  // were mapped; input-only, so it has no pixels of its own.
  const uint32_t values[] = {1};
  // An input-only window must have depth 0 and border 0, or the server refuses it. The position
  // must fit 16 signed bits and the size 16 unsigned ones. The checked request waits for the
  // server's verdict, so the id is known to name a window before it is returned.
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c,
      xcb_create_window_checked(c, 0, window, m->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                                static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                                XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values)));
  // A broken connection also yields no error object, so the connection is tested as well.
  if (error || xcb_connection_has_error(c) != 0) return 0;
  return window;
}

namespace {

// The cursor font's crosshair glyph and its mask (X11's cursorfont.h).
constexpr uint16_t kCrosshairGlyph = 34;

// The pointer grabbed on the root with a crosshair, released when this ends.
class PointerGrab {
 public:
  // A font glyph is paired with its mask in the next glyph, here 34 and 35, giving a black cross
  // with a white edge. The font can be closed at once, as the cursor no longer needs it.
  PointerGrab(xcb_connection_t* c, xcb_window_t root) : m_c(c) {
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    m_cursor = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, m_cursor, font, font, kCrosshairGlyph, kCrosshairGlyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF,
                            0xFFFF);
    xcb_close_font(c, font);
    const uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
    // With owner_events 0, events are reported relative to the root, even over this program's own
    // windows. The child field of a press then names the top-level window under the pointer, which
    // PickWindow relies on.
    auto reply = TakeReply(c, xcb_grab_pointer_reply,
                           xcb_grab_pointer(c, 0, root, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                                            m_cursor, XCB_CURRENT_TIME));
    m_status = reply ? reply->status : -1;
  }
  ~PointerGrab() {
    // A grab that was refused belongs to somebody else, so there is nothing to release. The flush
    // at the end matters: requests wait in the output buffer, and without it the pointer could
    // stay grabbed while the program goes on.
    if (m_status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
    xcb_free_cursor(m_c, m_cursor);
    xcb_flush(m_c);
  }
  PointerGrab(const PointerGrab&) = delete;
  PointerGrab& operator=(const PointerGrab&) = delete;

  // kChosen when the grab holds; else why not.
  XWindows::PointerResult Status() const {
    // m_status is -1 when no reply came, which means failure. The server's own codes start at 0
    // for success, and any other, such as 1 for already grabbed, is reported as busy.
    if (m_status == XCB_GRAB_STATUS_SUCCESS) return XWindows::PointerResult::kChosen;
    return m_status < 0 ? XWindows::PointerResult::kFailed : XWindows::PointerResult::kBusy;
  }

 private:
  xcb_connection_t* m_c;
  xcb_cursor_t m_cursor = 0;
  int m_status = -1;
};

// The next event, or null when the connection broke.
Reply<xcb_generic_event_t> NextEvent(xcb_connection_t* c) { return Reply<xcb_generic_event_t>(xcb_wait_for_event(c)); }

// The top bit marks an event that another client sent with SendEvent: 0x84 is a button press, type
// 4, sent that way.
uint8_t EventType(const xcb_generic_event_t* event) { return event->response_type & 0x7F; }

}  // namespace

XWindows::PointerResult XWindows::PickWindow(uint32_t* window) {
  xcb_connection_t* c = m->connection;
  PointerGrab grab(c, m->root);
  if (grab.Status() != PointerResult::kChosen) return grab.Status();
  xcb_window_t under = 0;
  bool pressed = false;
  // The window is taken at the press; the grab lasts until the release, so
  // that the click does not reach the window.
  while (auto event = NextEvent(c)) {
    const uint8_t type = EventType(event.get());
    if (type == XCB_BUTTON_PRESS) {
      const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
      if (press->detail != XCB_BUTTON_INDEX_1) return PointerResult::kCancelled;
      // The child is a direct child of the root, usually the window manager's frame, and none when
      // the click falls on the bare root. ClientWindow later goes from the frame to the client.
      under = press->child != XCB_NONE ? press->child : m->root;
      pressed = true;
    } else if (type == XCB_BUTTON_RELEASE && pressed) {
      *window = under == m->root ? under : ClientWindow(under);
      return PointerResult::kChosen;
    }
  }
  return PointerResult::kFailed;
}

uint32_t XWindows::ClientWindow(uint32_t window) const {
  xcb_connection_t* c = m->connection;
  // Breadth first, as the window manager's frame holds the client a level or two down.
  std::vector<xcb_window_t> level = {window};
  // Looks at the window itself first and then at up to seven levels below it. The property
  // requests ask for length 0, because the type in the reply already tells whether WM_STATE is
  // there.
  for (int depth = 0; !level.empty() && depth < 8; ++depth) {
    std::vector<xcb_get_property_cookie_t> states;
    for (xcb_window_t w : level) states.push_back(xcb_get_property(c, 0, w, m->wmState, m->wmState, 0, 0));
    std::vector<xcb_query_tree_cookie_t> trees;
    for (xcb_window_t w : level) trees.push_back(xcb_query_tree(c, w));
    xcb_window_t found = XCB_NONE;
    for (size_t i = 0; i < level.size(); ++i) {
      auto state = TakeReply(c, xcb_get_property_reply, states[i]);
      // Keeps the first match of the level but lets the loop go on, so that the remaining replies
      // are taken. The tree replies below are read before returning for the same reason.
      if (found == XCB_NONE && state && state->type == m->wmState) found = level[i];
    }
    std::vector<xcb_window_t> children;
    for (xcb_query_tree_cookie_t cookie : trees) {
      auto tree = TakeReply(c, xcb_query_tree_reply, cookie);
      if (!tree) continue;
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      children.insert(children.end(), kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    if (found != XCB_NONE) return found;
    level = std::move(children);
  }
  // No window manager: the top-level window is the client.
  return window;
}

XWindows::PointerResult XWindows::SelectArea(int* x, int* y, int* width, int* height) {
  xcb_connection_t* c = m->connection;
  int screenWidth = 0, screenHeight = 0;
  // The size is needed to hold the rectangle to the screen. It is read before the grab, so a
  // failure here does not touch the pointer.
  if (!ScreenSize(&screenWidth, &screenHeight)) return PointerResult::kFailed;
  PointerGrab grab(c, m->root);
  if (grab.Status() != PointerResult::kChosen) return grab.Status();
  // The rectangle is drawn inverted over everything on the screen, and drawn
  // again to take it away.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  // The values must stand in the order of their mask bits: function, plane mask, line width,
  // subwindow mode. Including inferiors lets the lines show over windows, where drawing on the
  // root would otherwise be clipped.
  const uint32_t values[] = {XCB_GX_INVERT, 0xFFFFFFFF, 2, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(c, gc, m->root, XCB_GC_FUNCTION | XCB_GC_PLANE_MASK | XCB_GC_LINE_WIDTH | XCB_GC_SUBWINDOW_MODE,
                values);
  bool shown = false;
  xcb_rectangle_t box{};
  auto draw = [&](const xcb_rectangle_t& r) {
    if (r.width > 0 && r.height > 0) xcb_poly_rectangle(c, m->root, gc, 1, &r);
  };
  // Box and shown describe what is on the screen now. The old box must be drawn a second time
  // before the new one replaces it, or its lines would remain.
  auto toggle = [&](bool show, const xcb_rectangle_t& r) {
    if (shown) draw(box);
    box = r;
    shown = show;
    if (shown) draw(box);
    xcb_flush(c);
  };
  auto clamp = [](int v, int high) { return std::max(0, std::min(v, high)); };
  int fromX = 0, fromY = 0;
  bool pressed = false;
  // Orders the corners, so a drag in any direction works. On a 1920x1080 screen, a drag from
  // (1900, 500) to (100, 50) gives x 100, y 50, width 1800 and height 450.
  auto rectangle = [&](int toX, int toY) {
    const int x0 = clamp(std::min(fromX, toX), screenWidth), y0 = clamp(std::min(fromY, toY), screenHeight);
    const int x1 = clamp(std::max(fromX, toX), screenWidth), y1 = clamp(std::max(fromY, toY), screenHeight);
    return xcb_rectangle_t{static_cast<int16_t>(x0), static_cast<int16_t>(y0), static_cast<uint16_t>(x1 - x0),
                           static_cast<uint16_t>(y1 - y0)};
  };
  PointerResult result = PointerResult::kFailed;
  while (auto event = NextEvent(c)) {
    const uint8_t type = EventType(event.get());
    if (type == XCB_BUTTON_PRESS) {
      const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
      if (press->detail != XCB_BUTTON_INDEX_1) {
        result = PointerResult::kCancelled;
        break;
      }
      fromX = press->root_x;
      fromY = press->root_y;
      pressed = true;
    } else if (type == XCB_MOTION_NOTIFY && pressed) {
      const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event.get());
      toggle(true, rectangle(motion->root_x, motion->root_y));
    } else if (type == XCB_BUTTON_RELEASE && pressed) {
      const auto* release = reinterpret_cast<const xcb_button_release_event_t*>(event.get());
      // The end point comes from the release itself, so the last motion event need not have
      // reached it. A click without a drag gives width and height 0 and still counts as chosen.
      const xcb_rectangle_t r = rectangle(release->root_x, release->root_y);
      *x = r.x;
      *y = r.y;
      *width = r.width;
      *height = r.height;
      result = PointerResult::kChosen;
      break;
    }
  }
  // Reached from a choice, a cancel and a broken connection alike. The server handles one client's
  // requests in order, so the focus reply below proves that the outline has been taken away.
  toggle(false, box);
  xcb_free_gc(c, gc);
  // The screen is drawn again before the recording grabs it.
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return result;
}

// Fills both lists in one pass and prefers the exact one. With titles "Terminal" and "terminal -
// notes", the text "Terminal" gives only the first, while "term" gives both. More than one window
// can come back, and an empty text is held by every title.
std::vector<TitledWindow> XWindows::Match(const std::vector<TitledWindow>& windows, const std::string& text) {
  std::vector<TitledWindow> exact, holding;
  const std::string lower = Lower(text);
  for (const TitledWindow& w : windows) {
    if (w.title == text) exact.push_back(w);
    if (Lower(w.title).find(lower) != std::string::npos) holding.push_back(w);
  }
  return exact.empty() ? holding : exact;
}

}  // namespace Avirec
