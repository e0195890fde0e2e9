// The screen of the X server named by $DISPLAY, over XCB.
//
// The X11 window system owns one screen connection (X11ScreenConnection),
// apart from its window connection so that a grab never waits behind a window
// question or the other way round. Each display device context owns a screen
// (X11Screen) that grabs over it with a shared-memory segment of its own, so
// that the pixels of one context's grab stay its own until its next grab.
// The connection keeps the root window's size: it listens for the root's
// ConfigureNotify, which the server sends whenever the screen is resized
// (RandR included), so a grab asks nothing but the pixels (and the pointer).
// Every request is checked or has a reply,
// so X errors come back to the call that caused them; nothing is ever printed
// and nothing ends the process (see x11/sigpipe_guard.h for the one signal XCB can raise).
// Every call waits for the server kServerTimeout at most, connecting included
// (x11/connection.h); one that runs out drops the connection, whose replies are
// out of step from then on, and the screen connects again kReconnectDelay later.
//
// The pointer's picture, when a grab asks for it, comes from the XFixes
// extension: its request goes out before the image request and both replies
// are read after, so that it costs no round trip of its own and shows the
// pointer where it was when the pixels were copied.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/display/display.h"
#include "platform/display/x11/screen_x11.h"
#include "platform/x11/connection.h"
#include "platform/x11/sigpipe_guard.h"
#include "platform/x11/xcb_util.h"

namespace Vartel::Platform::Display {
namespace {

constexpr uint8_t kBadMatch = 8;

using X11::Connection;
using X11::Reply;

// A mask is usable when it is one contiguous run of bits inside the pixel.
bool ValidMask(uint32_t mask, int bitsPerPixel) {
  if (mask == 0) return false;
  if (bitsPerPixel < 32 && (mask >> bitsPerPixel) != 0) return false;
  uint32_t low = mask >> std::countr_zero(mask);
  return (low & (low + 1)) == 0;
}

// A shared-memory segment that the server writes images into. The server's
// attachment is made first and checked; only once this process has attached
// too is the segment marked for removal, so that it disappears with the last
// detach but is never destroyed before the server could attach it.
class SharedSegment {
 public:
  SharedSegment() = default;
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  ~SharedSegment() { Release(nullptr); }

  enum class Result { Ok, Refused };

  // Makes a segment of at least bytes bytes, or keeps the current one when it
  // is large enough.
  Result Reserve(xcb_connection_t* c, size_t bytes) {
    if (m_addr != nullptr && m_size >= bytes) return Result::Ok;
    Release(c);
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t size = (bytes + unit - 1) / unit * unit;
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return Result::Refused;
    xcb_shm_seg_t seg = xcb_generate_id(c);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0)));
    if (error != nullptr || xcb_connection_has_error(c)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return Result::Refused;
    }
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      Reply<xcb_generic_error_t> ignored(xcb_request_check(c, xcb_shm_detach_checked(c, seg)));
      ::shmctl(id, IPC_RMID, nullptr);
      return Result::Refused;
    }
    ::shmctl(id, IPC_RMID, nullptr);
    m_seg = seg;
    m_addr = static_cast<uint8_t*>(addr);
    m_size = size;
    return Result::Ok;
  }

  // Detaches the segment; the server's side too while c is still usable.
  void Release(xcb_connection_t* c) {
    if (m_addr == nullptr) return;
    if (c != nullptr && !xcb_connection_has_error(c)) {
      Reply<xcb_generic_error_t> ignored(xcb_request_check(c, xcb_shm_detach_checked(c, m_seg)));
    }
    ::shmdt(m_addr);
    m_addr = nullptr;
    m_size = 0;
  }

  xcb_shm_seg_t seg() const { return m_seg; }
  const uint8_t* data() const { return m_addr; }

 private:
  xcb_shm_seg_t m_seg = 0;
  uint8_t* m_addr = nullptr;
  size_t m_size = 0;
};

}  // namespace

// The connection and what it knows of the server's screen.
class X11ScreenConnection {
 public:
  ~X11ScreenConnection() {
    X11::SigpipeGuard guard;
    Drop();
  }

