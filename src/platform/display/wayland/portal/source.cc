// A cast through the screen-cast portal: the portal's session (session.h) and
// a PipeWire stream on the node it hands out, over the restricted PipeWire
// connection that OpenPipeWireRemote gives.
//
// The stream runs on a PipeWire thread loop of its own, the cast's one
// thread, which also watches the portal's bus connection. It takes buffers in
// shared memory (MemFd or MemPtr) in any of the 32-bit RGB layouts and keeps
// the newest picture: the buffer stays dequeued (the producer does not write
// into it) until a newer one arrives, and is then given back.
//
// A grab copies nothing: the screen's pixels are the buffer itself, read
// through a mapping of the buffer's memfd of the cast's own (so that they stay
// readable even if PipeWire removes the buffer meanwhile, when the stream's
// format changes or the stream ends). The buffer is given back to the
// producer only once no screen's last grab reads it: the screen lets go at
// its next grab, and the loop is woken to give it back at once. Memory
// without a descriptor (MemPtr) is copied out under the frame lock instead.
// The conversion into the bitmap's format happens after, in the drawing code,
// as for the X screen.
//
// The cast ends (grabs fail from then on) when the portal closes the session,
// the portal leaves the bus, the node goes away (the window was closed, the
// producer stopped) or the stream fails (Ended), or when the connection to
// PipeWire breaks (Lost).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/display/wayland/backends.h"
#include "platform/display/wayland/portal/session.h"
#include "platform/pipewire/connection.h"

namespace Vartel::Platform::Cast {
namespace {

using Display::ImageView;
using Display::PixelFormat;

constexpr std::chrono::milliseconds kFirstPictureTimeout{5000};

// The 32-bit layouts taken, and their colour masks in a little-endian word:
// PipeWire names the bytes in memory order.
PixelFormat FormatOf(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelFormat{32, 0x00FF0000, 0x0000FF00, 0x000000FF};
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelFormat{32, 0x000000FF, 0x0000FF00, 0x00FF0000};
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      return PixelFormat{32, 0x0000FF00, 0x00FF0000, 0xFF000000};
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      return PixelFormat{32, 0xFF000000, 0x00FF0000, 0x0000FF00};
    default:
      return PixelFormat{};
  }
}

// A read-only mapping of a buffer's memfd of the cast's own: its pages stay
// readable while it is held, whatever PipeWire does with its own mapping.
struct Mapping {
  Mapping(void* b, size_t l) : base(static_cast<const uint8_t*>(b)), length(l) {}
  ~Mapping() { ::munmap(const_cast<uint8_t*>(base), length); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const uint8_t* base;
  size_t length;
};

// One of the stream's buffers, as the cast holds it. Guarded by the frame lock.
struct Held {
  pw_buffer* buffer = nullptr;       // null once PipeWire has removed it
  std::shared_ptr<Mapping> mapping;  // null for memory without a descriptor, which is copied
  size_t mapOffset = 0;              // where the buffer's data begins in the mapping
  int readers = 0;                   // screens whose last grab reads this buffer
  bool latest = false;               // it holds the newest picture
};

// The newest picture: a dequeued buffer and where its pixels lie.
struct Frame {
  std::shared_ptr<Held> held;
  const uint8_t* pixels = nullptr;  // the top left pixel (its crop applied), in PipeWire's mapping
  size_t offset = 0;                // the same pixel's offset from the buffer's data
  size_t stride = 0;
  int width = 0;
  int height = 0;
  PixelFormat format;
};

class PortalSource;

class PortalScreen final : public Display::Screen {
 public:
  explicit PortalScreen(std::shared_ptr<PortalSource> source) : m_source(std::move(source)) {}
  ~PortalScreen() override;
  bool Size(int* width, int* height) override;
  bool Grab(int x, int y, int width, int height, ImageView* image) override;

  // What the last grab reads; guarded by the source's frame lock.
  std::shared_ptr<Held> held;
  std::shared_ptr<Mapping> mapping;
  std::vector<uint8_t> pixels;  // the last grab's copy, for memory without a descriptor

