// The screen of the X server named by $DISPLAY, over XCB.
//
// Each display device context owns one of these, with its own connection:
// grabs of different contexts (one per recorder) never wait for each other,
// each connection keeps its own shared-memory segment, and a connection that
// breaks affects only its context. Every request is checked or has a reply,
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

#include "platform/display/display.h"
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

class X11Screen final : public Screen {
 public:
  // Connects to $DISPLAY; false when no server answers by deadline.
  // REQUIRES: m_mutex held, or the screen not yet shared.
  bool Connect(X11::Clock::time_point deadline) {
    const char* display = std::getenv("DISPLAY");
    const xcb_screen_t* screen = nullptr;
    X11::ConnectResult result = X11::ConnectResult::Refused;
    Connection c = X11::Connect(display != nullptr ? display : "", &screen, deadline, &result);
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
      if (exchange.TimedOut()) {
        BackOff();
        return false;
      }
    }
    m_connection = std::move(c);
    return true;
  }

  ~X11Screen() override {
    X11::SigpipeGuard guard;
    if (m_connection != nullptr && !xcb_connection_has_error(m_connection.get())) {
      X11::ExchangeGuard exchange(m_connection.get(), X11::Clock::now() + X11::kServerTimeout);
      m_segment.Release(m_connection.get());
    }
    Drop();
  }

  bool Size(int* width, int* height) override {
    std::lock_guard lock(m_mutex);
    X11::SigpipeGuard guard;
    const X11::Clock::time_point deadline = X11::Clock::now() + X11::kServerTimeout;
    if (!Usable(deadline)) return false;
    xcb_connection_t* c = m_connection.get();
    X11::ExchangeGuard exchange(c, deadline);
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, m_root), &e));
    Reply<xcb_generic_error_t> error(e);
    if (exchange.TimedOut()) {
      DropAfterTimeout();
      return false;
    }
    if (geometry == nullptr) {
      DropIfBroken();
      return false;
    }
    *width = geometry->width;
    *height = geometry->height;
    return true;
  }

  bool Grab(int x, int y, int width, int height, ImageView* image) override {
    return GrabWithCursor(x, y, width, height, image, nullptr);
  }

  bool GrabWithCursor(int x, int y, int width, int height, ImageView* image, CursorImage* cursor) override {
    if (cursor != nullptr) cursor->width = cursor->height = 0;
    std::lock_guard lock(m_mutex);
    X11::SigpipeGuard guard;
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF || x < 0 || y < 0 || x > 0x7FFF || y > 0x7FFF) {
      return false;
    }
    const X11::Clock::time_point deadline = X11::Clock::now() + X11::kServerTimeout;
    if (!Usable(deadline) || m_format.bitsPerPixel == 0) return false;
    X11::ExchangeGuard exchange(m_connection.get(), deadline);
    xcb_connection_t* c = m_connection.get();
    const bool askCursor = cursor != nullptr && m_xfixesUsable;
    xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
    if (askCursor) cursorCookie = xcb_xfixes_get_cursor_image(c);
    const bool grabbed = GrabFromServer(x, y, width, height, image);
    // Read even when the grab failed, so that no reply is left behind,
    // unless the grab dropped the connection (and its replies with it).
    if (askCursor && m_connection.get() == c) TakeCursor(c, cursorCookie, cursor);
    if (exchange.TimedOut()) {
      DropAfterTimeout();
      return false;
    }
    return grabbed;
  }

 private:
  // The requests of one grab: shared memory while the server takes it, else
  // a plain image request.
  // REQUIRES: m_mutex held, a usable connection, a rectangle Grab accepts.
  bool GrabFromServer(int x, int y, int width, int height, ImageView* image) {
    const size_t rowBits = static_cast<size_t>(width) * static_cast<size_t>(m_format.bitsPerPixel);
    const size_t pad = m_scanlinePad;
    const size_t stride = (rowBits + pad - 1) / pad * pad / 8;
    const size_t bytes = stride * static_cast<size_t>(height);
    m_plainImage.reset();

    const auto sx = static_cast<int16_t>(x), sy = static_cast<int16_t>(y);
    const auto w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height);
    xcb_connection_t* c = m_connection.get();
    if (m_shmUsable && m_segment.Reserve(c, bytes) == SharedSegment::Result::Ok) {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, m_root, sx, sy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment.seg(), 0), &e));
      Reply<xcb_generic_error_t> error(e);
      if (reply != nullptr && reply->size >= bytes) {
        *image = ImageView{m_segment.data(), stride, width, height, m_format};
        return true;
      }
      // A rectangle outside the screen is the caller's to fix; any other
      // refusal means shared memory does not work with this server.
      if (DropIfBroken() || (error != nullptr && error->error_code == kBadMatch)) return false;
      m_segment.Release(c);
      m_shmUsable = false;
    } else if (m_shmUsable) {
      m_shmUsable = false;  // the segment was refused: plain requests from now on
      if (DropIfBroken()) return false;
    }

    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, sx, sy, w, h, ~0u), &e));
    Reply<xcb_generic_error_t> error(e);
    if (reply == nullptr) {
      DropIfBroken();
      return false;
    }
    const int length = xcb_get_image_data_length(reply.get());
    if (length < 0 || static_cast<size_t>(length) < bytes) return false;
    *image = ImageView{xcb_get_image_data(reply.get()), stride, width, height, m_format};
    m_plainImage = std::move(reply);
    return true;
  }

  // The pointer's picture from its reply; width 0 when there is none.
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

  // True when a connection is open, connecting once one has been dropped
  // (but not while backing off after a timeout).
  // REQUIRES: m_mutex held.
  bool Usable(X11::Clock::time_point deadline) {
    if (m_connection != nullptr && !xcb_connection_has_error(m_connection.get())) return true;
    Drop();
    if (X11::Clock::now() < m_retryAt) return false;
    return Connect(deadline);
  }

  // Drops a connection that has broken; true when it had.
  // REQUIRES: m_mutex held.
  bool DropIfBroken() {
    if (m_connection != nullptr && !xcb_connection_has_error(m_connection.get())) return false;
    Drop();
    return true;
  }

  void Drop() {
    m_plainImage.reset();
    m_segment.Release(m_connection.get());
    m_connection.reset();
  }

  // Drops a connection that ran out of time, without another word to its
  // server (which frees its side of the segment when it sees the socket
  // closed), and backs off.
  // REQUIRES: m_mutex held.
  void DropAfterTimeout() {
    m_plainImage.reset();
    m_segment.Release(nullptr);
    m_connection.reset();
    BackOff();
  }

  void BackOff() { m_retryAt = X11::Clock::now() + X11::kReconnectDelay; }

  std::mutex m_mutex;
  Connection m_connection;  // guarded by m_mutex, as is everything below
  xcb_window_t m_root = 0;
  PixelFormat m_format;         // bitsPerPixel 0: the screen's pixels cannot be described
  uint32_t m_scanlinePad = 32;  // bits each image row is padded to
  bool m_shmUsable = false;     // the extension is there and has not refused us
  bool m_xfixesUsable = false;  // XFixes is there and has taken our version
  SharedSegment m_segment;
  Reply<xcb_get_image_reply_t> m_plainImage;  // pixels of the last plain grab
  X11::Clock::time_point m_retryAt;           // no connecting before this, after a timeout
};

}  // namespace

std::unique_ptr<Screen> OpenScreen() {
  X11::SigpipeGuard guard;
  auto screen = std::make_unique<X11Screen>();
  if (!screen->Connect(X11::Clock::now() + X11::kServerTimeout)) return nullptr;
  return screen;
}

}  // namespace Vartel::Platform::Display