  // True when a connection to $DISPLAY is open, connecting when there is
  // none, when it broke, or when $DISPLAY names another server now (but not
  // while backing off after a timeout).
  // REQUIRES: mutex held.
  bool Usable(X11::Clock::time_point deadline) {
    const char* name = std::getenv("DISPLAY");
    const std::string display = name != nullptr ? name : "";
    if (m_connection != nullptr && !xcb_connection_has_error(m_connection.get()) && display == m_display) return true;
    Drop();
    if (X11::Clock::now() < m_retryAt) return false;
    return Connect(display, deadline);
  }

  // Takes in what the server has said since the last call: a new size of
  // the root window. Costs no round trip; events other than the root's
  // ConfigureNotify (errors of unchecked requests) are dropped.
  // REQUIRES: mutex held, a usable connection.
  void TakeEvents() {
    xcb_connection_t* c = m_connection.get();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> owned(event);
      if ((event->response_type & 0x7F) != XCB_CONFIGURE_NOTIFY) continue;
      const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (configure->window != m_root) continue;
      m_width = configure->width;
      m_height = configure->height;
    }
  }

  // Drops a connection that has broken; true when it had.
  // REQUIRES: mutex held.
  bool DropIfBroken() {
    if (m_connection != nullptr && !xcb_connection_has_error(m_connection.get())) return false;
    Drop();
    return true;
  }

  // Drops a connection that ran out of time, without another word to its
  // server (which frees its side of the segments when it sees the socket
  // closed), and backs off.
  // REQUIRES: mutex held.
  void DropAfterTimeout() {
    m_connection.reset();
    BackOff();
  }

  std::mutex mutex;
  // Everything below is guarded by mutex. generation counts the connections
  // made, so that a screen knows whether its segment belongs to this one.
  X11::Connection m_connection;
  unsigned long long m_generation = 0;
  xcb_window_t m_root = 0;
  int m_width = 0;  // the root window's size, as the server last said
  int m_height = 0;
  PixelFormat m_format;         // bitsPerPixel 0: the screen's pixels cannot be described
  uint32_t m_scanlinePad = 32;  // bits each image row is padded to
  bool m_shmUsable = false;     // the extension is there and has not refused us
  bool m_xfixesUsable = false;  // XFixes is there and has taken our version

 private:
  // REQUIRES: mutex held, no connection.
  bool Connect(const std::string& display, X11::Clock::time_point deadline) {
    const xcb_screen_t* screen = nullptr;
    X11::ConnectResult result = X11::ConnectResult::Refused;
    Connection c = X11::Connect(display, &screen, deadline, &result);
    if (c == nullptr) {
      if (result == X11::ConnectResult::TimedOut) BackOff();
      return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    m_root = screen->root;
    m_format = PixelFormat{};
    m_scanlinePad = 32;

    int bitsPerPixel = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
      if (f.data->depth == screen->root_depth) {
        bitsPerPixel = f.data->bits_per_pixel;
        m_scanlinePad = f.data->scanline_pad;
      }
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && visual == nullptr; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen->root_visual) {
          visual = v.data;
          break;
        }
      }
    }
    // Only direct pixels (true colour) in the byte order of this machine's
    // DIBs are described by a PixelFormat; other screens connect but refuse
    // to be copied.
    const bool direct = visual != nullptr && (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                                              visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR);
    const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (direct && lsbFirst && (bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32) &&
        m_scanlinePad % 8 == 0 && m_scanlinePad > 0 && ValidMask(visual->red_mask, bitsPerPixel) &&
        ValidMask(visual->green_mask, bitsPerPixel) && ValidMask(visual->blue_mask, bitsPerPixel)) {
      m_format = PixelFormat{bitsPerPixel, visual->red_mask, visual->green_mask, visual->blue_mask};
    }
    {
      X11::ExchangeGuard exchange(c.get(), deadline);
      // The root's size from now on comes with its ConfigureNotify; asked
      // once here, after the events were asked for, so that no change falls
      // between the two.
      const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      const xcb_void_cookie_t select =
          xcb_change_window_attributes_checked(c.get(), m_root, XCB_CW_EVENT_MASK, &events);
      const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c.get(), m_root);
      const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c.get(), &xcb_shm_id);
      m_shmUsable = shm != nullptr && shm->present;
      // XFixes answers only clients that said which version they speak; the
      // cursor image came with version 1.
      const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c.get(), &xcb_xfixes_id);
      m_xfixesUsable = false;
      if (xfixes != nullptr && xfixes->present) {
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c.get(), xcb_xfixes_query_version(c.get(), 4, 0), &e));
        Reply<xcb_generic_error_t> error(e);
        m_xfixesUsable = version != nullptr && version->major_version >= 1;
      }
      Reply<xcb_generic_error_t> selectError(xcb_request_check(c.get(), select));
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.get(), geometryCookie, &e));
      Reply<xcb_generic_error_t> error(e);
      if (exchange.TimedOut()) {
        BackOff();
        return false;
      }
      if (selectError != nullptr || geometry == nullptr) return false;
      m_width = geometry->width;
      m_height = geometry->height;
    }
    m_connection = std::move(c);
    m_display = display;
    ++m_generation;
    return true;
  }

  void Drop() { m_connection.reset(); }

  void BackOff() { m_retryAt = X11::Clock::now() + X11::kReconnectDelay; }

  std::string m_display;             // $DISPLAY when connected; guarded by mutex
  X11::Clock::time_point m_retryAt;  // no connecting before this, after a timeout; guarded by mutex
};

