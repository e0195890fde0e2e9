#include "XWindows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Avirec {
namespace {

// Frees an XCB reply when it goes out of scope.
template <typename T>
struct Reply {
  explicit Reply(T* reply) : p(reply) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  T* p;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Waits for a reply. An X error (a window gone meanwhile) gives null, and is
// freed here instead of queueing as an event.
template <typename T, typename Cookie>
T* Fetch(T* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  T* result = reply(c, cookie, &error);
  std::free(error);
  return result;
}

// WM_NAME of type STRING is Latin-1.
std::string Latin1ToUtf8(const std::string& text) {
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

struct XWindows::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t netWmName = 0;
  xcb_atom_t utf8String = 0;

  ~Impl() {
    if (connection != nullptr) xcb_disconnect(connection);
  }

  xcb_atom_t Intern(const char* name) const {
    Reply<xcb_intern_atom_reply_t> reply(
        Fetch(xcb_intern_atom_reply, connection,
              xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name)));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes, or false when the window has none of that name.
  bool Property(xcb_get_property_cookie_t cookie, std::string* value, xcb_atom_t* type) const {
    Reply<xcb_get_property_reply_t> reply(Fetch(xcb_get_property_reply, connection, cookie));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return false;
    const int length = xcb_get_property_value_length(reply.p);
    value->assign(static_cast<const char*>(xcb_get_property_value(reply.p)), static_cast<size_t>(length));
    *type = reply->type;
    return true;
  }
};

XWindows::XWindows(std::unique_ptr<Impl> impl, std::string display)
    : m(std::move(impl)), m_display(std::move(display)) {}

XWindows::~XWindows() = default;

std::unique_ptr<XWindows> XWindows::Connect(std::string* error) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && wayland[0] != '\0') {
      *error =
          "only X11 is supported, and this Wayland session has no DISPLAY (windows of XWayland can be recorded when "
          "DISPLAY is set)";
    } else {
      *error = "no X display: DISPLAY is not set (only X11 is supported)";
    }
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  int screenNumber = 0;
  impl->connection = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(impl->connection) != 0) {
    *error = std::string("cannot connect to the X server ") + display;
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(impl->connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    *error = std::string("the X server ") + display + " has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  impl->root = screens.data->root;
  impl->netWmName = impl->Intern("_NET_WM_NAME");
  impl->utf8String = impl->Intern("UTF8_STRING");
  return std::unique_ptr<XWindows>(new XWindows(std::move(impl), display));
}

uint32_t XWindows::Root() const { return m->root; }

bool XWindows::Size(uint32_t window, int* width, int* height) const {
  // Attributes answer for windows only; geometry would answer for a pixmap too.
  const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(m->connection, window);
  const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(m->connection, window);
  Reply<xcb_get_window_attributes_reply_t> attributes(
      Fetch(xcb_get_window_attributes_reply, m->connection, attributesCookie));
  Reply<xcb_get_geometry_reply_t> geometry(Fetch(xcb_get_geometry_reply, m->connection, geometryCookie));
  if (!attributes || !geometry) return false;
  *width = geometry->width;
  *height = geometry->height;
  return true;
}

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
      Reply<xcb_query_tree_reply_t> tree(Fetch(xcb_query_tree_reply, c, cookie));
      if (!tree) continue;  // gone meanwhile
      const xcb_window_t* kids = xcb_query_tree_children(tree.p);
      children.insert(children.end(), kids, kids + xcb_query_tree_children_length(tree.p));
    }
    struct Pending {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_property_cookie_t netName, name;
      xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Pending> pending;
    pending.reserve(children.size());
    for (xcb_window_t w : children) {
      pending.push_back({xcb_get_window_attributes(c, w),
                         xcb_get_property(c, 0, w, m->netWmName, m->utf8String, 0, kTitleLongs),
                         xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleLongs),
                         xcb_get_geometry(c, w)});
    }
    for (size_t i = 0; i < children.size(); ++i) {
      Reply<xcb_get_window_attributes_reply_t> attributes(
          Fetch(xcb_get_window_attributes_reply, c, pending[i].attributes));
      Reply<xcb_get_geometry_reply_t> geometry(Fetch(xcb_get_geometry_reply, c, pending[i].geometry));
      std::string netName, name;
      xcb_atom_t netType = 0, nameType = 0;
      const bool haveNet = m->Property(pending[i].netName, &netName, &netType);
      const bool haveName = m->Property(pending[i].name, &name, &nameType);
      if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      TitledWindow window;
      window.id = children[i];
      window.width = geometry->width;
      window.height = geometry->height;
      if (haveNet && !netName.empty()) {
        window.title = netName;
      } else if (haveName && !name.empty()) {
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
