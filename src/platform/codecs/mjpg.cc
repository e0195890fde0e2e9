// "MJPG": every frame a complete baseline JPEG image, made by libjpeg-turbo.
//
// libjpeg-turbo reads B, G, R (and B, G, R, X) pixels itself, so 24- and 32-bit
// frames go in without a conversion pass; bottom-up rows are handed over as a
// list of row pointers from the top. 16-bit frames are widened to B, G, R a
// band of rows at a time. Each image carries its quantisation and (standard)
// Huffman tables, so any frame decodes on its own.
//
// A large frame is compressed on several threads. The picture is cut into
// horizontal strips of k MCU rows (the last may be shorter), each compressed by
// its own libjpeg object as an image of the strip's height, and the pieces are
// joined into one image: the headers of the first strip with the full height
// in SOF, a DRI segment whose restart interval is the MCUs of k MCU rows, the
// first strip's entropy-coded data, then RST0, the second strip's, RST1, ...
// (the markers count 0..7 and round again), and EOI. A restart resets the DC
// predictions and starts on a byte with the bits before it padded with ones,
// which is exactly how each strip's own data begins and ends; the strips start
// on MCU rows, so colour conversion, downsampling and the DCT see the same
// samples as in one image. The decoded picture is the one a single-piece
// encode gives, pixel for pixel. Small frames, and a thread count of one, take
// the single-piece path: one libjpeg image, no restart markers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/codec_settings.h>

#include "platform/codecs/frame_format.h"
#include "platform/codecs/registry.h"

// Last: jpeglib.h defines TRUE and FALSE as macros, which the platform's
// headers declare as constants. It needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace Vartel::Platform::Codecs {
namespace {

constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr uint32_t kDefaultQuality = 8500;  // JPEG quality 85
constexpr int kBandRows = 16;               // one band of 16-bit rows widened at a time: one MCU row

enum Setting : size_t { kSubsampling, kThreads };

constexpr uint32_t kMaxThreads = 64;  // the setting's range
// Automatic thread count: at most this many threads, whatever the processor count.
constexpr unsigned kAutoThreadCap = 8;
// Automatic thread count: frames of fewer pixels stay in one piece, and every
// strip has at least this many rows. Below 640 x 360 one thread takes well
// under a millisecond a frame; threads would save a few tenths of one at 15 to
// 60 % more processor time. Strips shorter than 64 rows gain little more time
// for the processor time they add. See CodecBench's BM_MjpgThreads.
constexpr int64_t kAutoMinPixels = 640 * 360;
constexpr int kAutoMinStripRows = 64;

constexpr uint32_t kMaxRestartInterval = 0xFFFF;  // DRI holds it in 16 bits

// JPEG quality 1..100 for a quality of 0..10000.
int JpegQuality(uint32_t quality) { return 1 + static_cast<int>((quality * 99u + 5000u) / 10000u); }

// libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back to the call that started the work.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(errors->jump, 1);
}

void OnMessage(j_common_ptr) {}  // warnings stay out of the host's output

// The compressed image goes into a buffer that grows when an image is larger
// than any before.
struct Destination {
  jpeg_destination_mgr base;
  std::vector<uint8_t>* buffer;
  size_t used;
};

void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->base.next_output_byte = d->buffer->data();
  d->base.free_in_buffer = d->buffer->size();
  d->used = 0;
}

boolean EmptyOutput(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // Called with the whole buffer full. resize() cannot throw past libjpeg
  // without leaving it in a broken state, so a failure becomes a JPEG error.
  const size_t old = d->buffer->size();
  bool grown = true;
  try {
    d->buffer->resize(old * 2);
  } catch (...) {
    grown = false;
  }
  if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->base.next_output_byte = d->buffer->data() + old;
  d->base.free_in_buffer = d->buffer->size() - old;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->used = d->buffer->size() - d->base.free_in_buffer;
}