 private:
  std::shared_ptr<PortalSource> m_source;
};

class PortalSource final : public Source, public std::enable_shared_from_this<PortalSource> {
 public:
  ~PortalSource() override { Teardown(); }

  Result Start(const StartOptions& options, std::string* detail) {
    Result r = m_session.Open(options, detail);
    if (r != Result::Ok) return r;
    m_restoreToken = m_session.restoreToken();
    const int fd = m_session.TakePipeWireFd();
    if (m_pw.Start("vartel-cast") != nullptr) {
      ::close(fd);
      return Result::Failed;
    }
    pw_thread_loop_lock(m_pw.loop);
    r = Connect(fd, detail);
    if (r == Result::Ok) r = WaitForFirstPicture(detail);
    pw_thread_loop_unlock(m_pw.loop);
    return r;
  }

  Result Status() override { return m_status.load(); }

  bool Size(int* width, int* height) override {
    if (m_status.load() != Result::Ok) return false;
    std::lock_guard lock(m_frameMutex);
    if (m_frame.held == nullptr) return false;
    *width = m_frame.width;
    *height = m_frame.height;
    return true;
  }

  std::string RestoreToken() override { return m_restoreToken; }

  std::unique_ptr<Display::Screen> OpenScreen() override { return std::make_unique<PortalScreen>(shared_from_this()); }

  void Stop() override {
    End(Result::Stopped);
    Teardown();
  }

  // Gives the screen the rectangle of the newest picture, letting go of what
  // its last grab read.
  bool Read(PortalScreen& screen, int x, int y, int width, int height, ImageView* image) {
    bool ok = false, wake = false;
    {
      std::lock_guard lock(m_frameMutex);
      wake = LetGo(screen);
      const Frame& f = m_frame;
      if (m_status.load() == Result::Ok && f.held != nullptr && x >= 0 && y >= 0 && width > 0 && height > 0 &&
          static_cast<int64_t>(x) + width <= f.width && static_cast<int64_t>(y) + height <= f.height) {
        const size_t at = static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
        if (f.held->mapping != nullptr) {
          screen.held = f.held;
          screen.mapping = f.held->mapping;
          ++f.held->readers;
          *image =
              ImageView{f.held->mapping->base + f.held->mapOffset + f.offset + at, f.stride, width, height, f.format};
        } else {
          const size_t row = static_cast<size_t>(width) * 4;
          screen.pixels.resize(row * static_cast<size_t>(height));
          for (int j = 0; j < height; ++j) {
            std::memcpy(screen.pixels.data() + row * static_cast<size_t>(j),
                        f.pixels + at + f.stride * static_cast<size_t>(j), row);
          }
          *image = ImageView{screen.pixels.data(), row, width, height, f.format};
        }
        ok = true;
      }
    }
    if (wake) WakeToReturn();
    return ok;
  }

  // The screen reads nothing any more (it is going away).
  void Forget(PortalScreen& screen) {
    bool wake;
    {
      std::lock_guard lock(m_frameMutex);
      wake = LetGo(screen);
    }
    if (wake) WakeToReturn();
  }

 private:
  // Lets go of the buffer the screen's last grab read; true when it is now
  // to be given back to the producer.
  // REQUIRES: m_frameMutex held.
  bool LetGo(PortalScreen& screen) {
    bool give = false;
    if (screen.held != nullptr) {
      Held& h = *screen.held;
      if (--h.readers == 0 && !h.latest && h.buffer != nullptr) {
        m_returns.push_back(h.buffer);
        give = true;
      }
    }
    screen.held.reset();
    screen.mapping.reset();
    return give;
  }

