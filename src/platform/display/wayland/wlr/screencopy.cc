// A cast of one output of a wlroots compositor, over the screencopy protocol
// (zwlr_screencopy_manager_v1) with shared-memory buffers.
//
// There is no thread and no stream: each grab asks the compositor for a copy
// of the whole output into the screen's own buffer and waits for it, so the
// picture is the output as it is at the grab, and a recorder that grabs at 10
// frames per second costs the compositor 10 copies a second. One Wayland
// connection serves the cast; its screens take turns on it.
//
// Every wait for the compositor is bounded by kCompositorTimeout. A copy that
// runs out of time fails its grab, and for kRetryDelay after it grabs fail at
// once, so that a compositor that has stopped answering costs one bounded wait
// per period rather than one per grab; its buffer is abandoned, since the
// compositor may still write into it. A broken connection (the compositor
// went away) ends the cast as Lost, and the removal of the output as Ended.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/display/wayland/backends.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace Vartel::Platform::Cast {
namespace {

using Clock = std::chrono::steady_clock;
using Display::ImageView;
using Display::PixelFormat;

constexpr std::chrono::milliseconds kCompositorTimeout{2000};
constexpr std::chrono::milliseconds kRetryDelay{2000};

// The pixel layouts of wl_shm formats that a PixelFormat describes (the
// format's name lists the colours from the most significant bits down, in a
// little-endian word); 0 bits for the others.
PixelFormat FormatOf(uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
      return PixelFormat{32, 0x00FF0000, 0x0000FF00, 0x000000FF};
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
      return PixelFormat{32, 0x000000FF, 0x0000FF00, 0x00FF0000};
    case WL_SHM_FORMAT_RGBA8888:
    case WL_SHM_FORMAT_RGBX8888:
      return PixelFormat{32, 0xFF000000, 0x00FF0000, 0x0000FF00};
    case WL_SHM_FORMAT_BGRA8888:
    case WL_SHM_FORMAT_BGRX8888:
      return PixelFormat{32, 0x0000FF00, 0x00FF0000, 0xFF000000};
    case WL_SHM_FORMAT_RGB888:
      return PixelFormat{24, 0xFF0000, 0x00FF00, 0x0000FF};
    case WL_SHM_FORMAT_BGR888:
      return PixelFormat{24, 0x0000FF, 0x00FF00, 0xFF0000};
    case WL_SHM_FORMAT_RGB565:
      return PixelFormat{16, 0xF800, 0x07E0, 0x001F};
    default:
      return PixelFormat{};
  }
}

