// A PipeWire video source for the tests: a Video/Source node whose pictures
// follow a known schedule, like a compositor's screen-cast stream.
//
//   pw_test_source [--format BGRx|RGBx|xRGB|xBGR] [--size WxH] [--fps N]
//                  [--period MS] [--cursor] [--resize-at MS WxH]
//                  [--duration MS] [--alloc]
//
// Every picture is one colour of kPalette, the k-th for the k-th period since
// the source started, and with --cursor a white 16 x 16 square at a quarter
// of the width and height (the pointer, drawn in as a compositor's embedded
// cursor is). The node's id goes to standard output ("node N") once it is
// there, and the source ends by itself after --duration (0: never). With
// --alloc the source allocates its buffers itself as memfds (MemFd); without
// it PipeWire allocates them (MemPtr for the source's own view).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pipewire/headers.h"
#include "platform/wayland/Palette.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults stand for what the command line leaves out. A resizeAtMs of -1 means no resize, while 0
// asks for one at the first tick; a durationMs of 0 or less means no end. main keeps fps and
// periodMs at 1 or more, because both are used as divisors.
struct Options {
  uint32_t format = SPA_VIDEO_FORMAT_BGRx;
  int width = 320, height = 240;
  int fps = 30;
  int periodMs = 500;
  bool cursor = false;
  int resizeAtMs = -1;
  int resizeWidth = 0, resizeHeight = 0;
  int durationMs = 0;
  bool alloc = false;
};

// The state that every callback receives as its data pointer. PW_STREAM_FLAG_RT_PROCESS is not
// requested, so OnProcess runs on the main loop like the other callbacks and nothing here needs a
// lock. Control goes from OnTimer, which triggers the stream, to OnProcess, which draws one
// picture.
struct Source {
  Options options;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  // Taken when main creates the object, before the stream connects, so the colours, the resize and
  // the duration are all counted from here and not from the first picture a consumer gets.
  Clock::time_point start = Clock::now();
  // Both stay 0 until OnParamChanged has seen a format, and OnProcess draws nothing while they are
  // 0.
  int width = 0, height = 0;  // of the negotiated format
  bool printed = false;
  bool resized = false;
};

// The bytes of one colour (0xRRGGBB) in the format, in memory order.
void PixelBytes(uint32_t format, uint32_t rgb, uint8_t out[4]) {
  const uint8_t r = static_cast<uint8_t>(rgb >> 16), g = static_cast<uint8_t>(rgb >> 8), b = static_cast<uint8_t>(rgb);
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBx:
      out[0] = r, out[1] = g, out[2] = b, out[3] = 0;
      break;
    case SPA_VIDEO_FORMAT_xRGB:
      out[0] = 0, out[1] = r, out[2] = g, out[3] = b;
      break;
    case SPA_VIDEO_FORMAT_xBGR:
      out[0] = 0, out[1] = b, out[2] = g, out[3] = r;
      break;
    default:  // BGRx
      out[0] = b, out[1] = g, out[2] = r, out[3] = 0;
      break;
  }
}

// Offers exactly one format, size and rate, with no ranges, so a consumer cannot negotiate another
// size. The returned pod lies in the builder's storage and is valid only as long as that buffer
// is.
const spa_pod* FormatParam(spa_pod_builder* b, const Options& o, int width, int height) {
  spa_rectangle size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  spa_fraction rate{static_cast<uint32_t>(o.fps), 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(o.format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

// Takes the negotiated size and answers with the buffers that fit it. It runs again after a
// resize, which is how the new size reaches OnProcess and OnAddBuffer. A null param means the
// format was cleared; the last size is then kept.
void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Source*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->width = static_cast<int>(info.size.width);
  s->height = static_cast<int>(info.size.height);
  const int stride = s->width * 4;
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1];
  // dataType is a mask with one bit per memory type, hence the shift; OnAddBuffer tests the same
  // bit.
  const int type = s->options.alloc ? (1 << SPA_DATA_MemFd) : (1 << SPA_DATA_MemPtr);
  // Pictures are tightly packed: 320 x 240 gives a stride of 1280 and a size of 307200 bytes.
  // Eight buffers are preferred, and 2 to 16 accepted.
  params[0] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                 SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                                 SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * s->height), SPA_PARAM_BUFFERS_stride,
                                 SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(type)));
  pw_stream_update_params(s->stream, params, 1);
}