namespace {

class X11Screen final : public Screen {
 public:
  explicit X11Screen(std::shared_ptr<X11ScreenConnection> connection) : m_shared(std::move(connection)) {}

  // Connects the shared connection if it is not; false when no server
  // answers by deadline.
  bool Open(X11::Clock::time_point deadline) {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->Usable(deadline);
  }

  ~X11Screen() override {
    std::lock_guard lock(m_shared->mutex);
    X11::SigpipeGuard guard;
    xcb_connection_t* c = m_shared->m_connection.get();
    if (c != nullptr && !xcb_connection_has_error(c) && m_segmentGeneration == m_shared->m_generation) {
      X11::ExchangeGuard exchange(c, X11::Clock::now() + X11::kServerTimeout);
      m_segment.Release(c);
      if (exchange.TimedOut()) m_shared->DropAfterTimeout();
    }
    m_segment.Release(nullptr);
  }

  bool Size(int* width, int* height) override {
    std::lock_guard lock(m_shared->mutex);
    X11::SigpipeGuard guard;
    if (!m_shared->Usable(X11::Clock::now() + X11::kServerTimeout)) return false;
    m_shared->TakeEvents();
    *width = m_shared->m_width;
    *height = m_shared->m_height;
    return true;
  }

  bool Grab(int x, int y, int width, int height, ImageView* image) override {
    return GrabWithCursor(x, y, width, height, image, nullptr);
  }

  bool GrabWithCursor(int x, int y, int width, int height, ImageView* image, CursorImage* cursor) override {
    if (cursor != nullptr) cursor->width = cursor->height = 0;
    std::lock_guard lock(m_shared->mutex);
    X11::SigpipeGuard guard;
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF || x < 0 || y < 0 || x > 0x7FFF || y > 0x7FFF) {
      return false;
    }
    const X11::Clock::time_point deadline = X11::Clock::now() + X11::kServerTimeout;
    if (!m_shared->Usable(deadline) || m_shared->m_format.bitsPerPixel == 0) return false;
    if (m_segmentGeneration != m_shared->m_generation) {
      // The segment was attached to a connection that is gone, and with it
      // the server's side.
      m_segment.Release(nullptr);
      m_segmentGeneration = m_shared->m_generation;
    }
    xcb_connection_t* c = m_shared->m_connection.get();
    X11::ExchangeGuard exchange(c, deadline);
    const bool askCursor = cursor != nullptr && m_shared->m_xfixesUsable;
    xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
    if (askCursor) cursorCookie = xcb_xfixes_get_cursor_image(c);
    const bool grabbed = GrabFromServer(x, y, width, height, image);
    // Read even when the grab failed, so that no reply is left behind,
    // unless the grab dropped the connection (and its replies with it).
    if (askCursor && m_shared->m_connection.get() == c) TakeCursor(c, cursorCookie, cursor);
    if (exchange.TimedOut()) {
      m_plainImage.reset();
      m_segment.Release(nullptr);
      m_shared->DropAfterTimeout();
      return false;
    }
    return grabbed;
  }