// One libjpeg compressor with its error handling, its output and its band of
// widened 16-bit rows; used by one thread at a time. It cannot move: libjpeg
// keeps pointers to its parts.
struct Encoder {
  Encoder() {
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.output_message = OnMessage;
    dest.base.init_destination = InitDestination;
    dest.base.empty_output_buffer = EmptyOutput;
    dest.base.term_destination = TermDestination;
    dest.buffer = nullptr;
    dest.used = 0;
  }
  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  Destination dest{};
  bool created = false;
  std::vector<uint8_t> band;
};

// Where the parts of one compressed image lie.
struct ImageLayout {
  size_t sofHeight = 0;  // the two bytes of the frame header's image height
  size_t sos = 0;        // the SOS marker
  size_t data = 0;       // the first byte of entropy-coded data, after the SOS segment
  size_t end = 0;        // the EOI marker, right after the data
};

// Finds the frame header, the scan header and the data of an image libjpeg
// wrote: SOI, marker segments up to and including SOS, the data, EOI.
bool FindLayout(const uint8_t* p, size_t size, ImageLayout* out) {
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[size - 2] != 0xFF || p[size - 1] != 0xD9) return false;
  ImageLayout layout;
  size_t at = 2;
  while (at + 4 <= size && p[at] == 0xFF) {
    const uint8_t marker = p[at + 1];
    const size_t length = (static_cast<size_t>(p[at + 2]) << 8) | p[at + 3];
    if (length < 2 || at + 2 + length > size - 2) return false;
    if (marker >= 0xC0 && marker <= 0xC2 && length >= 8) layout.sofHeight = at + 5;
    if (marker == 0xDA) {
      if (layout.sofHeight == 0) return false;
      layout.sos = at;
      layout.data = at + 2 + length;
      layout.end = size - 2;
      *out = layout;
      return true;
    }
    at += 2 + length;
  }
  return false;
}

// A horizontal piece of the picture and what its compression made: an image
// of its own, of which the entropy-coded data is taken. Aligned so that
// threads finishing neighbouring strips do not share a cache line.
struct alignas(64) Strip {
  int top = 0;
  int rows = 0;
  std::vector<uint8_t> output;
  size_t used = 0;
  bool ok = false;
  ImageLayout layout;  // found when the strips are joined
};

// How the picture is cut: strips of rowsPerStrip rows (the last may be
// shorter), and the restart interval in MCUs that goes with them.
struct StripPlan {
  int strips = 1;
  int rowsPerStrip = 0;
  uint32_t restartInterval = 0;
};

// The plan for up to `workers` strips compressed at once: as few MCU rows per
// strip as spreads the picture over the workers, as long as the restart
// interval fits in 16 bits (more strips than workers otherwise).
StripPlan PlanStrips(int width, int height, int mcuWidth, int mcuHeight, int workers) {
  const int mcuRows = (height + mcuHeight - 1) / mcuHeight;
  const uint32_t mcusPerRow = static_cast<uint32_t>((width + mcuWidth - 1) / mcuWidth);
  int k = (mcuRows + workers - 1) / workers;
  k = std::min<int>(k, static_cast<int>(kMaxRestartInterval / mcusPerRow));  // at least 1: mcusPerRow <= 8188
  StripPlan plan;
  plan.rowsPerStrip = k * mcuHeight;
  plan.strips = (mcuRows + k - 1) / k;
  plan.restartInterval = mcusPerRow * static_cast<uint32_t>(k);
  return plan;
}

// Frames in one piece on the calling thread, or in strips on it and on helper
// threads started with the format and stopped with the compressor. Each
// helper has an encoder of its own; strips are taken in turn by whoever is
// free, so a strip that takes long does not hold up the others.
class Mjpg final : public Compressor {
 public:
  Mjpg(int jpegQuality, uint32_t subsampling, uint32_t threads)
      : m_quality(jpegQuality), m_subsampling(subsampling), m_threads(threads) {}
  ~Mjpg() override { StopHelpers(); }
  Mjpg(const Mjpg&) = delete;
  Mjpg& operator=(const Mjpg&) = delete;