// With --alloc the source makes each buffer's memory: a memfd of its own.
void OnAddBuffer(void* data, pw_buffer* buffer) {
  auto* s = static_cast<Source*>(data);
  if (!s->options.alloc) return;
  spa_data& d = buffer->buffer->datas[0];
  // On entry the type is normally the mask of allowed types, but the plain MemFd value is accepted
  // too. It is replaced below by the one type chosen.
  if ((d.type & (1u << SPA_DATA_MemFd)) == 0 && d.type != SPA_DATA_MemFd) return;
  const size_t size = static_cast<size_t>(s->width) * 4 * static_cast<size_t>(s->height);
  const int fd = memfd_create("vartel-test-source", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::exit(3);
  d.type = SPA_DATA_MemFd;
  d.flags = SPA_DATA_FLAG_READWRITE;
  d.fd = fd;
  d.mapoffset = 0;
  // OnRemoveBuffer unmaps by this value, since the size in Source may already be that of a newer
  // format by then.
  d.maxsize = static_cast<uint32_t>(size);
  d.data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (d.data == MAP_FAILED) std::exit(3);
}

// Undoes OnAddBuffer for one buffer. Without --alloc the memory belongs to PipeWire and must not
// be unmapped or closed here.
void OnRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* s = static_cast<Source*>(data);
  if (!s->options.alloc) return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.type == SPA_DATA_MemFd && d.data != nullptr) {
    munmap(d.data, d.maxsize);
    close(static_cast<int>(d.fd));
  }
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<Source*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "pw_test_source: %s\n", error != nullptr ? error : "stream error");
    pw_main_loop_quit(s->loop);
  }
  // The stream can pass through these states many times, for instance when a consumer pauses it,
  // so the flag keeps the node line to a single one.
  if (!s->printed && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    const uint32_t node = pw_stream_get_node_id(s->stream);
    if (node != SPA_ID_INVALID) {
      std::printf("node %u\n", node);
      // Standard output is block buffered when it is a pipe, so without the flush a waiting reader
      // would not see the id while the source runs.
      std::fflush(stdout);
      s->printed = true;
    }
  }
}

void OnProcess(void* data) {
  auto* s = static_cast<Source*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream);
  // No buffer is free when the consumer still holds them all; this tick's picture is dropped, and
  // the schedule is unaffected because it follows the clock.
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  const int width = s->width, height = s->height;
  const size_t stride = static_cast<size_t>(width) * 4;
  // Around a resize a buffer may not match the current size; one that is too small is left undrawn
  // instead of being written past its end.
  if (d.data != nullptr && width > 0 && height > 0 && d.maxsize >= stride * static_cast<size_t>(height)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s->start).count();
    // The colour depends on elapsed time and not on a frame count: with a period of 500, a picture
    // drawn at 1200 ms takes k = 2, however many were dropped before.
    const uint32_t colour = Vartel::Testing::kPalette[(elapsed / s->options.periodMs) % Vartel::Testing::kPaletteSize];
    uint8_t px[4], white[4];
    PixelBytes(s->options.format, colour, px);
    PixelBytes(s->options.format, 0xFFFFFF, white);
    auto* base = static_cast<uint8_t*>(d.data);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = base + stride * static_cast<size_t>(y);
      for (int x = 0; x < width; ++x) std::memcpy(row + 4 * x, px, 4);
    }
    if (s->options.cursor) {
      // At 320 x 240 the square covers x 80 to 95 and y 60 to 75; the second bounds clip it on
      // very small pictures.
      for (int y = height / 4; y < height / 4 + 16 && y < height; ++y) {
        for (int x = width / 4; x < width / 4 + 16 && x < width; ++x) std::memcpy(base + stride * y + 4 * x, white, 4);
      }
    }
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<int32_t>(stride);
    d.chunk->size = static_cast<uint32_t>(stride * static_cast<size_t>(height));
  }
  // Queued even when nothing was drawn, since a buffer that is dequeued and not returned would be
  // lost to the stream.
  pw_stream_queue_buffer(s->stream, buffer);
}

