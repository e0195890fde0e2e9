// "MJPG": every frame a complete baseline JPEG image, made by libjpeg-turbo.
//
// libjpeg-turbo reads B, G, R (and B, G, R, X) pixels itself, so 24- and 32-bit
// frames go in without a conversion pass; bottom-up rows are handed over as a
// list of row pointers from the top. 16-bit frames are widened to B, G, R a
// band of rows at a time. Each image carries its quantisation and Huffman
// tables, so any frame decodes on its own.
//
// Quantisation: one table for luma and chroma, the MPEG-1 intra matrix scaled
// by the quality (see QuantTable). It is flatter than libjpeg's own tables:
// coarser steps for the lowest frequencies of luma, much finer ones for
// chroma. At the default quality that gave smaller files at a higher PSNR on
// bench/compare's frames, the fitted Huffman tables included (the figures:
// bench/results/figures.md, "MJPG's quantisation").
//
// Huffman tables are fitted to each frame, from a sample of its blocks: every
// 8th row of MCUs is compressed first as an image of its own, with libjpeg's
// entropy coder replaced by one that hands each quantised block to
// JpegBlockCounter (mjpg_entropy.h), which counts the symbols. The counts, with
// every symbol a baseline scan can hold counted once more, give tables that
// code any block of the frame, and libjpeg's own (SIMD) Huffman coder codes
// the whole frame with them (see kSampleEvery for what that saves). libjpeg
// does the colour
// conversion, downsampling, DCT and quantisation. An image depends on its
// frame alone.
//
// A large frame is compressed on several threads. The picture is cut into
// horizontal strips of k MCU rows (the last may be shorter), each compressed by
// its own libjpeg object as an image of the strip's height, and the pieces are
// joined into one image: the headers of the first strip with the full height
// in SOF, the frame's one DHT, a DRI segment whose restart
// interval is the MCUs of k MCU rows, the first strip's entropy-coded data,
// then RST0, the second strip's, RST1, ... (the markers count 0..7 and round
// again), and EOI. A scan has one set of Huffman tables: the calling thread
// fits them to the sample, then every strip is coded with them, and each
// strip's scan is cut out of the image libjpeg wrote for it. A restart
// resets the DC predictions and starts on a byte with the bits before it
// padded with ones, which is exactly how each strip's own data begins and
// ends; the strips start on MCU rows, so colour conversion, downsampling and
// the DCT see the same samples as in one image. The decoded picture is the one
// a single-piece encode gives, pixel for pixel. Small frames, and a thread
// count of one, take a single strip: one image, no restart markers.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vartel/platform/codec_settings.h>

#include "platform/codecs/frame_format.h"
#include "platform/codecs/mjpg_entropy.h"
#include "platform/codecs/mjpg_strips.h"
#include "platform/codecs/registry.h"
#include "platform/system/mutex.h"

// Last: jpeglib.h defines TRUE and FALSE as macros, which the platform's
// headers declare as constants. It needs size_t and FILE declared first.
// jpegint.h declares the entropy coder's interface, which is replaced here.
#include <jerror.h>
#include <jpeglib.h>

#include <jpegint.h>

