/*
 * Drives an X server through one xcb connection, so that tests can make windows, feed input and
 * read back what the server holds. The constructor connects and records the root screen's pixel
 * layout, which later turns colours into pixel values and back into checks of the screen. Methods
 * that change something end with Sync(), whose round trip makes the change visible to other
 * clients before the test goes on. Results that depend on a window manager or on painting have no
 * such reply, so they are polled through WaitUntil(). Both discard queued events: state is always
 * asked for, never learnt from an event.
 */
#include "support/XTestClient.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/x11/xcb_util.h"

namespace Vartel::Testing {
namespace {

namespace X11 = Vartel::Platform::X11;
using X11::Reply;

// Limits WaitUntil() alone; a condition that comes true ends the wait at once, so a long bound
// costs passing tests nothing.
constexpr auto kWaitDeadline = std::chrono::seconds(30);

// Scales an 8-bit channel to the number of bits in the mask and shifts it to the mask's lowest
// bit. For a 16-bit screen's red mask 0xF800 that is 5 bits, shifted by 11. The mask's bits must
// be contiguous.
uint32_t Channel(uint8_t v, uint32_t mask) { return Rewiden(v, 8, std::popcount(mask)) << std::countr_zero(mask); }

}  // namespace

struct XTestClient::Impl {
  X11::Connection connection;
  xcb_connection_t* c = nullptr;  // connection's
  const xcb_screen_t* screen = nullptr;
  Masks masks{};
  int bitsPerPixel = 0;

  // Drops every queued event; each is freed as the loop moves past it.
  void Drain() {
    // Polling doesn't block, and gives null on an empty queue as well as on a broken connection,
    // so the loop ends in both cases.
    while (const auto e = Reply<xcb_generic_event_t>(xcb_poll_for_event(c))) {
    }
  }
};

// On failure c stays null, and only ok() may be called on the object.
XTestClient::XTestClient(const std::string& display) : m(std::make_unique<Impl>()) {
  m->connection = X11::ConnectToScreen(display.empty() ? nullptr : display.c_str(), &m->screen);
  if (m->connection == nullptr) return;
  m->c = m->connection.get();
  const xcb_setup_t* setup = xcb_get_setup(m->c);
  // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits per pixel. The size
  // stays 0 if the server lists no format for the root's depth.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == m->screen->root_depth) m->bitsPerPixel = f.data->bits_per_pixel;
  }
  // Visuals are listed under their depths, so finding the root's visual by its id means walking
  // both levels.
  for (auto d = xcb_screen_allowed_depths_iterator(m->screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == m->screen->root_visual) {
        m->masks = Masks{v.data->red_mask, v.data->green_mask, v.data->blue_mask};
      }
    }
  }
}

// Defined here because unique_ptr can destroy Impl only where its type is complete.
XTestClient::~XTestClient() = default;

// The screen is tested first, so a failed connection's null c is never passed to xcb.
bool XTestClient::ok() const { return m->screen != nullptr && xcb_connection_has_error(m->c) == 0; }

// Asks the server each time, since the size in the connection's setup data is fixed when
// connecting and would miss a later resize. Gives 0 when no reply comes.
int XTestClient::RootWidth() {
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m->c, xcb_get_geometry(m->c, Root()), nullptr));
  return g ? g->width : 0;
}

int XTestClient::RootHeight() {
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m->c, xcb_get_geometry(m->c, Root()), nullptr));
  return g ? g->height : 0;
}

uint32_t XTestClient::Root() const { return m->screen->root; }
int XTestClient::Depth() const { return m->screen->root_depth; }
int XTestClient::BitsPerPixel() const { return m->bitsPerPixel; }
Masks XTestClient::ScreenMasks() const { return m->masks; }

uint32_t XTestClient::PixelOf(const Rgb& c) const {
  return Channel(c.r, m->masks.r) | Channel(c.g, m->masks.g) | Channel(c.b, m->masks.b);
}

