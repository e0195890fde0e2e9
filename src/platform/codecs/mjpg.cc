// "MJPG": every frame a complete baseline JPEG image, made by libjpeg-turbo.
//
// libjpeg-turbo reads B, G, R (and B, G, R, X) pixels itself, so 24- and 32-bit
// frames go in without a conversion pass; bottom-up rows are handed over as a
// list of row pointers from the top. 16-bit frames are widened to B, G, R a
// band of rows at a time. Each image carries its quantisation and (standard)
// Huffman tables, so any frame decodes on its own.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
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

class Mjpg final : public Compressor {
 public:
  Mjpg(int jpegQuality, uint32_t subsampling) : m_quality(jpegQuality), m_subsampling(subsampling) {
    m_cinfo.err = jpeg_std_error(&m_errors.base);
    m_errors.base.error_exit = OnError;
    m_errors.base.output_message = OnMessage;
    m_dest.base.init_destination = InitDestination;
    m_dest.base.empty_output_buffer = EmptyOutput;
    m_dest.base.term_destination = TermDestination;
    m_dest.buffer = &m_output;
    m_dest.used = 0;
  }
  ~Mjpg() override {
    if (m_created) jpeg_destroy_compress(&m_cinfo);
  }
  Mjpg(const Mjpg&) = delete;
  Mjpg& operator=(const Mjpg&) = delete;

  HRESULT SetFormat(const void* format, size_t size, SampleSink* sink) override {
    if (m_created) return AVIERR_UNSUPPORTED;
    FrameFormat in;
    if (HRESULT hr = ParseFrameFormat(format, size, &in); hr != AVIERR_OK) return hr;
    if (in.width > JPEG_MAX_DIMENSION || in.height > JPEG_MAX_DIMENSION) return AVIERR_BADFORMAT;
    m_in = in;
    try {
      m_rows.resize(static_cast<size_t>(in.height));
      if (in.layout == PixelLayout::Rgb555 || in.layout == PixelLayout::Rgb565) {
        m_band.resize(static_cast<size_t>(in.width) * 3 * kBandRows);
      }
      // Room for a typical image; the buffer grows if one is larger.
      m_output.resize(static_cast<size_t>(in.width) * in.height + 65536);
    } catch (...) {
      return AVIERR_MEMORY;
    }
    if (!Setup()) return AVIERR_MEMORY;
    const BITMAPINFOHEADER out =
        CompressedHeader(in.width, in.height, 24, kMjpg, static_cast<DWORD>(in.width) * in.height * 3);
    return sink->SetFormat(&out, sizeof out, kMjpg, true);
  }