  HRESULT SetFormat(const void* format, size_t size, SampleSink* sink) override {
    if (!m_encoders.empty()) return AVIERR_UNSUPPORTED;
    FrameFormat in;
    if (HRESULT hr = ParseFrameFormat(format, size, &in); hr != AVIERR_OK) return hr;
    if (in.width > JPEG_MAX_DIMENSION || in.height > JPEG_MAX_DIMENSION) return AVIERR_BADFORMAT;
    m_in = in;
    try {
      m_rows.resize(static_cast<size_t>(in.height));
      // Room for a typical image; the buffer grows if one is larger.
      m_output.resize(static_cast<size_t>(in.width) * in.height + 65536);
      std::unique_ptr<Encoder> encoder = MakeEncoder();
      if (encoder == nullptr) return AVIERR_MEMORY;
      m_encoders.push_back(std::move(encoder));
    } catch (...) {
      return AVIERR_MEMORY;
    }
    StartStrips();
    const BITMAPINFOHEADER out =
        CompressedHeader(in.width, in.height, 24, kMjpg, static_cast<DWORD>(in.width) * in.height * 3);
    return sink->SetFormat(&out, sizeof out, kMjpg, true);
  }

  HRESULT Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) override {
    if (m_encoders.empty()) return AVIERR_BADFORMAT;
    if (frame == nullptr || size < m_in.frameSize) return AVIERR_BADSIZE;
    if (m_haveLatest && position < m_latest) return AVIERR_BADPARAM;
    size_t bytes = 0;
    const auto* pixels = static_cast<const uint8_t*>(frame);
    const bool ok = m_strips.empty() ? Encode(*m_encoders[0], pixels, 0, m_in.height, &m_output, &bytes)
                                     : CompressStrips(pixels, &bytes);
    if (!ok) return AVIERR_COMPRESSOR;
    // Intra-only: a frame for the latest position simply replaces the file's last chunk.
    HRESULT hr = sink->WriteSample(position, m_output.data(), bytes, true);
    if (hr == AVIERR_OK) {
      m_latest = position;
      m_haveLatest = true;
    }
    return hr;
  }

  HRESULT Flush(SampleSink*) override { return AVIERR_OK; }

 private:
  bool Wide16() const { return m_in.layout == PixelLayout::Rgb555 || m_in.layout == PixelLayout::Rgb565; }
  int McuWidth() const { return m_subsampling == MJPG_SUBSAMPLING_444 ? 8 : 16; }
  int McuHeight() const { return m_subsampling == MJPG_SUBSAMPLING_420 ? 16 : 8; }

  // An encoder set up for the frames, or null when there is not the memory.
  std::unique_ptr<Encoder> MakeEncoder() {
    std::unique_ptr<Encoder> e;
    try {
      e = std::make_unique<Encoder>();
      if (Wide16()) e->band.resize(static_cast<size_t>(m_in.width) * 3 * kBandRows);
    } catch (...) {
      return nullptr;
    }
    return Setup(*e) ? std::move(e) : nullptr;
  }

  // Creates an encoder's compressor object and sets what stays the same for
  // every image: all but the height, which each image sets.
  bool Setup(Encoder& e) {
    if (setjmp(e.errors.jump) != 0) {
      if (e.created) jpeg_destroy_compress(&e.cinfo);
      e.created = false;
      return false;
    }
    jpeg_create_compress(&e.cinfo);
    e.created = true;
    e.cinfo.dest = &e.dest.base;
    e.cinfo.image_width = static_cast<JDIMENSION>(m_in.width);
    e.cinfo.image_height = static_cast<JDIMENSION>(m_in.height);
    if (m_in.layout == PixelLayout::Bgrx32) {
      e.cinfo.input_components = 4;
      e.cinfo.in_color_space = JCS_EXT_BGRX;
    } else {
      e.cinfo.input_components = 3;
      e.cinfo.in_color_space = JCS_EXT_BGR;
    }
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, m_quality, TRUE);
    e.cinfo.dct_method = JDCT_ISLOW;
    e.cinfo.optimize_coding = FALSE;  // standard Huffman tables, written in every image
    const int h = m_subsampling == MJPG_SUBSAMPLING_444 ? 1 : 2;
    const int v = m_subsampling == MJPG_SUBSAMPLING_420 ? 2 : 1;
    e.cinfo.comp_info[0].h_samp_factor = h;
    e.cinfo.comp_info[0].v_samp_factor = v;
    for (int c = 1; c < 3; ++c) {
      e.cinfo.comp_info[c].h_samp_factor = 1;
      e.cinfo.comp_info[c].v_samp_factor = 1;
    }
    return true;
  }

  // How many threads the frames are compressed on: the setting, or by the
  // processor count and the frame's size; never more than there are MCU rows.
  int WantedThreads() const {
    const int mcuRows = (m_in.height + McuHeight() - 1) / McuHeight();
    int threads = static_cast<int>(m_threads);
    if (threads == 0) {
      const int64_t pixels = static_cast<int64_t>(m_in.width) * m_in.height;
      const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
      threads = pixels < kAutoMinPixels ? 1 : static_cast<int>(std::min(processors, kAutoThreadCap));
      threads = std::min(threads, std::max(1, m_in.height / kAutoMinStripRows));
    }
    return std::min(threads, mcuRows);
  }

  // Plans the strips and starts the helper threads, as many as can be made; a
  // frame that gets no helper stays in one piece.
  void StartStrips() {
    const int wanted = WantedThreads();
    if (wanted < 2) return;
    StripPlan plan = PlanStrips(m_in.width, m_in.height, McuWidth(), McuHeight(), wanted);
    const int helpers = std::min(wanted, plan.strips) - 1;
    try {
      m_encoders.reserve(static_cast<size_t>(helpers) + 1);
      m_helpers.reserve(static_cast<size_t>(helpers));
      for (int i = 0; i < helpers; ++i) {
        std::unique_ptr<Encoder> encoder = MakeEncoder();
        if (encoder == nullptr) break;
        Encoder* e = encoder.get();
        m_encoders.push_back(std::move(encoder));
        m_helpers.emplace_back([this, e] { HelperMain(*e); });
      }
    } catch (...) {
      // No memory or no thread: the frames go on with the helpers there are.
      if (m_encoders.size() > m_helpers.size() + 1) m_encoders.pop_back();
    }
    if (m_helpers.empty()) {
      m_encoders.resize(1);
      return;
    }
    const int workers = static_cast<int>(m_helpers.size()) + 1;
    if (workers < wanted) plan = PlanStrips(m_in.width, m_in.height, McuWidth(), McuHeight(), workers);
    try {
      std::vector<Strip> strips(static_cast<size_t>(plan.strips));
      for (int i = 0; i < plan.strips; ++i) {
        Strip& s = strips[static_cast<size_t>(i)];
        s.top = i * plan.rowsPerStrip;
        s.rows = std::min(plan.rowsPerStrip, m_in.height - s.top);
        s.output.resize(static_cast<size_t>(m_in.width) * s.rows + 16384);
      }
      m_strips = std::move(strips);
    } catch (...) {
      StopHelpers();
      m_encoders.resize(1);
      return;
    }
    m_restartInterval = plan.restartInterval;
  }

  void StopHelpers() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_helpers) t.join();
    m_helpers.clear();
  }

  void HelperMain(Encoder& encoder) {
    uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
      if (m_stop) return;
      seen = m_generation;
      const uint8_t* frame = m_frame;
      lock.unlock();
      RunStrips(encoder, frame);
      lock.lock();
      if (--m_busy == 0) m_done.notify_one();
    }
  }

  // Takes strips not yet taken and compresses them, until none is left.
  void RunStrips(Encoder& encoder, const uint8_t* frame) {
    for (size_t i; (i = m_nextStrip.fetch_add(1, std::memory_order_relaxed)) < m_strips.size();) {
      Strip& s = m_strips[i];
      s.ok = Encode(encoder, frame, s.top, s.rows, &s.output, &s.used);
    }
  }

  // Compresses the strips on the helpers and this thread, then joins them
  // into one image in m_output.
  bool CompressStrips(const uint8_t* frame, size_t* bytes) {
    {
      std::lock_guard lock(m_mutex);
      m_frame = frame;
      m_nextStrip.store(0, std::memory_order_relaxed);
      m_busy = static_cast<int>(m_helpers.size());
      ++m_generation;
    }
    m_wake.notify_all();
    RunStrips(*m_encoders[0], frame);
    {
      std::unique_lock lock(m_mutex);
      m_done.wait(lock, [&] { return m_busy == 0; });
    }
    return Join(bytes);
  }

  // SOI and the tables of the first strip, its frame header with the full
  // height, DRI, its scan header and data; every later strip's data after an
  // RSTn; EOI.
  bool Join(size_t* bytes) {
    for (Strip& s : m_strips) {
      if (!s.ok || !FindLayout(s.output.data(), s.used, &s.layout)) return false;
    }
    const Strip& s0 = m_strips[0];
    const ImageLayout& first = s0.layout;
    size_t total = first.end + 6 + 2;
    for (size_t i = 1; i < m_strips.size(); ++i) total += 2 + (m_strips[i].layout.end - m_strips[i].layout.data);
    if (m_output.size() < total) {
      try {
        m_output.resize(total);
      } catch (...) {
        return false;
      }
    }
    uint8_t* out = m_output.data();
    std::memcpy(out, s0.output.data(), first.sos);
    out[first.sofHeight] = static_cast<uint8_t>(m_in.height >> 8);
    out[first.sofHeight + 1] = static_cast<uint8_t>(m_in.height);
    size_t at = first.sos;
    const uint8_t dri[6] = {
        0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(m_restartInterval >> 8), static_cast<uint8_t>(m_restartInterval)};
    std::memcpy(out + at, dri, sizeof dri);
    at += sizeof dri;
    std::memcpy(out + at, s0.output.data() + first.sos, first.end - first.sos);
    at += first.end - first.sos;
    for (size_t i = 1; i < m_strips.size(); ++i) {
      const Strip& s = m_strips[i];
      const ImageLayout& layout = s.layout;
      out[at++] = 0xFF;
      out[at++] = static_cast<uint8_t>(0xD0 + ((i - 1) & 7));
      std::memcpy(out + at, s.output.data() + layout.data, layout.end - layout.data);
      at += layout.end - layout.data;
    }
    out[at++] = 0xFF;
    out[at++] = 0xD9;
    *bytes = at;
    return true;
  }

  // Compresses rows top .. top + count - 1 of the frame as an image of their
  // own into *out. Nothing here may need a destructor: an error jumps back
  // into this function.
  bool Encode(Encoder& e, const uint8_t* frame, int top, int count, std::vector<uint8_t>* out, size_t* bytes) {
    if (setjmp(e.errors.jump) != 0) {
      jpeg_abort_compress(&e.cinfo);
      return false;
    }
    e.dest.buffer = out;
    e.cinfo.image_height = static_cast<JDIMENSION>(count);
    jpeg_start_compress(&e.cinfo, TRUE);  // TRUE: every table goes into this image
    if (!Wide16()) {
      // Each strip fills its own part of the shared row list.
      for (int y = top; y < top + count; ++y) m_rows[y] = const_cast<JSAMPROW>(m_in.Row(frame, y));
      JSAMPARRAY rows = m_rows.data() + top;
      while (e.cinfo.next_scanline < e.cinfo.image_height) {
        jpeg_write_scanlines(&e.cinfo, rows + e.cinfo.next_scanline, e.cinfo.image_height - e.cinfo.next_scanline);
      }
    } else {
      const bool is565 = m_in.layout == PixelLayout::Rgb565;
      const size_t bandStride = static_cast<size_t>(m_in.width) * 3;
      while (e.cinfo.next_scanline < e.cinfo.image_height) {
        const int first = static_cast<int>(e.cinfo.next_scanline);
        const int rows = std::min(kBandRows, count - first);
        JSAMPROW band[kBandRows];
        for (int i = 0; i < rows; ++i) {
          band[i] = e.band.data() + bandStride * i;
          Rgb16ToBgr24(m_in.Row(frame, top + first + i), band[i], m_in.width, is565);
        }
        JDIMENSION done = 0;
        while (done < static_cast<JDIMENSION>(rows)) {
          done += jpeg_write_scanlines(&e.cinfo, band + done, static_cast<JDIMENSION>(rows) - done);
        }
      }
    }
    jpeg_finish_compress(&e.cinfo);
    *bytes = e.dest.used;
    return true;
  }

  int m_quality;
  uint32_t m_subsampling;
  uint32_t m_threads;  // 0: by the processor count and the frame's size
  FrameFormat m_in;
  std::vector<std::unique_ptr<Encoder>> m_encoders;  // the first for this thread, one for each helper
  std::vector<JSAMPROW> m_rows;
  std::vector<uint8_t> m_output;
  uint32_t m_latest = 0;
  bool m_haveLatest = false;

  // The strips of every frame; empty when frames are compressed in one piece.
  std::vector<Strip> m_strips;
  uint32_t m_restartInterval = 0;
  std::atomic<size_t> m_nextStrip{0};
  std::vector<std::thread> m_helpers;
  std::mutex m_mutex;
  std::condition_variable m_wake;  // helpers: a frame to work on, or stop
  std::condition_variable m_done;  // this thread: every helper is done with the frame
  const uint8_t* m_frame = nullptr;
  uint64_t m_generation = 0;  // frames handed to the helpers so far
  int m_busy = 0;             // helpers still on the current frame
  bool m_stop = false;
};