bool XTestClient::HasExtension(const std::string& name) {
  Reply<xcb_query_extension_reply_t> r(xcb_query_extension_reply(
      m->c, xcb_query_extension(m->c, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  return r != nullptr && r->present;
}

// Tries a real attachment, because a server can offer the extension and still be unable to reach
// this process's segments, for example from another IPC namespace.
bool XTestClient::SharedMemoryAttaches() {
  if (!HasExtension("MIT-SHM")) return false;
  int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return false;
  xcb_shm_seg_t seg = xcb_generate_id(m->c);
  // The checked request brings its error back here instead of into the event queue; no error means
  // the server has attached.
  Reply<xcb_generic_error_t> error(
      xcb_request_check(m->c, xcb_shm_attach_checked(m->c, seg, static_cast<uint32_t>(id), 0)));
  const bool attached = error == nullptr;
  if (attached) {
    Reply<xcb_generic_error_t> ignored(xcb_request_check(m->c, xcb_shm_detach_checked(m->c, seg)));
  }
  ::shmctl(id, IPC_RMID, nullptr);
  // The segment was removed on both outcomes, as a System V segment otherwise outlives the
  // process.
  return attached;
}

// Hints and title are set before mapping, so that a window manager finds them when it handles the
// map request. With waitUntilShown, being viewable isn't enough: the pixels must also have reached
// the root.
uint32_t XTestClient::CreateWindow(int x, int y, int width, int height, const Quadrants& q, const WindowOptions& o) {
  xcb_connection_t* c = m->c;
  // The window's background is a pixmap holding the quadrants, so that the
  // server paints them itself whenever any part is exposed.
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, m->screen->root_depth, pixmap, Root(), static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // The right and bottom parts take the odd pixel, as Quadrants::At expects: a width of 5 splits
  // into 2 and 3.
  const int hw = width / 2, hh = height / 2;
  const struct {
    Rgb colour;
    xcb_rectangle_t rect;
  } parts[] = {
      {q.topLeft, {0, 0, static_cast<uint16_t>(hw), static_cast<uint16_t>(hh)}},
      {q.topRight, {static_cast<int16_t>(hw), 0, static_cast<uint16_t>(width - hw), static_cast<uint16_t>(hh)}},
      {q.bottomLeft, {0, static_cast<int16_t>(hh), static_cast<uint16_t>(hw), static_cast<uint16_t>(height - hh)}},
      {q.bottomRight,
       {static_cast<int16_t>(hw), static_cast<int16_t>(hh), static_cast<uint16_t>(width - hw),
        static_cast<uint16_t>(height - hh)}},
  };
  for (const auto& part : parts) {
    const uint32_t fg = PixelOf(part.colour);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
    // A window one pixel wide or high has hw or hh of 0, which leaves some quadrants empty.
    if (part.rect.width > 0 && part.rect.height > 0) xcb_poly_fill_rectangle(c, pixmap, gc, 1, &part.rect);
  }

  xcb_window_t window = xcb_generate_id(c);
  // The values must stand in the order of the mask bits below, lowest bit first, not in the order
  // the flags happen to be written.
  const uint32_t values[] = {pixmap, PixelOf(o.borderColour), o.overrideRedirect ? 1u : 0u,
                             XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, Root(), static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), static_cast<uint16_t>(o.borderWidth),
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, m->screen->root_visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  // The server keeps the pixmap for as long as the window's background uses it; only the client's
  // name for it goes.
  xcb_free_pixmap(c, pixmap);
  xcb_free_gc(c, gc);
  if (!o.overrideRedirect) {
    // A window manager honours the position only when the hints say the user
    // asked for it (WM_SIZE_HINTS: flags USPosition | USSize, then x, y, w, h).
    uint32_t hints[18] = {};
    hints[0] = 1 | 2;
    // A negative position keeps its bits: -10 is sent as 0xFFFFFFF6, which reads back as -10 when
    // taken as signed.
    hints[1] = static_cast<uint32_t>(x);
    hints[2] = static_cast<uint32_t>(y);
    hints[3] = static_cast<uint32_t>(width);
    hints[4] = static_cast<uint32_t>(height);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
  }
  if (!o.title.empty()) {
    const auto length = static_cast<uint32_t>(o.title.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8, length,
                        o.title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, length, o.title.data());
  }
  xcb_map_window(c, window);
  xcb_flush(c);
  // Under a window manager the map request is redirected to the manager, so the window becomes
  // viewable only once the manager maps it and its frame.
  const bool viewable = WaitUntil([&] {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
  });
  Sync();
  if (!viewable) return 0;
  if (!o.waitUntilShown) return window;
  // The corners of the window's part on the screen, in their quadrants'
  // colours (a window may reach past the screen's edges).
  auto colourAt = [&](int px, int py) {
    const bool right = px - x >= hw, bottom = py - y >= hh;
    return bottom ? (right ? q.bottomRight : q.bottomLeft) : (right ? q.topRight : q.topLeft);
  };
  // The probes lie one pixel inside the corners, clipped to the screen. With x = -50 and width =
  // 100, x0 is 0 and x1 is 48; since 0 - (-50) reaches hw = 50, even the left probe expects a
  // right-hand colour.
  const int x0 = std::max(x + 1, 0), y0 = std::max(y + 1, 0);
  const int x1 = std::min(x + width - 2, m->screen->width_in_pixels - 1);
  const int y1 = std::min(y + height - 2, m->screen->height_in_pixels - 1);
  return WaitUntil([&] { return Shows(x0, y0, colourAt(x0, y0)) && Shows(x1, y1, colourAt(x1, y1)); }) ? window : 0;
}

// Reads a single pixel from the root, which includes the windows visible there. A point off the
// screen gets an error instead of an image, and so counts as not shown.
bool XTestClient::Shows(int x, int y, const Rgb& colour) {
  Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(m->c,
                          xcb_get_image(m->c, XCB_IMAGE_FORMAT_Z_PIXMAP, Root(), static_cast<int16_t>(x),
                                        static_cast<int16_t>(y), 1, 1, ~0u),
                          nullptr));
  if (!image || xcb_get_image_data_length(image.get()) < 4) return false;
  uint32_t pixel;
  std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
  // Only the colour bits are compared, as the padding of a 24-bit pixel stored in 32 bits has no
  // defined value.
  return (pixel & (m->masks.r | m->masks.g | m->masks.b)) == PixelOf(colour);
}

// The background is replaced before clearing, because clearing fills with the current background;
// later exposures then repaint in the new colour too. A width and height of 0 extend the area to
// the window's far edges.
void XTestClient::Paint(uint32_t window, const Rgb& colour) {
  const uint32_t pixel = PixelOf(colour);
  xcb_change_window_attributes(m->c, window, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(m->c, 0, window, 0, 0, 0, 0);
  Sync();
}

void XTestClient::Move(uint32_t window, int x, int y) {
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(m->c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  Sync();
}

void XTestClient::Minimise(uint32_t window) {
  xcb_unmap_window(m->c, window);
  const xcb_atom_t wmState = Atom("WM_STATE");
  const uint32_t state[2] = {3, 0};  // IconicState, no icon window
  xcb_change_property(m->c, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, state);
  Sync();
}

void XTestClient::DestroyWindow(uint32_t window) {
  xcb_destroy_window(m->c, window);
  Sync();
}

// Creates the atom if the server doesn't know the name yet. Each call is a round trip, and 0 means
// that it failed.
uint32_t XTestClient::Atom(const std::string& name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(m->c, xcb_intern_atom(m->c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  return r ? r->atom : 0;
}

// count is in items of format bits, not in bytes; 32-bit items are packed four bytes each.
void XTestClient::SetProperty(uint32_t window, const std::string& property, const std::string& type, int format,
                              const void* data, uint32_t count) {
  xcb_change_property(m->c, XCB_PROP_MODE_REPLACE, window, Atom(property), Atom(type), static_cast<uint8_t>(format),
                      count, data);
  Sync();
}

void XTestClient::SetAtoms(uint32_t window, const std::string& property, const std::vector<std::string>& atoms) {
  std::vector<uint32_t> values;
  for (const auto& a : atoms) values.push_back(Atom(a));
  SetProperty(window, property, "ATOM", 32, values.data(), static_cast<uint32_t>(values.size()));
}

void XTestClient::SetCardinals(uint32_t window, const std::string& property, const std::vector<uint32_t>& values) {
  SetProperty(window, property, "CARDINAL", 32, values.data(), static_cast<uint32_t>(values.size()));
}

// Reads at most 64 values. A missing property has format 0 and one of another type comes without
// data, so both give an empty list.
std::vector<uint32_t> XTestClient::Cardinals(uint32_t window, const std::string& property) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      m->c, xcb_get_property(m->c, 0, window, Atom(property), XCB_ATOM_CARDINAL, 0, 64), nullptr));
  if (!r || r->format != 32) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

std::vector<std::string> XTestClient::AtomNames(uint32_t window, const std::string& property) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(m->c, xcb_get_property(m->c, 0, window, Atom(property), XCB_ATOM_ATOM, 0, 64), nullptr));
  std::vector<std::string> names;
  if (!r || r->format != 32) return names;
  const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  for (int i = 0; i < xcb_get_property_value_length(r.get()) / 4; ++i) {
    // Names take one round trip each, and an atom whose name can't be fetched is left out, so the
    // result can be shorter than the property.
    Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(m->c, xcb_get_atom_name(m->c, v[i]), nullptr));
    if (n) names.emplace_back(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
  }
  return names;
}

// The message goes to the root with the event masks a window manager selects there. Sync() shows
// only that the server has passed it on; the manager acts later, so wait for the effect with
// WaitUntil().
void XTestClient::RequestMaximize(uint32_t window, bool maximize) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = Atom("_NET_WM_STATE");
  e.data.data32[0] = maximize ? 1 : 0;  // add, or remove
  e.data.data32[1] = Atom("_NET_WM_STATE_MAXIMIZED_VERT");
  e.data.data32[2] = Atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  e.data.data32[3] = 1;  // asked by an application
  xcb_send_event(m->c, 0, Root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  Sync();
}

uint32_t XTestClient::Parent(uint32_t window) {
  Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(m->c, xcb_query_tree(m->c, window), nullptr));
  return t ? t->parent : 0;
}

bool XTestClient::RectOnRoot(uint32_t window, RECT* rect) {
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m->c, xcb_get_geometry(m->c, window), nullptr));
  // Translating (0, 0) gives the corner inside the border, so the border is added on every side.
  // An inner corner at x = 12, a width of 100 and a border of 2 give left 10 and right 114, with
  // right exclusive.
  Reply<xcb_translate_coordinates_reply_t> t(
      xcb_translate_coordinates_reply(m->c, xcb_translate_coordinates(m->c, window, Root(), 0, 0), nullptr));
  if (!g || !t) return false;
  const int bw = g->border_width;
  *rect = RECT{t->dst_x - bw, t->dst_y - bw, t->dst_x + g->width + bw, t->dst_y + g->height + bw};
  return true;
}

