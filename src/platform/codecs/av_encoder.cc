#include "platform/codecs/av_encoder.h"

#include "platform/codecs/av_library.h"

namespace Vartel::Platform::Codecs {

AvCompressor::AvCompressor() = default;

AvCompressor::~AvCompressor() {
  Close();
  Av()->av_frame_free(&m_picture);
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
  if (ret < 0) {
    Close();
    return AVIERR_COMPRESSOR;
  }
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
  m_picture = Av()->av_frame_alloc();
  if (m_picture == nullptr) return AVIERR_MEMORY;
  m_picture->format = m_plan.pixelFormat;
  m_picture->width = m_plan.width;
  m_picture->height = m_plan.height;
  if (Av()->av_frame_get_buffer(m_picture, 0) < 0) return AVIERR_MEMORY;
  const BITMAPINFOHEADER out =
      CompressedHeader(m_plan.width, m_plan.height, m_plan.bitCount, m_plan.fourcc,
                       static_cast<DWORD>(m_plan.width) * static_cast<DWORD>(m_plan.height) * 4);
  if (HRESULT hr = sink->SetFormat(&out, sizeof out, m_plan.fourcc, true); hr != AVIERR_OK) return hr;
  m_hasFormat = true;
  return AVIERR_OK;
}

HRESULT AvCompressor::Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) {
  if (!m_hasFormat) return AVIERR_BADFORMAT;
  if (m_flushed) return AVIERR_UNSUPPORTED;
  if (frame == nullptr || size < m_in.frameSize) return AVIERR_BADSIZE;
  if (m_haveLatest && position < m_latest) return AVIERR_BADPARAM;
  if (m_context == nullptr) return AVIERR_COMPRESSOR;  // a restart failed earlier

  if (m_holding && position > m_heldPosition) {
    m_holding = false;
    if (HRESULT hr = EncodeHeld(sink); hr != AVIERR_OK) {
      // The file lacks that picture now: start over, so that the next one is a
      // key frame. The frame handed in now is not taken.
      m_latest = position;
      m_haveLatest = true;
      if (Open() != AVIERR_OK) Close();
      return hr;
    }
  }
  // The encoder may still hold a reference to the picture from the last
  // frame sent; then the picture gets buffers of its own.
  if (Av()->av_frame_make_writable(m_picture) < 0) return AVIERR_MEMORY;
  if (!Fill(static_cast<const uint8_t*>(frame), m_picture)) return AVIERR_COMPRESSOR;
  m_holding = true;
  m_heldPosition = position;
  m_latest = position;
  m_haveLatest = true;
  return AVIERR_OK;
}

HRESULT AvCompressor::EncodeHeld(SampleSink* sink) {
  m_picture->pts = m_heldPosition;
  m_picture->pict_type = AV_PICTURE_TYPE_NONE;
  if (Av()->avcodec_send_frame(m_context, m_picture) < 0) return AVIERR_COMPRESSOR;
  return Drain(sink);
}

HRESULT AvCompressor::Drain(SampleSink* sink) {
  HRESULT result = AVIERR_OK;
  int ret;
  while ((ret = Av()->avcodec_receive_packet(m_context, m_packet)) == 0) {
    if (result == AVIERR_OK) {
      // Packets come out in the order their frames went in (there are no
      // B-frames); each carries its frame's position as its time stamp.
      const uint32_t position =
          m_packet->pts >= 0 && m_packet->pts <= UINT32_MAX ? static_cast<uint32_t>(m_packet->pts) : m_heldPosition;
      result = sink->WriteSample(position, m_packet->data, static_cast<size_t>(m_packet->size),
                                 (m_packet->flags & AV_PKT_FLAG_KEY) != 0);
    }
    Av()->av_packet_unref(m_packet);
  }
  if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF && result == AVIERR_OK) result = AVIERR_COMPRESSOR;
  return result;
}

HRESULT AvCompressor::Flush(SampleSink* sink) {
  if (!m_hasFormat || m_flushed) return AVIERR_OK;
  m_flushed = true;
  if (m_context == nullptr) return AVIERR_COMPRESSOR;
  HRESULT result = AVIERR_OK;
  if (m_holding) {
    m_holding = false;
    result = EncodeHeld(sink);
  }
  // Whatever the encoder still holds back comes out now.
  if (Av()->avcodec_send_frame(m_context, nullptr) == 0) {
    HRESULT hr = Drain(sink);
    if (result == AVIERR_OK) result = hr;
  }
  return result;
}

}  // namespace Vartel::Platform::Codecs
