// The clapper: a window that flashes and a PipeWire stream that clicks at the
// same instants, to measure how far a recording's sound lies from its
// pictures.
//
//   clapper SINK [PERIOD_MS] [FLASHES]
//
// The window (320 x 80 at the screen's top left corner, on DISPLAY) is black
// between flashes. A flash lasts 120 ms: the left half turns white, and the
// right half shows, in eight bars of 20 pixels (white for 1, most significant
// first), how many milliseconds have passed since the flash began, redrawn
// every millisecond, so that a picture grabbed at any instant of the flash
// tells when the flash began. The click is 10 ms of a 2 kHz tone at half of
// full scale, placed in the stream so that PipeWire plays its first sample at
// the instant the flash begins: a playback stream's buffer goes out in the
// cycle after the one it was filled in, after the delay PipeWire reports to
// the device. Flashes come every PERIOD_MS (1013 ms by
// default, which is no multiple of a frame interval) from 1.5 s after the
// stream runs, FLASHES times (0, the default, for until killed).
//
// Prints "window 0xID" once the window is shown, and "flash N" as each flash
// begins.
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pipewire/headers.h"

namespace {

constexpr int kWidth = 320, kHeight = 80;
constexpr int64_t kFlashNs = 120'000'000;
constexpr int64_t kClickNs = 10'000'000;
constexpr uint32_t kRate = 48000;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// The flashes' schedule, shared with PipeWire's data thread.
std::atomic<int64_t> g_firstNs{0};  // 0 until the schedule is set
int64_t g_periodNs = 1'013'000'000;
int64_t g_flashes = 0;

struct Player {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::atomic<bool> streaming{false};
};

// The click's sample at time t (ns on CLOCK_MONOTONIC), 0 between clicks.
int16_t ClickAt(int64_t t) {
  const int64_t first = g_firstNs.load();
  if (first == 0 || t < first) return 0;
  const int64_t k = (t - first) / g_periodNs;
  if (g_flashes > 0 && k >= g_flashes) return 0;
  const int64_t into = t - first - k * g_periodNs;
  if (into >= kClickNs) return 0;
  return static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 2000 * static_cast<double>(into) / 1e9)));
}

void OnProcess(void* data) {
  auto* p = static_cast<Player*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data == nullptr) {
    pw_stream_queue_buffer(p->stream, b);
    return;
  }
  uint32_t frames = d.maxsize / sizeof(int16_t);
  if (b->requested != 0) frames = std::min<uint32_t>(frames, static_cast<uint32_t>(b->requested));
  pw_time t{};
  pw_stream_get_time_n(p->stream, &t, sizeof t);
  // A playback stream fills its buffer one cycle ahead: what is written now
  // goes out in the next cycle, one buffer's length after this one began,
  // after the delay PipeWire reports and whatever is queued already.
  int64_t playNs = (t.now != 0 ? t.now : NowNs()) + static_cast<int64_t>(frames) * 1'000'000'000 / kRate;
  if (t.rate.denom != 0) {
    const int64_t ahead = t.delay + static_cast<int64_t>(t.queued / sizeof(int16_t)) + static_cast<int64_t>(t.buffered);
    playNs += ahead * 1'000'000'000 * t.rate.num / t.rate.denom;
  }
  auto* samples = static_cast<int16_t*>(d.data);
  for (uint32_t i = 0; i < frames; ++i) samples[i] = ClickAt(playNs + static_cast<int64_t>(i) * 1'000'000'000 / kRate);
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(int16_t);
  d.chunk->size = frames * sizeof(int16_t);
  pw_stream_queue_buffer(p->stream, b);
}

bool StartPlayer(Player* p, const char* sink) {
  pw_init(nullptr, nullptr);
  p->loop = pw_thread_loop_new("clapper", nullptr);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = OnProcess;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
      if (state == PW_STREAM_STATE_STREAMING) static_cast<Player*>(data)->streaming = true;
    };
    return e;
  }();
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                           PW_KEY_MEDIA_ROLE, "Music", PW_KEY_TARGET_OBJECT, sink, nullptr);
  p->stream = pw_stream_new_simple(pw_thread_loop_get_loop(p->loop), "clapper", props, &events, p);
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = kRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) return false;
  return pw_thread_loop_start(p->loop) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: clapper SINK [PERIOD_MS] [FLASHES]\n");
    return 2;
  }
  if (argc > 2) g_periodNs = std::atoll(argv[2]) * 1'000'000;
  if (argc > 3) g_flashes = std::atoll(argv[3]);
  if (g_periodNs < 2 * kFlashNs) {
    std::fprintf(stderr, "clapper: the period is too short\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "clapper: cannot reach the X server\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, window);
  const xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
  xcb_create_gc(c, white, window, XCB_GC_FOREGROUND, &screen->white_pixel);
  xcb_create_gc(c, black, window, XCB_GC_FOREGROUND, &screen->black_pixel);
  const xcb_rectangle_t all{0, 0, kWidth, kHeight};
  xcb_poly_fill_rectangle(c, window, black, 1, &all);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("window 0x%x\n", window);
  std::fflush(stdout);

  Player player;
  if (!StartPlayer(&player, argv[1])) {
    std::fprintf(stderr, "clapper: cannot play into %s\n", argv[1]);
    return 1;
  }
  while (!player.streaming) SleepUntil(NowNs() + 10'000'000);
  const int64_t first = NowNs() + 1'500'000'000;
  g_firstNs = first;
  for (int64_t k = 0; g_flashes == 0 || k < g_flashes; ++k) {
    const int64_t start = first + k * g_periodNs;
    SleepUntil(start);
    std::printf("flash %lld\n", static_cast<long long>(k));
    std::fflush(stdout);
    const xcb_rectangle_t flash{0, 0, kWidth / 2, kHeight};
    xcb_poly_fill_rectangle(c, window, white, 1, &flash);
    for (int64_t ms = 0; ms * 1'000'000 < kFlashNs; ++ms) {
      SleepUntil(std::max(start + ms * 1'000'000, NowNs()));
      const auto elapsed = static_cast<unsigned>((NowNs() - start) / 1'000'000);
      xcb_rectangle_t ones[8], zeros[8];
      uint32_t n1 = 0, n0 = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const xcb_rectangle_t bar{static_cast<int16_t>(kWidth / 2 + bit * 20), 0, 20, kHeight};
        if ((std::min(elapsed, 255u) >> (7 - bit)) & 1) {
          ones[n1++] = bar;
        } else {
          zeros[n0++] = bar;
        }
      }
      if (n1 > 0) xcb_poly_fill_rectangle(c, window, white, n1, ones);
      if (n0 > 0) xcb_poly_fill_rectangle(c, window, black, n0, zeros);
      // Round trip: the server has drawn it before the next step.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_poly_fill_rectangle(c, window, black, 1, &all);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // The last click has played.
  SleepUntil(NowNs() + 500'000'000);
  pw_thread_loop_stop(player.loop);
  xcb_disconnect(c);
  return 0;
}