// Climbs until the parent is the root, which ends at the manager's frame when the window has been
// reparented. A parent of 0 means that the window is gone, or that the root itself was passed in;
// both return false.
bool XTestClient::TopLevelRect(uint32_t window, RECT* rect) {
  uint32_t w = window;
  for (uint32_t parent = Parent(w); parent != Root(); parent = Parent(w)) {
    if (parent == 0) return false;
    w = parent;
  }
  return RectOnRoot(w, rect);
}

bool XTestClient::ManagerRunning() {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      m->c, xcb_get_property(m->c, 0, Root(), Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr));
  return r != nullptr && xcb_get_property_value_length(r.get()) == 4;
}

// The condition is tested before the deadline, so it runs at least once and an answer that comes
// true late still counts. A broken connection ends the wait early. done() may send requests of its
// own, but mustn't rely on events, which are dropped before each try.
bool XTestClient::WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  while (true) {
    m->Drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline || xcb_connection_has_error(m->c)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void XTestClient::SetSolidCursor(uint32_t window, const Rgb& colour, int size, int hotX, int hotY) {
  xcb_connection_t* c = m->c;
  // A bitmap of ones: the cursor's shape and mask are the whole square.
  const xcb_pixmap_t bits = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, bits, Root(), static_cast<uint16_t>(size), static_cast<uint16_t>(size));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t one = 1;
  xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(size), static_cast<uint16_t>(size)};
  xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
  const xcb_cursor_t cursor = xcb_generate_id(c);
  // X colours have 16 bits per channel; multiplying by 257 repeats the byte, so 0x20 becomes
  // 0x2020 and 0xFF becomes 0xFFFF.
  xcb_create_cursor(c, cursor, bits, bits, static_cast<uint16_t>(colour.r * 257), static_cast<uint16_t>(colour.g * 257),
                    static_cast<uint16_t>(colour.b * 257), 0, 0, 0, static_cast<uint16_t>(hotX),
                    static_cast<uint16_t>(hotY));
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor);
  // The window keeps the cursor in use after its id is freed.
  xcb_free_cursor(c, cursor);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, bits);
  Sync();
}