std::string DescribeQuality(uint32_t quality, const std::vector<uint32_t>&) {
  return "JPEG quality " + std::to_string(JpegQuality(quality));
}

HRESULT Make(const CompressorConfig& config, std::unique_ptr<Compressor>* out) {
  const uint32_t quality = EffectiveQuality(MjpgInfo(), config.options.dwQuality);
  *out = std::make_unique<Mjpg>(JpegQuality(quality), config.settings.at(kSubsampling), config.settings.at(kThreads));
  return AVIERR_OK;
}

}  // namespace

// Every frame is a whole JPEG image, so every frame is a key frame and any
// size is recorded as it is (the last MCU is padded inside the image).
const CompressorInfo& MjpgInfo() {
  static const CompressorInfo info = {
      .handler = kMjpg,
      .name = "Motion JPEG",
      .description = "every frame a JPEG image (libjpeg-turbo); fast, plays everywhere",
      .quality = true,
      .defaultQuality = kDefaultQuality,
      .settingsVersion = MJPGSETTINGS_VERSION,
      .settings =
          {
              {.name = "Chroma subsampling",
               .minValue = MJPG_SUBSAMPLING_420,
               .maxValue = MJPG_SUBSAMPLING_444,
               .defaultValue = MJPG_SUBSAMPLING_420,
               .labels = {"4:2:0", "4:2:2", "4:4:4"}},
              {.name = "Threads (0 = automatic)",
               .minValue = 0,
               .maxValue = kMaxThreads,
               .defaultValue = 0,
               .sinceVersion = 2},
          },
      .formats = {kMjpg},
      .describeQuality = DescribeQuality,
      .make = Make,
  };
  return info;
}

}  // namespace Vartel::Platform::Codecs
