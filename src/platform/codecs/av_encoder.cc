#include "platform/codecs/av_encoder.h"

#include <cstring>
#include <new>

#include "platform/codecs/av_library.h"

namespace Vartel::Platform::Codecs {
namespace {

AVPixelFormat InputPixelFormat(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Rgb555:
      return AV_PIX_FMT_RGB555LE;
    case PixelLayout::Rgb565:
      return AV_PIX_FMT_RGB565LE;
    case PixelLayout::Bgr24:
      return AV_PIX_FMT_BGR24;
    case PixelLayout::Bgrx32:
      return AV_PIX_FMT_BGR0;
  }
  return AV_PIX_FMT_NONE;
}

// The frames handed in belong to the caller: libswscale gets them through
// buffers that free nothing.
void FreeNothing(void*, uint8_t*) {}

}  // namespace

std::unique_ptr<Yuv420Converter> Yuv420Converter::Make(const FrameFormat& in, int threads) {
  const AvApi* av = Av();
  if (av == nullptr) return nullptr;
  std::unique_ptr<Yuv420Converter> c(new (std::nothrow) Yuv420Converter);
  if (c == nullptr) return nullptr;
  c->m_in = in;
  const int width = in.width + (in.width & 1);
  if (in.layout == PixelLayout::Bgr24 || in.layout == PixelLayout::Bgrx32) {
    // Converted here, a row pair at a time: faster than libswscale for both
    // layouts (bench/results/figures.md, "24- and 32-bit frames converted to
    // 4:2:0").
    c->m_direct = true;
    try {
      c->m_rows.resize(static_cast<size_t>(width) * 4 * 2 + static_cast<size_t>(width));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return c;
  }
  if (width != in.width) {
    // libswscale's chroma of an odd width reads one pixel past the last: the
    // row's padding, or past the frame's end after its last row in memory.
    // Such frames are converted from a copy with the last column repeated.
    c->m_wideStride = static_cast<size_t>(width) * static_cast<size_t>(in.bytesPerPixel);
    try {
      c->m_wide.resize(c->m_wideStride * static_cast<size_t>(in.height));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  c->m_scaler = av->sws_alloc_context();
  c->m_src = av->av_frame_alloc();
  c->m_dst = av->av_frame_alloc();
  if (c->m_scaler == nullptr || c->m_src == nullptr || c->m_dst == nullptr) return nullptr;
  // The size stays; only the pixels change, so no filter is applied.
  const AVPixelFormat format = InputPixelFormat(in.layout);
  bool ok = av->av_opt_set_int(c->m_scaler, "srcw", width, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "srch", in.height, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "src_format", format, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "dstw", width, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "dsth", in.height, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "dst_format", AV_PIX_FMT_YUV420P, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "sws_flags", SWS_BICUBIC, 0) >= 0;
  ok &= av->av_opt_set_int(c->m_scaler, "threads", threads, 0) >= 0;
  if (!ok || av->sws_init_context(c->m_scaler, nullptr, nullptr) < 0) return nullptr;
  return c;
}

Yuv420Converter::~Yuv420Converter() {
  if (const AvApi* av = Av(); av != nullptr) {
    av->sws_freeContext(m_scaler);
    av->av_frame_free(&m_src);
    av->av_frame_free(&m_dst);
  }
}

bool Yuv420Converter::Convert(const uint8_t* frame, uint8_t* const planes[3], const int strides[3]) {
  if (m_direct) {
    ConvertDirect(frame, planes, strides);
    return true;
  }
  const AvApi* av = Av();
  const int width = m_in.width + (m_in.width & 1);
  const uint8_t* top = m_in.Top(frame);
  ptrdiff_t srcStride = m_in.TopDownStride();
  size_t srcSize = m_in.frameSize;
  const uint8_t* srcBase = frame;
  if (!m_wide.empty()) {
    const size_t rowBytes = static_cast<size_t>(m_in.width) * static_cast<size_t>(m_in.bytesPerPixel);
    const size_t pixel = static_cast<size_t>(m_in.bytesPerPixel);
    for (int y = 0; y < m_in.height; ++y) {
      uint8_t* row = m_wide.data() + static_cast<size_t>(y) * m_wideStride;
      std::memcpy(row, m_in.Row(frame, y), rowBytes);
      std::memcpy(row + rowBytes, row + rowBytes - pixel, pixel);
    }
    srcBase = top = m_wide.data();
    srcStride = static_cast<ptrdiff_t>(m_wideStride);
    srcSize = m_wide.size();
  }
  // libswscale takes references to both frames; without buffers of their own
  // it would copy them first.
  m_src->format = InputPixelFormat(m_in.layout);
  m_src->width = width;
  m_src->height = m_in.height;
  m_src->data[0] = const_cast<uint8_t*>(top);
  m_src->linesize[0] = static_cast<int>(srcStride);
  m_src->buf[0] =
      av->av_buffer_create(const_cast<uint8_t*>(srcBase), srcSize, FreeNothing, nullptr, AV_BUFFER_FLAG_READONLY);
  m_dst->format = AV_PIX_FMT_YUV420P;
  m_dst->width = width;
  m_dst->height = m_in.height;
  const int chromaRows = (m_in.height + 1) / 2;
  const size_t sizes[3] = {static_cast<size_t>(strides[0]) * static_cast<size_t>(m_in.height),
                           static_cast<size_t>(strides[1]) * static_cast<size_t>(chromaRows),
                           static_cast<size_t>(strides[2]) * static_cast<size_t>(chromaRows)};
  bool ok = m_src->buf[0] != nullptr;
  for (int i = 0; i < 3; ++i) {
    m_dst->data[i] = planes[i];
    m_dst->linesize[i] = strides[i];
    m_dst->buf[i] = av->av_buffer_create(planes[i], sizes[i], FreeNothing, nullptr, 0);
    ok &= m_dst->buf[i] != nullptr;
  }
  if (ok) ok = av->sws_scale_frame(m_scaler, m_dst, m_src) >= 0;
  av->av_buffer_unref(&m_src->buf[0]);
  for (int i = 0; i < 3; ++i) av->av_buffer_unref(&m_dst->buf[i]);
  return ok;
}

void Yuv420Converter::ConvertDirect(const uint8_t* frame, uint8_t* const planes[3], const int strides[3]) {
  const int width = m_in.width + (m_in.width & 1);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  uint8_t* scratch[2] = {m_rows.data(), m_rows.data() + rowBytes};
  uint8_t* lumaScratch = m_rows.data() + 2 * rowBytes;
  // Rows go through the scratch rows unless they are 32-bit rows of an even
  // width, read where they lie.
  const bool copy = m_in.layout == PixelLayout::Bgr24 || width != m_in.width;
  const size_t pixelBytes = static_cast<size_t>(m_in.width) * static_cast<size_t>(m_in.bytesPerPixel);
  for (int y = 0; y < m_in.height; y += 2) {
    // An odd height's last row makes its pair with itself.
    const bool pair = y + 1 < m_in.height;
    const uint8_t* rows[2] = {m_in.Row(frame, y), m_in.Row(frame, pair ? y + 1 : y)};
    if (copy) {
      for (int i = 0; i < 2; ++i) {
        if (m_in.layout == PixelLayout::Bgr24) {
          Bgr24ToBgrx32(rows[i], scratch[i], m_in.width);
        } else {
          std::memcpy(scratch[i], rows[i], pixelBytes);
        }
        // An odd width's last pixel is repeated.
        if (width != m_in.width) std::memcpy(scratch[i] + rowBytes - 4, scratch[i] + rowBytes - 8, 4);
        rows[i] = scratch[i];
      }
    }
    uint8_t* luma = planes[0] + static_cast<ptrdiff_t>(y) * strides[0];
    BgrxRowsToYuv420(rows[0], rows[1], width, luma, pair ? luma + strides[0] : lumaScratch,
                     planes[1] + static_cast<ptrdiff_t>(y / 2) * strides[1],
                     planes[2] + static_cast<ptrdiff_t>(y / 2) * strides[2]);
  }
}

AvCompressor::AvCompressor() = default;

AvCompressor::~AvCompressor() {
  StopHelper();
  Close();
  Av()->av_frame_free(&m_pictures[0]);
  Av()->av_frame_free(&m_pictures[1]);
}

void AvCompressor::Close() {
  Av()->avcodec_free_context(&m_context);
  Av()->av_packet_free(&m_packet);
}

HRESULT AvCompressor::Open() {
  Close();
  const AVCodec* codec = Av()->avcodec_find_encoder_by_name(m_plan.encoder.c_str());
  if (codec == nullptr) return AVIERR_NOCOMPRESSOR;
  m_context = Av()->avcodec_alloc_context3(codec);
  m_packet = Av()->av_packet_alloc();
  if (m_context == nullptr || m_packet == nullptr) {
    Close();
    return AVIERR_MEMORY;
  }
  m_context->width = m_plan.width;
  m_context->height = m_plan.height;
  m_context->pix_fmt = static_cast<AVPixelFormat>(m_plan.pixelFormat);
  m_context->time_base = AVRational{static_cast<int>(m_scale), static_cast<int>(m_rate)};
  m_context->framerate = AVRational{static_cast<int>(m_rate), static_cast<int>(m_scale)};
  AVDictionary* options = nullptr;
  Configure(m_context, &options);
  const int ret = Av()->avcodec_open2(m_context, codec, &options);
  Av()->av_dict_free(&options);
  m_sent.clear();
  m_recent.clear();
  m_framesSent = 0;
  m_packets = 0;
  if (ret < 0) {
    Close();
    return AVIERR_COMPRESSOR;
  }
  try {
    m_recent.reserve(PictureDelay() + 1);
  } catch (const std::bad_alloc&) {
    Close();
    return AVIERR_MEMORY;
  }
  m_reorder = 0;
  return AVIERR_OK;
}

HRESULT AvCompressor::SetFormat(const void* format, size_t size, SampleSink* sink) {
  if (m_hasFormat) return AVIERR_UNSUPPORTED;
  if (HRESULT hr = ParseFrameFormat(format, size, &m_in); hr != AVIERR_OK) return hr;
  uint32_t scale = 0, rate = 0;
  if (sink->GetRate(&scale, &rate) && scale > 0 && rate > 0 && scale <= INT32_MAX && rate <= INT32_MAX) {
    m_scale = scale;
    m_rate = rate;
  }
  if (HRESULT hr = Plan(m_in, &m_plan); hr != AVIERR_OK) return hr;
  if (HRESULT hr = Open(); hr != AVIERR_OK) return hr;
  for (AVFrame*& picture : m_pictures) {
    picture = Av()->av_frame_alloc();
    if (picture == nullptr) return AVIERR_MEMORY;
    picture->format = m_plan.pixelFormat;
    picture->width = m_plan.width;
    picture->height = m_plan.height;
    if (Av()->av_frame_get_buffer(picture, 0) < 0) return AVIERR_MEMORY;
  }
  const BITMAPINFOHEADER out =
      CompressedHeader(m_plan.width, m_plan.height, m_plan.bitCount, m_plan.fourcc,
                       static_cast<DWORD>(m_plan.width) * static_cast<DWORD>(m_plan.height) * 4);
  if (HRESULT hr = sink->SetFormat(&out, sizeof out, m_plan.fourcc, true); hr != AVIERR_OK) return hr;
  m_hasFormat = true;
  if (m_plan.overlap) StartHelper();
  return AVIERR_OK;
}

void AvCompressor::StartHelper() {
  try {
    m_helper = std::thread([this] { HelperMain(); });
  } catch (...) {
    // No thread: every frame is converted on the calling thread.
  }
}

void AvCompressor::StopHelper() {
  if (!m_helper.joinable()) return;
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  m_helper.join();
}

void AvCompressor::HelperMain() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || m_jobPending; });
    if (m_stop) return;
    const uint8_t* frame = m_jobFrame;
    AVFrame* picture = m_jobPicture;
    lock.unlock();
    const bool ok = Fill(frame, picture);
    lock.lock();
    m_jobOk = ok;
    m_jobPending = false;
    m_done.notify_one();
  }
}

