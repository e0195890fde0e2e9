// A Wayland client for the tests: one xdg-shell window (app id "vartel-test",
// which the suites' sway configuration makes fullscreen) filled with the
// colours of kPalette, the k-th during the k-th period since it started.
//
//   wl_colour_client [--period MS]
//
// It draws into wl_shm buffers of its own, waits for the compositor to
// release one before drawing into it again, and prints "shown" once its first
// picture is on the screen (the first frame callback).
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wayland/Palette.h"
#include "xdg-shell-client-protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// One shared-memory picture. busy is true from the commit that hands it to the compositor until
// its release event; the pixels must not be written in between.
struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  size_t size = 0;
  bool busy = false;
  int width = 0, height = 0;
};

// All the state the listeners and the drawing loop share. Its address is given to libwayland as
// listener data, and so are those of its buffers, so it must stay in place while events can
// arrive.
struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0, height = 0;  // as the compositor configured the window
  bool configured = false;
  bool shown = false;
  Buffer buffers[2];
  Clock::time_point start = Clock::now();
  int periodMs = 500;
  // Starts at -1 so that period 0 counts as not yet drawn.
  long drawnPeriod = -1;
  bool redraw = true;
};

void OnRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {OnRelease};

// Replaces the buffer with one of the window's current size. The caller passes a buffer that is
// not busy, since the old mapping is unmapped here. A false return leaves the buffer unusable, and
// Draw ends the program.
bool MakeBuffer(Client& c, Buffer& b) {
  if (b.buffer != nullptr) {
    wl_buffer_destroy(b.buffer);
    munmap(b.pixels, b.size);
  }
  b = Buffer{};
  b.width = c.width;
  b.height = c.height;
  // Four bytes a pixel with no padding between rows: 320 x 240 gives 307200 bytes.
  b.size = static_cast<size_t>(c.width) * 4 * static_cast<size_t>(c.height);
  const int fd = memfd_create("wl_colour_client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(b.size)) != 0) return false;
  void* p = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  b.pixels = static_cast<uint32_t*>(p);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(b.size));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, c.width, c.height, c.width * 4, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive on the compositor's side, and the mapping outlives
  // the descriptor, so both can be let go here.
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
  return true;
}

// A frame callback fires once, so it is destroyed here and Draw asks for a new one with each
// picture.
void OnFrameDone(void* data, wl_callback* callback, uint32_t) {
  auto* c = static_cast<Client*>(data);
  wl_callback_destroy(callback);
  if (!c->shown) {
    c->shown = true;
    std::printf("shown\n");
    // Output to a pipe or file is buffered, so without the flush a waiting test would not see the
    // word.
    std::fflush(stdout);
  }
}
const wl_callback_listener kFrameListener = {OnFrameDone};

// Draws at most one picture per call, when the period has moved on or a configure asked for a
// redraw. With 500 ms periods, 1230 ms after the start gives period 2, the third colour. Periods
// missed in between are skipped, not caught up.
void Draw(Client& c) {
  const long period =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.start).count() / c.periodMs;
  if (!c.configured || (period == c.drawnPeriod && !c.redraw)) return;
  // drawnPeriod and redraw stay untouched when no buffer is free, so the next pass of the main
  // loop tries again.
  Buffer* b = !c.buffers[0].busy ? &c.buffers[0] : !c.buffers[1].busy ? &c.buffers[1] : nullptr;
  if (b == nullptr) return;  // both with the compositor: drawn when one comes back
  if (b->width != c.width || b->height != c.height || b->buffer == nullptr) {
    if (!MakeBuffer(c, *b)) std::exit(3);
  }
  const uint32_t colour = Vartel::Testing::kPalette[period % Vartel::Testing::kPaletteSize];
  for (size_t i = 0, n = static_cast<size_t>(c.width) * c.height; i < n; ++i) b->pixels[i] = colour;
  wl_surface_attach(c.surface, b->buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, c.width, c.height);
  // The frame request belongs to the surface's pending state, so it has to come before the commit
  // to be tied to this picture.
  wl_callback_add_listener(wl_surface_frame(c.surface), &kFrameListener, &c);
  wl_surface_commit(c.surface);
  b->busy = true;
  c.drawnPeriod = period;
  c.redraw = false;
}

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    // Version 4 is the first with wl_surface_damage_buffer, which Draw uses.
    c->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// A compositor may treat a window that leaves pings unanswered as hung.
void OnPing(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWmListener = {OnPing};

// Ends a configure sequence, after the toplevel's event has delivered the size. The
// acknowledgement must precede the commit that answers it, which is the next one Draw makes.
void OnSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(surface, serial);
  // Reached with no size when the compositor leaves the choice to the client.
  if (c->width <= 0 || c->height <= 0) c->width = 320, c->height = 240;
  c->configured = true;
  c->redraw = true;
}
const xdg_surface_listener kSurfaceListener = {OnSurfaceConfigure};

void OnToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto* c = static_cast<Client*>(data);
  // Zero means the client may choose, so the last known size is kept.
  if (width > 0 && height > 0) c->width = width, c->height = height;
}
void OnToplevelClose(void*, xdg_toplevel*) { std::exit(0); }
// This event and the next belong to later protocol versions than the version 1 bound above; the
// handlers fill the listener's slots.
void OnBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void OnCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {OnToplevelConfigure, OnToplevelClose, OnBounds, OnCapabilities};

}  // namespace

int main(int argc, char** argv) {
  Client c;
  for (int i = 1; i + 1 < argc; ++i) {
    // The value must follow as a separate argument. Text that is no number becomes 0 and is raised
    // to 1, which keeps the divisions by periodMs valid.
    if (std::string(argv[i]) == "--period") c.periodMs = std::max(1, std::atoi(argv[++i]));
  }
  c.display = wl_display_connect(nullptr);
  if (c.display == nullptr) {
    std::fprintf(stderr, "wl_colour_client: no compositor\n");
    return 1;
  }
  wl_registry_add_listener(wl_display_get_registry(c.display), &kRegistryListener, &c);
  // The registry announces its globals before the roundtrip's reply, so a pointer still null
  // afterwards means the compositor does not offer that interface.
  wl_display_roundtrip(c.display);
  if (c.compositor == nullptr || c.shm == nullptr || c.wm == nullptr) {
    std::fprintf(stderr, "wl_colour_client: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(c.wm, &kWmListener, &c);
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm, c.surface);
  xdg_surface_add_listener(c.xsurface, &kSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_app_id(c.toplevel, "vartel-test");
  // This commit carries no buffer: xdg-shell requires it to get the first configure, and attaching
  // a picture before that is a protocol error.
  wl_surface_commit(c.surface);
  while (true) {
    Draw(c);
    wl_display_flush(c.display);
    const long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.start).count();
    // Time left to the next change of colour: 1230 ms in, with 500 ms periods, it is 270. The
    // result lies between 1 and periodMs, so poll neither spins nor waits for ever.
    const int wait = static_cast<int>(c.periodMs - elapsed % c.periodMs);
    // A non-zero result means events are already queued; they must be dispatched before a read can
    // be prepared, and the loop then starts over to draw.
    if (wl_display_prepare_read(c.display) != 0) {
      if (wl_display_dispatch_pending(c.display) < 0) return 1;
      continue;
    }
    pollfd p{wl_display_get_fd(c.display), POLLIN, 0};
    if (poll(&p, 1, wait) > 0) {
      if (wl_display_read_events(c.display) < 0) return 1;
    } else {
      // A prepared read must be either carried out or cancelled, so a timeout has to give it up
      // before the next pass prepares another.
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) return 1;
  }
}