  HRESULT Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) override {
    if (!m_created) return AVIERR_BADFORMAT;
    if (frame == nullptr || size < m_in.frameSize) return AVIERR_BADSIZE;
    if (m_haveLatest && position < m_latest) return AVIERR_BADPARAM;
    size_t bytes = 0;
    if (!Compress(static_cast<const uint8_t*>(frame), &bytes)) return AVIERR_COMPRESSOR;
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
  // Creates the compressor object and sets what stays the same for every frame.
  bool Setup() {
    if (setjmp(m_errors.jump) != 0) {
      if (m_created) jpeg_destroy_compress(&m_cinfo);
      m_created = false;
      return false;
    }
    jpeg_create_compress(&m_cinfo);
    m_created = true;
    m_cinfo.dest = &m_dest.base;
    m_cinfo.image_width = static_cast<JDIMENSION>(m_in.width);
    m_cinfo.image_height = static_cast<JDIMENSION>(m_in.height);
    if (m_in.layout == PixelLayout::Bgrx32) {
      m_cinfo.input_components = 4;
      m_cinfo.in_color_space = JCS_EXT_BGRX;
    } else {
      m_cinfo.input_components = 3;
      m_cinfo.in_color_space = JCS_EXT_BGR;
    }
    jpeg_set_defaults(&m_cinfo);
    jpeg_set_quality(&m_cinfo, m_quality, TRUE);
    m_cinfo.dct_method = JDCT_ISLOW;
    m_cinfo.optimize_coding = FALSE;  // standard Huffman tables, written in every image
    const int h = m_subsampling == MJPG_SUBSAMPLING_444 ? 1 : 2;
    const int v = m_subsampling == MJPG_SUBSAMPLING_420 ? 2 : 1;
    m_cinfo.comp_info[0].h_samp_factor = h;
    m_cinfo.comp_info[0].v_samp_factor = v;
    for (int c = 1; c < 3; ++c) {
      m_cinfo.comp_info[c].h_samp_factor = 1;
      m_cinfo.comp_info[c].v_samp_factor = 1;
    }
    return true;
  }

  // Compresses one frame into m_output. Nothing here may need a destructor:
  // an error jumps back into this function.
  bool Compress(const uint8_t* frame, size_t* bytes) {
    if (setjmp(m_errors.jump) != 0) {
      jpeg_abort_compress(&m_cinfo);
      return false;
    }
    jpeg_start_compress(&m_cinfo, TRUE);  // TRUE: every table goes into this image
    const bool wide16 = m_in.layout == PixelLayout::Rgb555 || m_in.layout == PixelLayout::Rgb565;
    if (!wide16) {
      for (int y = 0; y < m_in.height; ++y) m_rows[y] = const_cast<JSAMPROW>(m_in.Row(frame, y));
      while (m_cinfo.next_scanline < m_cinfo.image_height) {
        jpeg_write_scanlines(&m_cinfo, m_rows.data() + m_cinfo.next_scanline,
                             m_cinfo.image_height - m_cinfo.next_scanline);
      }
    } else {
      const bool is565 = m_in.layout == PixelLayout::Rgb565;
      const size_t bandStride = static_cast<size_t>(m_in.width) * 3;
      while (m_cinfo.next_scanline < m_cinfo.image_height) {
        const int first = static_cast<int>(m_cinfo.next_scanline);
        const int count = std::min(kBandRows, m_in.height - first);
        JSAMPROW band[kBandRows];
        for (int i = 0; i < count; ++i) {
          band[i] = m_band.data() + bandStride * i;
          Rgb16ToBgr24(m_in.Row(frame, first + i), band[i], m_in.width, is565);
        }
        JDIMENSION done = 0;
        while (done < static_cast<JDIMENSION>(count)) {
          done += jpeg_write_scanlines(&m_cinfo, band + done, static_cast<JDIMENSION>(count) - done);
        }
      }
    }
    jpeg_finish_compress(&m_cinfo);
    *bytes = m_dest.used;
    return true;
  }

  int m_quality;
  uint32_t m_subsampling;
  FrameFormat m_in;
  jpeg_compress_struct m_cinfo{};
  ErrorManager m_errors{};
  Destination m_dest{};
  bool m_created = false;
  std::vector<JSAMPROW> m_rows;
  std::vector<uint8_t> m_band;
  std::vector<uint8_t> m_output;
  uint32_t m_latest = 0;
  bool m_haveLatest = false;
};

std::string DescribeQuality(uint32_t quality, const std::vector<uint32_t>&) {
  return "JPEG quality " + std::to_string(JpegQuality(quality));
}

HRESULT Make(const CompressorConfig& config, std::unique_ptr<Compressor>* out) {
  const uint32_t quality = config.options.dwQuality == ICQUALITY_DEFAULT
                               ? kDefaultQuality
                               : std::min<uint32_t>(config.options.dwQuality, 10000);
  *out = std::make_unique<Mjpg>(JpegQuality(quality), config.settings.at(0));
  return AVIERR_OK;
}

}  // namespace

CompressorInfo MjpgInfo() {
  CompressorInfo info;
  info.handler = kMjpg;
  info.name = "Motion JPEG";
  info.description = "every frame a JPEG image (libjpeg-turbo); fast, plays everywhere";
  info.quality = true;
  info.defaultQuality = kDefaultQuality;
  info.settingsVersion = MJPGSETTINGS_VERSION;
  info.settings = {
      {"Chroma subsampling",
       MJPG_SUBSAMPLING_420,
       MJPG_SUBSAMPLING_444,
       MJPG_SUBSAMPLING_420,
       1,
       {"4:2:0", "4:2:2", "4:4:4"}},
  };
  info.describeQuality = DescribeQuality;
  info.make = Make;
  return info;
}

}  // namespace Vartel::Platform::Codecs