// Reads and dispatches events until done() holds or deadline passes. False
// when the deadline passed or the connection broke first.
bool DispatchUntil(wl_display* display, Clock::time_point deadline, const std::function<bool()>& done) {
  const int fd = wl_display_get_fd(display);
  while (true) {
    if (wl_display_dispatch_pending(display) < 0) return false;
    if (done()) return true;
    if (wl_display_prepare_read(display) != 0) continue;  // events were queued meanwhile
    // Requests go out first; a full socket is waited on, within the deadline.
    while (wl_display_flush(display) < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (errno != EAGAIN || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        wl_display_cancel_read(display);
        return false;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready <= 0) {
      if (ready < 0 && errno == EINTR) {
        wl_display_cancel_read(display);
        continue;
      }
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0) return false;
  }
}

// Shared memory that the compositor copies an output into.
class ShmBuffer {
 public:
  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer() { Release(); }

  // A buffer of that geometry, or the current one when it has it.
  bool Reserve(wl_shm* shm, uint32_t format, int width, int height, int stride) {
    if (m_buffer != nullptr && m_data != nullptr && m_format == format && m_width == width && m_height == height &&
        m_stride == stride) {
      return true;
    }
    Release();
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
    if (size == 0 || size > (size_t{1} << 30)) return false;
    const int fd = ::memfd_create("vartel-screencopy", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return false;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
    m_buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
    wl_shm_pool_destroy(pool);
    ::close(fd);  // the pool holds its own copy
    m_data = static_cast<uint8_t*>(data);
    m_size = size;
    m_format = format;
    m_width = width;
    m_height = height;
    m_stride = stride;
    return m_buffer != nullptr;
  }

  void Release() {
    Detach();
    if (m_data != nullptr) ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
    m_width = m_height = m_stride = 0;
  }

  // Destroys the buffer's protocol object, which must go before its
  // connection, but keeps the memory: a grab's pixels may still be read.
  void Detach() {
    if (m_buffer != nullptr) wl_buffer_destroy(m_buffer);
    m_buffer = nullptr;
    m_format = 0;
  }

  wl_buffer* buffer() const { return m_buffer; }
  const uint8_t* data() const { return m_data; }

 private:
  wl_buffer* m_buffer = nullptr;
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  uint32_t m_format = 0;
  int m_width = 0, m_height = 0, m_stride = 0;
};

// What one copy of the output gave.
struct FrameInfo {
  uint32_t format = 0;
  int width = 0, height = 0, stride = 0;
  bool haveBuffer = false;  // a wl_shm buffer was offered
  bool bufferDone = false;  // every buffer type was offered (version 3), or the offer stands (older)
  bool yInvert = false;
  bool ready = false;
  bool failed = false;
};

void OnBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
              uint32_t stride) {
  auto* f = static_cast<FrameInfo*>(data);
  f->format = format;
  f->width = static_cast<int>(width);
  f->height = static_cast<int>(height);
  f->stride = static_cast<int>(stride);
  f->haveBuffer = true;
}
void OnFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  static_cast<FrameInfo*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void OnReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  static_cast<FrameInfo*>(data)->ready = true;
}
void OnFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameInfo*>(data)->failed = true; }
void OnDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void OnDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void OnBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameInfo*>(data)->bufferDone = true; }

const zwlr_screencopy_frame_v1_listener kFrameListener = {OnBuffer, OnFlags,  OnReady,     OnFailed,
                                                          OnDamage, OnDmabuf, OnBufferDone};

struct Output {
  uint32_t global = 0;  // the registry's name of the wl_output
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
};

class WlrSource;

// One display context's screen: its own buffer, its pixels valid until its
// next grab.
class WlrScreen final : public Display::Screen {
 public:
  explicit WlrScreen(std::shared_ptr<WlrSource> source) : m_source(std::move(source)) {}
  ~WlrScreen() override;
  bool Size(int* width, int* height) override;
  bool Grab(int x, int y, int width, int height, ImageView* image) override;

  ShmBuffer buffer;              // guarded by the source's lock
  std::vector<uint8_t> flipped;  // rows turned upright for a y-inverted copy

 private:
  std::shared_ptr<WlrSource> m_source;
};

class WlrSource final : public Source, public std::enable_shared_from_this<WlrSource> {
 public:
  ~WlrSource() override { Close(); }

