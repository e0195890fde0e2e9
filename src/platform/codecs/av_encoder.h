// A compressor over one of libavcodec's encoders, for the compressors whose
// frames reference earlier ones (H.264, ZMBV).
//
// The newest frame of the latest position is held, converted into the
// encoder's input picture (one copy), and encoded only when a later position
// arrives or at Flush: a position may be written many times, and a picture that
// is replaced must never become a reference. Each packet goes to the position
// of the frame it came from, so encoder delay, if any, is undone at Flush.
// When a packet cannot be written the encoder is started afresh, so that the
// next picture is a key frame and nothing refers to the one that is missing.
//
// libavcodec's headers stay in the .cc files; the structs are only named here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/codecs/codec.h"
#include "platform/codecs/frame_format.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;

namespace Vartel::Platform::Codecs {

// What an encoder is opened with for a given input.
struct EncoderPlan {
  std::string encoder;   // libavcodec's name for it, e.g. "libx264"
  int pixelFormat = -1;  // AVPixelFormat of the held picture
  int width = 0;         // coded size
  int height = 0;
  WORD bitCount = 24;  // declared in the file's format
  FOURCC fourcc = 0;   // biCompression and the stream's handler
};

class AvCompressor : public Compressor {
 public:
  AvCompressor();
  ~AvCompressor() override;
  AvCompressor(const AvCompressor&) = delete;
  AvCompressor& operator=(const AvCompressor&) = delete;

  HRESULT SetFormat(const void* format, size_t size, SampleSink* sink) final;
  HRESULT Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) final;
  HRESULT Flush(SampleSink* sink) final;

 protected:
  // Chooses the encoder, its input picture and the declared format for the
  // frames described by in. Returns AVIERR_OK or AVIERR_BADFORMAT.
  virtual HRESULT Plan(const FrameFormat& in, EncoderPlan* plan) = 0;
  // Sets the context's fields and the encoder's options before it opens (size,
  // pixel format and time base are set already). Called again on a restart.
  virtual void Configure(AVCodecContext* context, AVDictionary** options) = 0;
  // Puts a frame (at least in.frameSize bytes) into the held picture, whose
  // buffers are writable. Returns false when that fails.
  virtual bool Fill(const uint8_t* frame, AVFrame* picture) = 0;

  const FrameFormat& Input() const { return m_in; }

 private:
  HRESULT Open();
  void Close();
  HRESULT EncodeHeld(SampleSink* sink);
  // Writes every packet the encoder has ready. Returns the first failure.
  HRESULT Drain(SampleSink* sink);

  FrameFormat m_in;
  EncoderPlan m_plan;
  uint32_t m_scale = 1;
  uint32_t m_rate = 30;
  AVCodecContext* m_context = nullptr;
  AVFrame* m_picture = nullptr;
  AVPacket* m_packet = nullptr;
  bool m_hasFormat = false;
  bool m_flushed = false;
  bool m_holding = false;  // m_picture holds the frame of m_heldPosition
  uint32_t m_heldPosition = 0;
  bool m_haveLatest = false;  // a frame was taken; m_latest is its position
  uint32_t m_latest = 0;
};

}  // namespace Vartel::Platform::Codecs