 private:
  // The requests of one grab: shared memory while the server takes it, else
  // a plain image request.
  // REQUIRES: the connection's mutex held, a usable connection, a rectangle Grab accepts.
  bool GrabFromServer(int x, int y, int width, int height, ImageView* image) {
    X11ScreenConnection& shared = *m_shared;
    const PixelFormat format = shared.m_format;
    const size_t rowBits = static_cast<size_t>(width) * static_cast<size_t>(format.bitsPerPixel);
    const size_t pad = shared.m_scanlinePad;
    const size_t stride = (rowBits + pad - 1) / pad * pad / 8;
    const size_t bytes = stride * static_cast<size_t>(height);
    m_plainImage.reset();

    const auto sx = static_cast<int16_t>(x), sy = static_cast<int16_t>(y);
    const auto w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height);
    xcb_connection_t* c = shared.m_connection.get();
    if (shared.m_shmUsable && m_segment.Reserve(c, bytes) == SharedSegment::Result::Ok) {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, shared.m_root, sx, sy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment.seg(), 0),
          &e));
      Reply<xcb_generic_error_t> error(e);
      if (reply != nullptr && reply->size >= bytes) {
        *image = ImageView{m_segment.data(), stride, width, height, format};
        return true;
      }
      // A rectangle outside the screen is the caller's to fix; any other
      // refusal means shared memory does not work with this server.
      if (DropIfBroken() || (error != nullptr && error->error_code == kBadMatch)) return false;
      m_segment.Release(c);
      shared.m_shmUsable = false;
    } else if (shared.m_shmUsable) {
      shared.m_shmUsable = false;  // the segment was refused: plain requests from now on
      if (DropIfBroken()) return false;
    }

    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, shared.m_root, sx, sy, w, h, ~0u), &e));
    Reply<xcb_generic_error_t> error(e);
    if (reply == nullptr) {
      DropIfBroken();
      return false;
    }
    const int length = xcb_get_image_data_length(reply.get());
    if (length < 0 || static_cast<size_t>(length) < bytes) return false;
    *image = ImageView{xcb_get_image_data(reply.get()), stride, width, height, format};
    m_plainImage = std::move(reply);
    return true;
  }

  // Drops the shared connection when it broke, and this screen's segment
  // with it; true when it had.
  // REQUIRES: the connection's mutex held.
  bool DropIfBroken() {
    if (!m_shared->DropIfBroken()) return false;
    m_plainImage.reset();
    m_segment.Release(nullptr);
    return true;
  }

  // The pointer's picture from its reply; width 0 when there is none. The
  // picture's pixels go into cursor's own vector, whose room is kept.
  static void TakeCursor(xcb_connection_t* c, xcb_xfixes_get_cursor_image_cookie_t cookie, CursorImage* cursor) {
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(c, cookie, &e));
    Reply<xcb_generic_error_t> error(e);
    if (reply == nullptr) return;
    const size_t pixels = static_cast<size_t>(reply->width) * reply->height;
    if (pixels == 0 || static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < pixels) {
      return;
    }
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    cursor->argb.assign(argb, argb + pixels);
    cursor->x = reply->x - reply->xhot;
    cursor->y = reply->y - reply->yhot;
    cursor->width = reply->width;
    cursor->height = reply->height;
  }

  const std::shared_ptr<X11ScreenConnection> m_shared;
  // Guarded by the connection's mutex, as is everything below.
  SharedSegment m_segment;
  unsigned long long m_segmentGeneration = 0;  // the connection m_segment was attached over
  Reply<xcb_get_image_reply_t> m_plainImage;   // pixels of the last plain grab
};

}  // namespace

std::shared_ptr<X11ScreenConnection> NewX11ScreenConnection() { return std::make_shared<X11ScreenConnection>(); }

std::unique_ptr<Screen> OpenX11Screen(const std::shared_ptr<X11ScreenConnection>& connection) {
  X11::SigpipeGuard guard;
  auto screen = std::make_unique<X11Screen>(connection);
  if (!screen->Open(X11::Clock::now() + X11::kServerTimeout)) return nullptr;
  return screen;
}

}  // namespace Vartel::Platform::Display