void OnTimer(void* data, uint64_t) {
  auto* s = static_cast<Source*>(data);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s->start).count();
  if (s->options.durationMs > 0 && elapsed >= s->options.durationMs) {
    pw_main_loop_quit(s->loop);
    return;
  }
  // Happens once. Offering a new format starts a renegotiation, and the drawing size changes only
  // when OnParamChanged reports the result.
  if (!s->resized && s->options.resizeAtMs >= 0 && elapsed >= s->options.resizeAtMs) {
    s->resized = true;
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1] = {FormatParam(&b, s->options, s->options.resizeWidth, s->options.resizeHeight)};
    pw_stream_update_params(s->stream, params, 1);
  }
  pw_stream_trigger_process(s->stream);
}

// The outputs may be overwritten even when the text is refused; main then exits with the unknown
// argument message, so they are not used.
bool ParseSize(const char* text, int* w, int* h) { return std::sscanf(text, "%dx%d", w, h) == 2 && *w > 0 && *h > 0; }

}  // namespace

int main(int argc, char** argv) {
  Source s;
  Options& o = s.options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option at the end of the line gets an empty value, which atoi reads as 0: a trailing
    // --fps gives 1 and a trailing --duration gives no end.
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--format") {
      const std::string f = next;
      o.format = f == "RGBx"   ? SPA_VIDEO_FORMAT_RGBx
                 : f == "xRGB" ? SPA_VIDEO_FORMAT_xRGB
                 : f == "xBGR" ? SPA_VIDEO_FORMAT_xBGR
                               : SPA_VIDEO_FORMAT_BGRx;
      ++i;
    } else if (a == "--size" && ParseSize(next, &o.width, &o.height)) {
      ++i;
    } else if (a == "--fps") {
      o.fps = std::max(1, std::atoi(next));
      ++i;
    } else if (a == "--period") {
      o.periodMs = std::max(1, std::atoi(next));
      ++i;
    } else if (a == "--cursor") {
      o.cursor = true;
    } else if (a == "--resize-at" && i + 2 < argc && ParseSize(argv[i + 2], &o.resizeWidth, &o.resizeHeight)) {
      o.resizeAtMs = std::atoi(next);
      i += 2;
    } else if (a == "--duration") {
      o.durationMs = std::atoi(next);
      ++i;
    } else if (a == "--alloc") {
      o.alloc = true;
    } else {
      std::fprintf(stderr, "pw_test_source: unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(nullptr);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "vartel-test-source",
                                           PW_KEY_MEDIA_TYPE, "Video", nullptr);
  // Static because the stream keeps a pointer to this table instead of a copy.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnStateChanged;
    e.param_changed = OnParamChanged;
    e.add_buffer = OnAddBuffer;
    e.remove_buffer = OnRemoveBuffer;
    e.process = OnProcess;
    return e;
  }();
  s.stream = pw_stream_new_simple(pw_main_loop_get_loop(s.loop), "vartel-test-source", props, &events, &s);
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {FormatParam(&b, o, o.width, o.height)};
  // As the driver, the stream sets the pace of its graph through pw_stream_trigger_process.
  // MAP_BUFFERS provides the data pointer for memory that PipeWire allocates.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                            (o.alloc ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0));
  if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
    std::fprintf(stderr, "pw_test_source: cannot connect\n");
    return 1;
  }
  s.timer = pw_loop_add_timer(pw_main_loop_get_loop(s.loop), OnTimer, &s);
  // The first expiry is 1 ns because a zero value would disarm the timer. At 30 fps the interval
  // is 33333333 ns.
  timespec value{0, 1}, interval{0, 1000000000L / o.fps};
  pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &value, &interval, false);
  pw_main_loop_run(s.loop);
  // The stream goes first, as it still uses the loop and its buffers are handed to OnRemoveBuffer,
  // which needs the Source.
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  return 0;
}