  Result Connect(const StartOptions& options, std::string* detail) {
    m_cursor = options.cursor;
    // Where libwayland would look for the compositor's socket; without one it
    // would print a complaint into the host's standard error.
    const char* socket = std::getenv("WAYLAND_SOCKET");
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((socket == nullptr || socket[0] == '\0') && (name == nullptr || name[0] != '/') &&
        (runtime == nullptr || runtime[0] == '\0')) {
      *detail = "no Wayland session (XDG_RUNTIME_DIR is not set)";
      return Result::NoCompositor;
    }
    m_display = wl_display_connect(nullptr);
    if (m_display == nullptr) {
      *detail = "cannot connect to the Wayland compositor";
      return Result::NoCompositor;
    }
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &kRegistryListener, this);
    const Clock::time_point deadline = Clock::now() + kCompositorTimeout;
    if (!Roundtrip(deadline)) {
      *detail = "the compositor did not answer";
      return Result::NoCompositor;
    }
    if (m_manager == nullptr || m_shm == nullptr) {
      *detail = "the compositor does not offer zwlr_screencopy_manager_v1 with wl_shm";
      return Result::Unsupported;
    }
    // Output names: wl_output's own name event (version 4), else xdg-output's.
    if (m_xdgManager != nullptr) {
      for (Output& o : m_outputs) {
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(o.proxy)) < 4) {
          o.xdg = zxdg_output_manager_v1_get_xdg_output(m_xdgManager, o.proxy);
          zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
        }
      }
    }
    if (!Roundtrip(deadline)) {
      *detail = "the compositor did not answer";
      return Result::NoCompositor;
    }
    for (const Output& o : m_outputs) {
      if (options.output.empty() || o.name == options.output) {
        m_output = o.global;
        m_outputProxy = o.proxy;
        break;
      }
    }
    if (m_outputProxy == nullptr) {
      *detail = options.output.empty() ? "the compositor has no output" : "no output is named " + options.output;
      return Result::NoOutput;
    }
    return Result::Ok;
  }

  // The names of the outputs, once connected.
  std::vector<std::string> OutputNames() const {
    std::vector<std::string> names;
    for (const Output& o : m_outputs) {
      if (!o.name.empty()) names.push_back(o.name);
    }
    return names;
  }

  Result Status() override {
    PollEvents();
    return m_status.load();
  }

  bool Size(int* width, int* height) override {
    PollEvents();
    if (m_status.load() != Result::Ok) return false;
    const int w = m_width.load(), h = m_height.load();
    if (w <= 0 || h <= 0) return false;
    *width = w;
    *height = h;
    return true;
  }

  std::string RestoreToken() override { return ""; }

  std::unique_ptr<Display::Screen> OpenScreen() override {
    auto screen = std::make_unique<WlrScreen>(shared_from_this());
    Adopt(*screen);
    return screen;
  }

  // Screens register so that closing the connection releases their buffers
  // first (a buffer outliving its connection could not be destroyed).
  void Adopt(WlrScreen& screen) {
    std::lock_guard lock(m_mutex);
    m_screens.push_back(&screen);
  }

  void Stop() override {
    std::lock_guard lock(m_mutex);
    End(Result::Stopped);
    Close();
  }

  // Copies the output into screen's buffer. REQUIRES: m_mutex not held.
  bool Capture(WlrScreen& screen, ImageView* image) {
    std::lock_guard lock(m_mutex);
    if (m_status.load() != Result::Ok || m_display == nullptr) return false;
    if (Clock::now() < m_retryAt) return false;
    const Clock::time_point deadline = Clock::now() + kCompositorTimeout;
    FrameInfo info;
    zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output(m_manager, m_cursor ? 1 : 0, m_outputProxy);
    zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &info);
    const bool v3 = zwlr_screencopy_frame_v1_get_version(frame) >= 3;
    bool ok = DispatchUntil(m_display, deadline, [&] {
      return info.failed || !m_outputPresent || (info.haveBuffer && (info.bufferDone || !v3)) ||
             (v3 && info.bufferDone);
    });
    const PixelFormat format = FormatOf(info.format);
    if (ok && !info.failed && m_outputPresent && info.haveBuffer && format.bitsPerPixel != 0 &&
        info.stride >= info.width * format.bitsPerPixel / 8 &&
        screen.buffer.Reserve(m_shm, info.format, info.width, info.height, info.stride)) {
      zwlr_screencopy_frame_v1_copy(frame, screen.buffer.buffer());
      ok = DispatchUntil(m_display, deadline, [&] { return info.ready || info.failed || !m_outputPresent; });
    } else {
      ok = false;
    }
    const bool timedOut =
        !ok && !info.failed && m_outputPresent && wl_display_get_error(m_display) == 0 && Clock::now() >= deadline;
    zwlr_screencopy_frame_v1_destroy(frame);
    if (wl_display_get_error(m_display) != 0) End(Result::Lost);
    if (!m_outputPresent) End(Result::Ended);
    if (timedOut) {
      // The compositor may still copy into this buffer: it is not used again.
      screen.buffer.Release();
      wl_display_flush(m_display);
      m_retryAt = Clock::now() + kRetryDelay;
      return false;
    }
    if (!ok || !info.ready) return false;
    m_width = info.width;
    m_height = info.height;
    *image = ImageView{screen.buffer.data(), static_cast<size_t>(info.stride), info.width, info.height, format};
    if (info.yInvert) {
      const size_t row = static_cast<size_t>(info.stride);
      screen.flipped.resize(row * static_cast<size_t>(info.height));
      for (int y = 0; y < info.height; ++y) {
        std::memcpy(screen.flipped.data() + row * static_cast<size_t>(y),
                    screen.buffer.data() + row * static_cast<size_t>(info.height - 1 - y), row);
      }
      image->data = screen.flipped.data();
    }
    return true;
  }

  // Called as a screen goes: its buffer goes with the connection's lock held.
  void Forget(WlrScreen& screen) {
    std::lock_guard lock(m_mutex);
    std::erase(m_screens, &screen);
    screen.buffer.Release();
    if (m_display != nullptr) wl_display_flush(m_display);
  }

  // Learns the first picture's size. REQUIRES: Connect succeeded.
  Result FirstCapture(std::string* detail) {
    WlrScreen probe(shared_from_this());
    Adopt(probe);
    ImageView image;
    if (Capture(probe, &image)) return Result::Ok;
    if (m_status.load() != Result::Ok) {
      *detail = "the compositor went away";
      return m_status.load() == Result::Lost ? Result::NoCompositor : Result::NoOutput;
    }
    *detail = "the compositor did not copy the output";
    return Result::Failed;
  }

 private:
  void End(Result why) {
    Result expected = Result::Ok;
    m_status.compare_exchange_strong(expected, why);
  }

  // Dispatches what the compositor has sent, without waiting, when no grab is
  // under way: a removed output or a broken connection shows at once.
  void PollEvents() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || m_display == nullptr || m_status.load() != Result::Ok) return;
    DispatchUntil(m_display, Clock::now(), [] { return true; });
    if (wl_display_prepare_read(m_display) == 0) {
      pollfd p{wl_display_get_fd(m_display), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        wl_display_read_events(m_display);
      } else {
        wl_display_cancel_read(m_display);
      }
    }
    wl_display_dispatch_pending(m_display);
    if (wl_display_get_error(m_display) != 0) End(Result::Lost);
    if (!m_outputPresent) End(Result::Ended);
  }

  bool Roundtrip(Clock::time_point deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(m_display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    const bool ok = DispatchUntil(m_display, deadline, [&] { return done; });
    wl_callback_destroy(callback);
    return ok;
  }

  // REQUIRES: m_mutex held, or the source not yet shared.
  void Close() {
    // The screens' last pixels stay readable (a copy may be converting them
    // on another thread); only their buffers' protocol objects go.
    for (WlrScreen* screen : m_screens) screen->buffer.Detach();
    for (Output& o : m_outputs) {
      if (o.xdg != nullptr) zxdg_output_v1_destroy(o.xdg);
      if (o.proxy != nullptr) wl_output_destroy(o.proxy);
    }
    m_outputs.clear();
    m_outputProxy = nullptr;
    if (m_xdgManager != nullptr) zxdg_output_manager_v1_destroy(m_xdgManager);
    if (m_manager != nullptr) zwlr_screencopy_manager_v1_destroy(m_manager);
    if (m_shm != nullptr) wl_shm_destroy(m_shm);
    if (m_registry != nullptr) wl_registry_destroy(m_registry);
    m_xdgManager = nullptr;
    m_manager = nullptr;
    m_shm = nullptr;
    m_registry = nullptr;
    if (m_display != nullptr) wl_display_disconnect(m_display);
    m_display = nullptr;
  }

  static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* self = static_cast<WlrSource*>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0 && self->m_shm == nullptr) {
      self->m_shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 && self->m_manager == nullptr) {
      self->m_manager = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && self->m_xdgManager == nullptr) {
      self->m_xdgManager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
      Output o;
      o.global = name;
      o.proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
      self->m_outputs.push_back(o);
      // The listener's data is the proxy's entry, found again by the proxy
      // itself since the list may still grow.
      wl_output_add_listener(o.proxy, &kOutputListener, self);
    }
  }

  static void OnGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* self = static_cast<WlrSource*>(data);
    if (name == self->m_output && self->m_outputProxy != nullptr) self->m_outputPresent = false;
  }

  static void OnOutputName(void* data, wl_output* proxy, const char* name) {
    auto* self = static_cast<WlrSource*>(data);
    for (Output& o : self->m_outputs) {
      if (o.proxy == proxy) o.name = name;
    }
  }

  static constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};
  static constexpr wl_output_listener kOutputListener = {
      [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {},
      [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {},
      [](void*, wl_output*) {},
      [](void*, wl_output*, int32_t) {},
      OnOutputName,
      [](void*, wl_output*, const char*) {},
  };
  static constexpr zxdg_output_v1_listener kXdgOutputListener = {
      [](void*, zxdg_output_v1*, int32_t, int32_t) {},
      [](void*, zxdg_output_v1*, int32_t, int32_t) {},
      [](void*, zxdg_output_v1*) {},
      [](void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->name = name; },
      [](void*, zxdg_output_v1*, const char*) {},
  };

  std::mutex m_mutex;  // one exchange with the compositor at a time; guards what follows
  wl_display* m_display = nullptr;
  wl_registry* m_registry = nullptr;
  wl_shm* m_shm = nullptr;
  zwlr_screencopy_manager_v1* m_manager = nullptr;
  zxdg_output_manager_v1* m_xdgManager = nullptr;
  std::deque<Output> m_outputs;  // a deque: xdg-output listeners hold pointers to entries
  uint32_t m_output = 0;         // the registry name of the output cast
  wl_output* m_outputProxy = nullptr;
  bool m_outputPresent = true;
  bool m_cursor = false;
  Clock::time_point m_retryAt;  // no copy is asked for before this, after one ran out of time

  std::vector<WlrScreen*> m_screens;  // the screens alive, whose buffers belong to this connection

  std::atomic<Result> m_status{Result::Ok};
  std::atomic<int> m_width{0}, m_height{0};  // of the newest copy
};

WlrScreen::~WlrScreen() { m_source->Forget(*this); }

bool WlrScreen::Size(int* width, int* height) { return m_source->Size(width, height); }

bool WlrScreen::Grab(int x, int y, int width, int height, ImageView* image) {
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return false;
  ImageView whole;
  if (!m_source->Capture(*this, &whole)) return false;
  // The output may have changed its size since the caller asked: then the
  // grab fails and the caller plans again with the new size.
  if (static_cast<int64_t>(x) + width > whole.width || static_cast<int64_t>(y) + height > whole.height) return false;
  const size_t bpp = static_cast<size_t>(whole.format.bitsPerPixel / 8);
  *image = ImageView{whole.data + static_cast<size_t>(y) * whole.stride + static_cast<size_t>(x) * bpp, whole.stride,
                     width, height, whole.format};
  return true;
}

}  // namespace

Result StartWlr(const StartOptions& options, std::shared_ptr<Source>* source, std::string* detail) {
  auto wlr = std::make_shared<WlrSource>();
  Result result = wlr->Connect(options, detail);
  if (result == Result::Ok) result = wlr->FirstCapture(detail);
  if (result != Result::Ok) return result;
  *source = std::move(wlr);
  return Result::Ok;
}

Result ListWlrOutputs(std::vector<std::string>* names) {
  WlrSource source;
  std::string detail;
  const Result result = source.Connect(StartOptions{}, &detail);
  if (result != Result::Ok) return result;
  *names = source.OutputNames();
  return Result::Ok;
}

Result ProbeWlr() {
  WlrSource probe;
  std::string detail;
  return probe.Connect(StartOptions{}, &detail);
}

}  // namespace Vartel::Platform::Cast