HRESULT AvCompressor::Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) {
  if (!m_hasFormat) return AVIERR_BADFORMAT;
  if (m_flushed) return AVIERR_UNSUPPORTED;
  if (frame == nullptr || size < m_in.frameSize) return AVIERR_BADSIZE;
  if (m_haveLatest && position < m_latest) return AVIERR_BADPARAM;
  if (m_context == nullptr) return AVIERR_COMPRESSOR;  // a restart failed earlier

  const auto* bytes = static_cast<const uint8_t*>(frame);
  if (m_holding && position > m_heldPosition) {
    if (HRESULT hr = EncodeHeldAndFillNext(position, bytes, sink); hr != AVIERR_OK) return hr;
    m_heldPosition = position;
    m_latest = position;
    return AVIERR_OK;
  }
  // The encoder may still hold a reference to the picture from the last
  // frame sent; then the picture gets buffers of its own.
  AVFrame* picture = m_pictures[m_current];
  if (Av()->av_frame_make_writable(picture) < 0) return AVIERR_MEMORY;
  if (!Fill(bytes, picture)) return AVIERR_COMPRESSOR;
  m_holding = true;
  m_heldPosition = position;
  m_latest = position;
  m_haveLatest = true;
  return AVIERR_OK;
}

HRESULT AvCompressor::EncodeHeldAndFillNext(uint32_t position, const uint8_t* frame, SampleSink* sink) {
  AVFrame* next = m_pictures[m_current ^ 1];
  // The other picture went to the encoder a frame ago; should the encoder
  // still hold it, it gets buffers of its own before the helper writes.
  const bool overlap = m_helper.joinable() && Av()->av_frame_make_writable(next) >= 0;
  if (overlap) {
    {
      std::lock_guard lock(m_mutex);
      m_jobFrame = frame;
      m_jobPicture = next;
      m_jobPending = true;
    }
    m_wake.notify_one();
  }
  m_holding = false;
  const HRESULT encoded = EncodeHeld(sink);
  bool filled = false;
  if (overlap) {
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return !m_jobPending; });
    filled = m_jobOk;
  }
  if (encoded != AVIERR_OK) {
    // The file lacks that picture now: start over, so that the next one is a
    // key frame. The frame handed in now is not taken.
    m_latest = position;
    if (Open() != AVIERR_OK) Close();
    return encoded;
  }
  if (overlap) {
    if (!filled) return AVIERR_COMPRESSOR;
    m_current ^= 1;
  } else {
    AVFrame* picture = m_pictures[m_current];
    if (Av()->av_frame_make_writable(picture) < 0) return AVIERR_MEMORY;
    if (!Fill(frame, picture)) return AVIERR_COMPRESSOR;
  }
  m_holding = true;
  return AVIERR_OK;
}