void XTestClient::MovePointer(int x, int y) {
  // The detail 0 makes the coordinates absolute; 1 would make them relative to the pointer.
  xcb_test_fake_input(m->c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, Root(), static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  Sync();
}

// The button acts wherever the pointer is, so call MovePointer() first. A press lasts until the
// matching release is sent.
void XTestClient::Button(int button, bool press) {
  xcb_test_fake_input(m->c, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button),
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Sync();
}

// A grab that succeeds is released at once and synced, so the probe doesn't itself block other
// clients. Failures for other reasons, such as a frozen pointer, count as not grabbed.
bool XTestClient::PointerGrabbed() {
  Reply<xcb_grab_pointer_reply_t> grab(
      xcb_grab_pointer_reply(m->c,
                             xcb_grab_pointer(m->c, 0, Root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                                              XCB_NONE, XCB_CURRENT_TIME),
                             nullptr));
  if (!grab) return false;
  if (grab->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_pointer(m->c, XCB_CURRENT_TIME);
    Sync();
    return false;
  }
  return grab->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// The server handles a client's requests in order, so the reply to this harmless query proves that
// the earlier ones are done. Draining afterwards also removes the events they caused that arrived
// ahead of the reply.
void XTestClient::Sync() {
  Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(m->c, xcb_get_input_focus(m->c), nullptr));
  m->Drain();
}

}  // namespace Vartel::Testing