namespace Vartel::Platform::Codecs {
namespace {

// The processors this process may run on: its affinity mask (a process pinned
// with taskset, or a container's cpuset, has fewer than the machine), else
// the machine's count.
unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr FOURCC kMjpg = mmioFOURCC('M', 'J', 'P', 'G');
constexpr uint32_t kDefaultQuality = 8500;  // JPEG quality 85
constexpr int kBandRows = 16;               // one band of 16-bit rows widened at a time: one MCU row
// The Huffman tables are fitted to the blocks of every kSampleEvery-th MCU
// row. Beside tables fitted to every block and coded by our own coder, that
// took 11 % less processor time on bench/compare's 1080p host frames, for
// images 1.4 % larger, and 12 % less on its 1080p screen, for images no
// larger.
constexpr int kSampleEvery = 8;

enum Setting : size_t { kSubsampling, kThreads };

constexpr uint32_t kMaxThreads = 64;  // the setting's range
// Automatic thread count: at most this many threads, whatever the processor count.
constexpr unsigned kAutoThreadCap = 8;
// Automatic thread count: frames of fewer pixels stay in one piece, and every
// strip has at least this many rows. Below that size a frame takes one thread
// under a millisecond, and threads would save a fraction of it for much more
// processor time; shorter strips gain little more time for the processor
// time they add. The figures: CodecBench's BM_MjpgThreads and
// bench/results/figures.md ("MJPG's automatic thread count").
constexpr int64_t kAutoMinPixels = 640 * 360;
constexpr int kAutoMinStripRows = 64;

// JPEG quality 1..100 for a quality of 0..10000.
int JpegQuality(uint32_t quality) { return 1 + static_cast<int>((quality * 99u + 5000u) / 10000u); }

// The MPEG-1 intra quantisation matrix, in natural (row by row) order.
constexpr unsigned kMpegIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,  //
};

// The quantisation table of JPEG quality q (1..100), for luma and chroma
// alike: the MPEG-1 intra matrix times s / 8, where s is libjpeg's quality
// scale over 10 (5000 / q below 50, 200 - 2 q from 50, over 10), each entry
// rounded and kept within 1..255. Quality 85 is s = 3 (entries 3 to 31),
// quality 50 is s = 10, quality 100 is all ones.
void QuantTable(int q, unsigned out[64]) {
  const unsigned percent = static_cast<unsigned>(jpeg_quality_scaling(q));
  for (int i = 0; i < 64; ++i) {
    out[i] = std::clamp((kMpegIntraMatrix[i] * percent + 40u) / 80u, 1u, 255u);
  }
}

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

// Takes the place of libjpeg's entropy coder for an image: each quantised
// block of the MCU is counted by the JpegBlockCounter in client_data, and
// libjpeg's output gets nothing but the headers. A block out of range ends the
// image with an error.
boolean CountMcu(j_compress_ptr cinfo, JBLOCKROW* mcu) {
  auto* counter = static_cast<JpegBlockCounter*>(cinfo->client_data);
  for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
    const jpeg_component_info* component = cinfo->cur_comp_info[cinfo->MCU_membership[b]];
    if (!counter->AddBlock(mcu[b][0], component->component_index)) ERREXIT(cinfo, JERR_BAD_DCT_COEF);
  }
  return TRUE;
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

// A horizontal piece of the picture and what its compression made: the
// image libjpeg wrote for it, and where its entropy-coded data lies in it.
// Aligned so that threads finishing neighbouring strips do not share a cache
// line.
struct alignas(64) Strip {
  int top = 0;
  int rows = 0;
  std::vector<uint8_t> image;
  size_t imageUsed = 0;
  size_t scanBegin = 0;
  size_t scanEnd = 0;
  bool ok = false;
};

// Frames in strips, on the calling thread and on helper threads started
// with the format and stopped with the compressor (one strip and no helper
// for frames that stay in one piece). Each helper has an encoder of its own;
// strips are taken in turn by whoever is free, so a strip that takes long
// does not hold up the others.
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
      std::unique_ptr<Encoder> encoder = MakeEncoder();
      if (encoder == nullptr) return AVIERR_MEMORY;
      m_encoders.push_back(std::move(encoder));
    } catch (...) {
      return AVIERR_MEMORY;
    }
    if (!StartStrips()) {
      m_encoders.clear();
      return AVIERR_MEMORY;
    }
    const BITMAPINFOHEADER out =
        CompressedHeader(in.width, in.height, 24, kMjpg, static_cast<DWORD>(in.width) * in.height * 3);
    return sink->SetFormat(&out, sizeof out, kMjpg, true);
  }

  HRESULT Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) override {
    if (m_encoders.empty()) return AVIERR_BADFORMAT;
    if (frame == nullptr || size < m_in.frameSize) return AVIERR_BADSIZE;
    if (m_haveLatest && position < m_latest) return AVIERR_BADPARAM;
    size_t bytes = 0;
    m_lastBytes = 0;
    if (!CompressFrame(static_cast<const uint8_t*>(frame), &bytes)) return AVIERR_COMPRESSOR;
    // Intra-only: a frame for the latest position simply replaces the file's last chunk.
    HRESULT hr = sink->WriteSample(position, m_output.data(), bytes, true);
    if (hr == AVIERR_OK) {
      m_latest = position;
      m_haveLatest = true;
      m_lastBytes = bytes;
    }
    return hr;
  }

  // The image written last is still in m_output.
  HRESULT WriteAgain(uint32_t position, SampleSink* sink) override {
    if (m_lastBytes == 0) return AVIERR_UNSUPPORTED;
    if (position < m_latest) return AVIERR_BADPARAM;
    HRESULT hr = sink->WriteSample(position, m_output.data(), m_lastBytes, true);
    if (hr == AVIERR_OK) {
      m_latest = position;
    } else {
      m_lastBytes = 0;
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
    unsigned table[64];
    QuantTable(m_quality, table);
    jpeg_add_quant_table(&e.cinfo, 0, table, 100, TRUE);
    e.cinfo.dct_method = JDCT_ISLOW;
    // One pass: the entropy coder is replaced, and the tables are fitted to
    // the tokens it gathers.
    e.cinfo.optimize_coding = FALSE;
    const int h = m_subsampling == MJPG_SUBSAMPLING_444 ? 1 : 2;
    const int v = m_subsampling == MJPG_SUBSAMPLING_420 ? 2 : 1;
    e.cinfo.comp_info[0].h_samp_factor = h;
    e.cinfo.comp_info[0].v_samp_factor = v;
    for (int c = 0; c < 3; ++c) e.cinfo.comp_info[c].quant_tbl_no = 0;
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
      const unsigned processors = UsableProcessors();
      threads = pixels < kAutoMinPixels ? 1 : static_cast<int>(std::min(processors, kAutoThreadCap));
      threads = std::min(threads, std::max(1, m_in.height / kAutoMinStripRows));
    }
    return std::min(threads, mcuRows);
  }

  // Starts the helper threads, as many as can be made, and plans the strips
  // for them: one strip, and no restart interval, when there is no helper.
  // Returns false when there is not the memory for the strips.
  bool StartStrips() {
    const int wanted = WantedThreads();
    StripPlan plan = PlanStrips(m_in.width, m_in.height, McuWidth(), McuHeight(), wanted);
    if (wanted >= 2) {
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
    }
    const int workers = static_cast<int>(m_helpers.size()) + 1;
    if (workers < 2) {
      plan = StripPlan{1, m_in.height, 0};
    } else if (workers < wanted) {
      plan = PlanStrips(m_in.width, m_in.height, McuWidth(), McuHeight(), workers);
    }
    try {
      std::vector<Strip> strips(static_cast<size_t>(plan.strips));
      for (int i = 0; i < plan.strips; ++i) {
        Strip& s = strips[static_cast<size_t>(i)];
        s.top = i * plan.rowsPerStrip;
        s.rows = std::min(plan.rowsPerStrip, m_in.height - s.top);
        s.image.resize(4096);  // it grows to the largest image the strip has made
      }
      m_strips = std::move(strips);
    } catch (...) {
      return false;
    }
    m_restartInterval = plan.strips > 1 ? plan.restartInterval : 0;
    return PlanSample();
  }

  // The frame's rows whose blocks are counted for the tables: every
  // kSampleEvery-th MCU row, the first included. Returns false when there is
  // not the memory.
  bool PlanSample() {
    const int mcuHeight = McuHeight();
    const int mcuRows = (m_in.height + mcuHeight - 1) / mcuHeight;
    try {
      m_sampleRowOf.clear();
      for (int r = 0; r < mcuRows; r += kSampleEvery) {
        // A short last MCU row can only come last, where libjpeg pads it.
        for (int y = r * mcuHeight; y < std::min(m_in.height, (r + 1) * mcuHeight); ++y) m_sampleRowOf.push_back(y);
      }
      m_sampleRows.resize(m_sampleRowOf.size());
      m_sampleImage.resize(4096);
    } catch (...) {
      return false;
    }
    return true;
  }

  void StopHelpers() {
    {
      MutexLock lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_helpers) t.join();
    m_helpers.clear();
  }

  void HelperMain(Encoder& encoder) {
    uint64_t seen = 0;
    MutexLock lock(m_mutex);
    for (;;) {
      while (!m_stop && m_generation == seen) lock.Wait(m_wake);
      if (m_stop) return;
      seen = m_generation;
      const uint8_t* frame = m_frame;
      lock.Unlock();
      RunStrips(encoder, frame);
      lock.Lock();
      if (--m_busy == 0) m_done.notify_one();
    }
  }

  // Takes strips not yet taken until none is left.
  void RunStrips(Encoder& encoder, const uint8_t* frame) {
    for (size_t i; (i = m_nextStrip.fetch_add(1, std::memory_order_relaxed)) < m_strips.size();) {
      Strip& s = m_strips[i];
      s.ok = Code(encoder, frame, s);
    }
  }

  // Codes every strip, on the helpers and this thread.
  void RunRound(const uint8_t* frame) {
    if (m_helpers.empty()) {
      m_nextStrip.store(0, std::memory_order_relaxed);
      RunStrips(*m_encoders[0], frame);
      return;
    }
    {
      MutexLock lock(m_mutex);
      m_frame = frame;
      m_nextStrip.store(0, std::memory_order_relaxed);
      m_busy = static_cast<int>(m_helpers.size());
      ++m_generation;
    }
    m_wake.notify_all();
    RunStrips(*m_encoders[0], frame);
    MutexLock lock(m_mutex);
    while (m_busy != 0) lock.Wait(m_done);
  }

  // Fits the tables to the sample of the frame, codes every strip with them
  // and joins the strips into one image in m_output.
  bool CompressFrame(const uint8_t* frame, size_t* bytes) {
    if (!Sample(*m_encoders[0], frame)) return false;
    RunRound(frame);
    return Join(bytes);
  }

  // The headers of the first strip's image with the frame's height, the DHT
  // of the frame's tables, DRI when there are several strips, the scan header
  // and the first strip's data; every later strip's data after an RSTn; EOI.
  bool Join(size_t* bytes) {
    size_t total = m_strips[0].imageUsed + kMaxJpegDhtBytes + 6 + 2;
    for (const Strip& s : m_strips) {
      if (!s.ok) return false;
      total += 2 + (s.scanEnd - s.scanBegin);
    }
    if (m_output.size() < total) {
      try {
        m_output.resize(total);
      } catch (...) {
        return false;
      }
    }
    *bytes = JoinStrips(
        m_strips[0].image, m_strips[0].imageUsed, m_in.height, m_tables, m_restartInterval, m_strips.size(),
        [this](size_t i) {
          const Strip& s = m_strips[i];
          return StripData{s.image.data() + s.scanBegin, s.scanEnd - s.scanBegin};
        },
        m_output.data());
    return *bytes > 0;
  }

  // Compresses the sampled rows of the frame as an image of their own, with
  // the sample's counter in place of libjpeg's entropy coder, and fits the
  // frame's tables to the symbols counted. Nothing here may need a
  // destructor: an error jumps back into this function.
  bool Sample(Encoder& e, const uint8_t* frame) {
    if (setjmp(e.errors.jump) != 0) {
      jpeg_abort_compress(&e.cinfo);
      return false;
    }
    e.dest.buffer = &m_sampleImage;
    e.cinfo.image_height = static_cast<JDIMENSION>(m_sampleRowOf.size());
    e.cinfo.client_data = &m_sample;
    m_sample.Start();
    jpeg_start_compress(&e.cinfo, TRUE);
    // Set up for its one pass by now; the MCUs are counted from here on.
    e.cinfo.entropy->encode_mcu = CountMcu;
    WriteRows(e, frame, m_sampleRows.data(), static_cast<int>(m_sampleRowOf.size()),
              [this](int i) { return m_sampleRowOf[static_cast<size_t>(i)]; });
    jpeg_finish_compress(&e.cinfo);
    BuildCompleteJpegTables(m_sample.Counts(), &m_tables);
    return true;
  }

  // Compresses the strip's rows of the frame as an image of their own, coded
  // by libjpeg with the frame's tables, and finds its scan. Nothing here may
  // need a destructor: an error jumps back into this function.
  bool Code(Encoder& e, const uint8_t* frame, Strip& s) {
    if (setjmp(e.errors.jump) != 0) {
      jpeg_abort_compress(&e.cinfo);
      return false;
    }
    InstallTables(e.cinfo, m_tables);
    e.dest.buffer = &s.image;
    e.cinfo.image_height = static_cast<JDIMENSION>(s.rows);
    jpeg_start_compress(&e.cinfo, TRUE);
    const int top = s.top;
    WriteRows(e, frame, m_rows.data() + top, s.rows, [top](int i) { return top + i; });
    jpeg_finish_compress(&e.cinfo);
    s.imageUsed = e.dest.used;
    return FindScanData(s.image, s.imageUsed, &s.scanBegin, &s.scanEnd);
  }

  // Gives the compressor the tables (DC and AC of luma in slots 0, of chroma
  // in slots 1), to be coded with and written into the image.
  static void InstallTables(jpeg_compress_struct& c, const JpegTableSet& tables) {
    JHUFF_TBL** const slots[kJpegTables] = {&c.dc_huff_tbl_ptrs[0], &c.ac_huff_tbl_ptrs[0], &c.dc_huff_tbl_ptrs[1],
                                            &c.ac_huff_tbl_ptrs[1]};
    for (size_t i = 0; i < kJpegTables; ++i) {
      if (*slots[i] == nullptr) *slots[i] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&c));
      JHUFF_TBL& t = **slots[i];
      std::memcpy(t.bits, tables[i].bits, sizeof t.bits);
      std::memset(t.huffval, 0, sizeof t.huffval);
      std::memcpy(t.huffval, tables[i].values, static_cast<size_t>(tables[i].count));
      t.sent_table = FALSE;
    }
  }

  // Hands count rows of the frame to the compressor started for them: its
  // row i is the frame's row rowOf(i). 24- and 32-bit rows go in where they
  // lie, through list (count places); 16-bit ones are widened a band at a time.
  template <class RowOf>
  void WriteRows(Encoder& e, const uint8_t* frame, JSAMPROW* list, int count, RowOf rowOf) {
    if (!Wide16()) {
      for (int i = 0; i < count; ++i) list[i] = const_cast<JSAMPROW>(m_in.Row(frame, rowOf(i)));
      while (e.cinfo.next_scanline < e.cinfo.image_height) {
        jpeg_write_scanlines(&e.cinfo, list + e.cinfo.next_scanline, e.cinfo.image_height - e.cinfo.next_scanline);
      }
      return;
    }
    const bool is565 = m_in.layout == PixelLayout::Rgb565;
    const size_t bandStride = static_cast<size_t>(m_in.width) * 3;
    while (e.cinfo.next_scanline < e.cinfo.image_height) {
      const int first = static_cast<int>(e.cinfo.next_scanline);
      const int rows = std::min(kBandRows, count - first);
      JSAMPROW band[kBandRows];
      for (int i = 0; i < rows; ++i) {
        band[i] = e.band.data() + bandStride * i;
        Rgb16ToBgr24(m_in.Row(frame, rowOf(first + i)), band[i], m_in.width, is565);
      }
      JDIMENSION done = 0;
      while (done < static_cast<JDIMENSION>(rows)) {
        done += jpeg_write_scanlines(&e.cinfo, band + done, static_cast<JDIMENSION>(rows) - done);
      }
    }
  }

  int m_quality;
  uint32_t m_subsampling;
  uint32_t m_threads;  // 0: by the processor count and the frame's size
  FrameFormat m_in;
  std::vector<std::unique_ptr<Encoder>> m_encoders;  // the first for this thread, one for each helper
  std::vector<JSAMPROW> m_rows;
  std::vector<uint8_t> m_output;
  size_t m_lastBytes = 0;  // of the image in m_output, when it was written whole; 0 when none
  uint32_t m_latest = 0;
  bool m_haveLatest = false;

  // The strips of every frame (one when frames are compressed in one piece)
  // and the sample of rows the frame's Huffman tables are fitted to.
  std::vector<Strip> m_strips;
  uint32_t m_restartInterval = 0;  // 0: one strip, no DRI
  std::vector<int> m_sampleRowOf;  // the frame's row of each of the sample's rows
  std::vector<JSAMPROW> m_sampleRows;
  std::vector<uint8_t> m_sampleImage;  // libjpeg's headers of the sample; its blocks go to m_sample
  JpegBlockCounter m_sample;
  JpegTableSet m_tables;
  std::atomic<size_t> m_nextStrip{0};
  std::vector<std::thread> m_helpers;
  Mutex m_mutex;
  std::condition_variable m_wake;  // helpers: a round to work on, or stop
  std::condition_variable m_done;  // this thread: every helper is done with the round
  const uint8_t* m_frame VARTEL_GUARDED_BY(m_mutex) = nullptr;
  uint64_t m_generation VARTEL_GUARDED_BY(m_mutex) = 0;  // rounds handed to the helpers so far
  int m_busy VARTEL_GUARDED_BY(m_mutex) = 0;             // helpers still on the current round
  bool m_stop VARTEL_GUARDED_BY(m_mutex) = false;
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
// Quality 0..10000 is JPEG quality q = 1 + 0.99 Q / 100 (1..100; 85 by
// default), which scales one quantisation table for luma and chroma: the
// MPEG-1 intra matrix times s / 8, with s = 5000 / q / 10 below quality 50 and
// (200 - 2 q) / 10 from 50, as FFmpeg's mjpeg encoder scales it for -q:v s
// (there the DC entry stays 8; here it scales too, so that gradients keep
// their fine steps). Quality 85 is s = 3, quality 50 is s = 10, quality 100
// is a table of ones. The Huffman tables are fitted to a sample of each
// frame's blocks.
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