HRESULT AvCompressor::EncodeHeld(SampleSink* sink) {
  AVFrame* picture = m_pictures[m_current];
  picture->pts = m_heldPosition;
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  // Room first, so that the frame sent always has its position kept.
  try {
    m_sent.push_back(m_heldPosition);
  } catch (const std::bad_alloc&) {
    return AVIERR_MEMORY;
  }
  if (Av()->avcodec_send_frame(m_context, picture) < 0) {
    m_sent.pop_back();
    return AVIERR_COMPRESSOR;
  }
  if (m_sent.size() == 1 && m_packets == 0) m_firstSent = m_heldPosition;
  ++m_framesSent;
  if (m_recent.size() > PictureDelay()) m_recent.erase(m_recent.begin());
  m_recent.push_back(m_heldPosition);
  return Drain(sink);
}

HRESULT AvCompressor::Drain(SampleSink* sink) {
  HRESULT result = AVIERR_OK;
  int ret;
  while ((ret = Av()->avcodec_receive_packet(m_context, m_packet)) == 0) {
    // The k-th packet in decoding order goes to p(k - D) + D (see the header).
    // The encoder decodes the first D packets before the first picture is
    // due: their decoding times lie before the first frame's position.
    uint32_t position = m_heldPosition;
    const bool early = m_packet->dts != AV_NOPTS_VALUE && m_packet->dts < static_cast<int64_t>(m_firstSent);
    if (early && m_packets == static_cast<uint64_t>(m_reorder)) {
      position = m_firstSent + static_cast<uint32_t>(m_reorder++);
    } else if (!m_sent.empty()) {
      position = m_sent.front() + static_cast<uint32_t>(m_reorder);
      m_sent.pop_front();
    }
    ++m_packets;
    if (result == AVIERR_OK) {
      result = sink->WriteSample(position, m_packet->data, static_cast<size_t>(m_packet->size),
                                 (m_packet->flags & AV_PKT_FLAG_KEY) != 0);
    }
    Av()->av_packet_unref(m_packet);
  }
  if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF && result == AVIERR_OK) result = AVIERR_COMPRESSOR;
  return result;
}