  // Has the loop give back the buffers no screen reads any more, at once
  // rather than at the next picture (a desktop that sends pictures only when
  // something changes might otherwise run out of buffers).
  void WakeToReturn() {
    std::unique_lock stopping(m_stopMutex, std::try_to_lock);
    if (!stopping.owns_lock() || m_pw.loop == nullptr) return;  // being torn down: nothing to give back
    pw_loop_invoke(
        pw_thread_loop_get_loop(m_pw.loop),
        [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
          static_cast<PortalSource*>(data)->ReturnBuffers();
          return 0;
        },
        0, nullptr, 0, false, this);
  }

  // On the loop's thread.
  void ReturnBuffers() {
    std::vector<pw_buffer*> give;
    {
      std::lock_guard lock(m_frameMutex);
      give.swap(m_returns);
    }
    if (m_stream == nullptr) return;
    for (pw_buffer* b : give) pw_stream_queue_buffer(m_stream, b);
  }

  void End(Result why) {
    Result expected = Result::Ok;
    if (m_status.compare_exchange_strong(expected, why) && m_pw.loop != nullptr)
      pw_thread_loop_signal(m_pw.loop, false);
  }

  // REQUIRES: the loop's lock held.
  Result Connect(int fd, std::string* detail) {
    m_pw.core = pw_context_connect_fd(m_pw.context, fd, nullptr, 0);  // takes the descriptor
    if (m_pw.core == nullptr) {
      *detail = "PipeWire refused the portal's connection";
      return Result::NoPipeWire;
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      // The connection itself failed: PipeWire went away, or refused us.
      e.error = [](void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<PortalSource*>(data);
        if (id == PW_ID_CORE) self->End(res == -EPIPE ? Result::Lost : Result::Ended);
      };
      return e;
    }();

    // The connection sees only the session's nodes: the cast's node leaving
    // the registry is the source's end.
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = [](void* data, uint32_t id) {
        auto* self = static_cast<PortalSource*>(data);
        if (id == self->m_session.node()) self->End(Result::Ended);
      };
      return e;
    }();
    m_pw.Listen(&coreEvents, &registryEvents, this);