// The encoder states its reorder depth when it opens (the B-frames its
// settings allow); the packets' decoding times then bear it out.
uint32_t AvCompressor::PictureDelay() const {
  return m_context != nullptr && m_context->has_b_frames > 0 ? static_cast<uint32_t>(m_context->has_b_frames) : 0;
}

uint32_t AvCompressor::FramesHeld() const {
  const uint64_t inEncoder = m_framesSent > m_packets ? m_framesSent - m_packets : 0;
  return static_cast<uint32_t>(inEncoder) + (m_holding ? 1 : 0);
}

// Readers time each picture by the chunk D after it, so the last D pictures,
// with no chunk after them, come out as the decoder drains and are shown a
// frame apart after the last chunk. That is their own time unless positions
// were skipped among the last D + 1 frames (a pause just before the stop):
// then the last picture is sent D times more, at the positions after its own,
// and those copies' chunks carry the real pictures' times.
// REQUIRES: the picture of the last frame sent is m_pictures[m_current].
HRESULT AvCompressor::CarryLastTimes(SampleSink* sink) {
  const uint32_t delay = PictureDelay();
  if (delay == 0 || m_recent.size() != delay + 1 || m_recent.back() - m_recent.front() == delay) return AVIERR_OK;
  const uint32_t last = m_recent.back();
  for (uint32_t i = 1; i <= delay; ++i) {
    m_heldPosition = last + i;
    if (HRESULT hr = EncodeHeld(sink); hr != AVIERR_OK) return hr;
  }
  return AVIERR_OK;
}

HRESULT AvCompressor::Flush(SampleSink* sink) {
  if (!m_hasFormat || m_flushed) return AVIERR_OK;
  m_flushed = true;
  if (m_context == nullptr) return AVIERR_COMPRESSOR;
  HRESULT result = AVIERR_OK;
  if (m_holding) {
    m_holding = false;
    result = EncodeHeld(sink);
    if (result == AVIERR_OK) result = CarryLastTimes(sink);
  }
  // Whatever the encoder still holds back comes out now.
  if (Av()->avcodec_send_frame(m_context, nullptr) == 0) {
    HRESULT hr = Drain(sink);
    if (result == AVIERR_OK) result = hr;
  }
  return result;
}

}  // namespace Vartel::Platform::Codecs