    // The portal's session is watched on the same loop.
    m_busSource = pw_loop_add_io(
        pw_thread_loop_get_loop(m_pw.loop), m_session.Fd(), SPA_IO_IN | SPA_IO_ERR | SPA_IO_HUP, false,
        [](void* data, int, uint32_t) {
          auto* self = static_cast<PortalSource*>(data);
          if (!self->m_session.Process()) {
            self->End(Result::Ended);
            // A closed connection stays readable: no more watching it.
            pw_loop_update_io(pw_thread_loop_get_loop(self->m_pw.loop), self->m_busSource, 0);
          }
        },
        this);

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    m_stream = pw_stream_new(m_pw.core, "vartel-cast", props);
    if (m_stream == nullptr) return Result::Failed;
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PortalSource*>(data);
        if (state == PW_STREAM_STATE_ERROR) self->End(Result::Ended);
        if (state == PW_STREAM_STATE_UNCONNECTED && self->m_streaming) self->End(Result::Ended);
        if (state == PW_STREAM_STATE_STREAMING) self->m_streaming = true;
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<PortalSource*>(data)->OnParamChanged(id, param);
      };
      e.add_buffer = [](void* data, pw_buffer* buffer) { static_cast<PortalSource*>(data)->OnAddBuffer(buffer); };
      e.remove_buffer = [](void* data, pw_buffer* buffer) {
        // PipeWire frees the buffer after this: screens that read it keep
        // their own mapping of it.
        auto* self = static_cast<PortalSource*>(data);
        std::lock_guard lock(self->m_frameMutex);
        auto it = self->m_held.find(buffer);
        if (it == self->m_held.end()) return;
        it->second->buffer = nullptr;
        if (self->m_frame.held == it->second) self->m_frame = Frame{};
        std::erase(self->m_returns, buffer);
        self->m_held.erase(it);
      };
      e.process = [](void* data) { static_cast<PortalSource*>(data)->OnProcess(); };
      return e;
    }();
    pw_stream_add_listener(m_stream, &m_streamListener, &streamEvents, this);

    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction rate{25, 1}, minRate{0, 1}, maxRate{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                               SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(m_stream, PW_DIRECTION_INPUT, m_session.node(), flags, params, 1) < 0) {
      *detail = "the stream could not be connected";
      return Result::NoStream;
    }
    return Result::Ok;
  }

  // REQUIRES: the loop's lock held.
  Result WaitForFirstPicture(std::string* detail) {
    timespec until{};
    pw_thread_loop_get_time(m_pw.loop, &until, static_cast<int64_t>(kFirstPictureTimeout.count()) * SPA_NSEC_PER_MSEC);
    while (true) {
      {
        std::lock_guard lock(m_frameMutex);
        if (m_frame.held != nullptr) return Result::Ok;
      }
      const Result status = m_status.load();
      if (status != Result::Ok) {
        *detail = "the stream ended before its first picture";
        return status == Result::Lost ? Result::NoPipeWire : Result::NoStream;
      }
      if (pw_thread_loop_timed_wait_full(m_pw.loop, &until) == -ETIMEDOUT) {
        *detail = "the stream gave no picture in time";
        return Result::NoStream;
      }
    }
  }

  // The stream's format is set: ask for buffers of it in shared memory, with
  // the crop region that window casts carry.
  void OnParamChanged(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard lock(m_frameMutex);
      m_format = FormatOf(info.format);
      m_width = static_cast<int>(info.size.width);
      m_height = static_cast<int>(info.size.height);
    }
    if (m_format.bitsPerPixel == 0) {
      pw_stream_set_error(m_stream, -EINVAL, "unsupported video format");
      return;
    }
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(m_stream, params, 3);
  }

  // Maps a new buffer's memfd for the screens to read.
  void OnAddBuffer(pw_buffer* buffer) {
    auto held = std::make_shared<Held>();
    held->buffer = buffer;
    spa_buffer* sb = buffer->buffer;
    if (sb != nullptr && sb->n_datas >= 1) {
      const spa_data& d = sb->datas[0];
      if (d.type == SPA_DATA_MemFd && d.fd >= 0 && d.maxsize > 0) {
        const size_t length = static_cast<size_t>(d.mapoffset) + d.maxsize;
        void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
        if (base != MAP_FAILED) {
          held->mapping = std::make_shared<Mapping>(base, length);
          held->mapOffset = d.mapoffset;
        }
      }
    }
    std::lock_guard lock(m_frameMutex);
    m_held[buffer] = std::move(held);
  }

  // Keeps the newest whole picture and gives every other buffer back that no
  // screen reads.
  void OnProcess() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(m_stream)) {
      if (newest != nullptr) pw_stream_queue_buffer(m_stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    std::vector<pw_buffer*> give;
    bool first = false;
    {
      std::lock_guard lock(m_frameMutex);
      Frame f;
      auto it = m_held.find(newest);
      if (it == m_held.end() || !Describe(newest, &f)) {
        give.push_back(newest);  // no picture in it (a pointer-only update, a damaged buffer)
      } else {
        f.held = it->second;
        std::shared_ptr<Held> previous = std::move(m_frame.held);
        first = previous == nullptr;
        m_frame = f;
        f.held->latest = true;
        if (previous != nullptr && previous != f.held) {
          previous->latest = false;
          if (previous->readers == 0 && previous->buffer != nullptr) give.push_back(previous->buffer);
        }
      }
      give.insert(give.end(), m_returns.begin(), m_returns.end());
      m_returns.clear();
    }
    for (pw_buffer* b : give) pw_stream_queue_buffer(m_stream, b);
    if (first) pw_thread_loop_signal(m_pw.loop, false);
  }

  // Where the buffer's picture lies; false when it holds none that can be read.
  // REQUIRES: m_frameMutex held.
  bool Describe(pw_buffer* b, Frame* f) {
    spa_buffer* sb = b->buffer;
    if (sb == nullptr || sb->n_datas < 1) return false;
    const spa_data& d = sb->datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return false;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
    if (auto* h =
            static_cast<spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
        h != nullptr && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
      return false;
    }
    const PixelFormat format = m_format;
    int width = m_width, height = m_height;
    if (format.bitsPerPixel == 0 || width <= 0 || height <= 0) return false;
    const size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : static_cast<size_t>(width) * 4;
    if (stride < static_cast<size_t>(width) * 4) return false;
    const size_t offset = d.chunk->offset % (d.maxsize > 0 ? d.maxsize : 1);
    int x = 0, y = 0;
    if (auto* crop =
            static_cast<spa_meta_region*>(spa_buffer_find_meta_data(sb, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop != nullptr && crop->region.size.width > 0 && crop->region.size.height > 0) {
      const int64_t cx = crop->region.position.x, cy = crop->region.position.y;
      const int64_t cw = crop->region.size.width, ch = crop->region.size.height;
      if (cx >= 0 && cy >= 0 && cx + cw <= width && cy + ch <= height) {
        x = static_cast<int>(cx), y = static_cast<int>(cy);
        width = static_cast<int>(cw), height = static_cast<int>(ch);
      }
    }
    // The whole picture must lie inside the buffer.
    const size_t first = offset + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    const size_t end = first + static_cast<size_t>(height - 1) * stride + static_cast<size_t>(width) * 4;
    if (end > d.maxsize) return false;
    f->pixels = static_cast<const uint8_t*>(d.data) + first;
    f->offset = first;
    f->stride = stride;
    f->width = width;
    f->height = height;
    f->format = format;
    return true;
  }

  void Teardown() {
    std::lock_guard stopping(m_stopMutex);
    if (m_pw.loop != nullptr) {
      pw_thread_loop_lock(m_pw.loop);
      if (m_busSource != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(m_pw.loop), m_busSource);
      m_busSource = nullptr;
      {
        // The buffers go with the stream; screens keep their own mappings.
        std::lock_guard lock(m_frameMutex);
        m_frame = Frame{};
        for (auto& [buffer, held] : m_held) held->buffer = nullptr;
        m_held.clear();
        m_returns.clear();
      }
      if (m_stream != nullptr) {
        spa_hook_remove(&m_streamListener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
      }
      m_pw.End();
    }
    m_session.Close();
  }

  PortalSession m_session;  // used on the loop's thread once the loop runs (under its lock otherwise)
  std::string m_restoreToken;
  PipeWire::Connection m_pw;
  pw_stream* m_stream = nullptr;
  spa_source* m_busSource = nullptr;
  spa_hook m_streamListener{};
  bool m_streaming = false;  // on the loop's thread
  std::mutex m_stopMutex;    // one teardown at a time

  std::mutex m_frameMutex;                                       // guards what follows
  Frame m_frame;                                                 // the newest picture; no buffer before the first
  std::unordered_map<pw_buffer*, std::shared_ptr<Held>> m_held;  // the stream's buffers
  std::vector<pw_buffer*> m_returns;  // dequeued buffers no screen reads any more, to give back
  PixelFormat m_format;               // of the stream's negotiated format
  int m_width = 0, m_height = 0;

  std::atomic<Result> m_status{Result::Ok};
};

PortalScreen::~PortalScreen() { m_source->Forget(*this); }

bool PortalScreen::Size(int* width, int* height) { return m_source->Size(width, height); }

bool PortalScreen::Grab(int x, int y, int width, int height, ImageView* image) {
  return m_source->Read(*this, x, y, width, height, image);
}

}  // namespace

Result StartPortal(const StartOptions& options, std::shared_ptr<Source>* source, std::string* detail) {
  auto portal = std::make_shared<PortalSource>();
  const Result r = portal->Start(options, detail);
  if (r != Result::Ok) {
    portal->Stop();
    return r;
  }
  *source = std::move(portal);
  return Result::Ok;
}

Result ProbePortal(Kind kind) { return PortalSession::Probe(kind); }

}  // namespace Vartel::Platform::Cast
