// The compressors behind a compressing stream.
//
// A compressing stream hands each frame to its Compressor, which writes what
// it makes into the file's stream through a SampleSink. "DIB " (and a handler
// of 0) stores frames as given; other handlers come from the registry of
// installed compressors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <vartel/platform/vfw.h>

namespace Vartel::Platform::Codecs {

// The file's stream as a compressor sees it.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Declares the format written to the file (a BITMAPINFOHEADER and what
  // follows it) and the handler written to the stream header.
  virtual HRESULT SetFormat(const void* format, size_t size, FOURCC handler, bool compressed) = 0;
  // Writes one sample at a time-line position; the rules of AviWriter::Write apply.
  virtual HRESULT WriteSample(uint32_t position, const void* data, size_t size, bool keyFrame) = 0;
  // The stream's rate: one sample every scale / rate seconds. False when the
  // sink does not know it; compressors that plan by time then assume 30 per second.
  virtual bool GetRate(uint32_t* /*scale*/, uint32_t* /*rate*/) { return false; }
};

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Takes the format of the uncompressed frames and declares the file's format.
  virtual HRESULT SetFormat(const void* format, size_t size, SampleSink* sink) = 0;
  // Compresses one frame for a position and writes it (now or, for a
  // compressor that keeps state between frames, once the position is final).
  // REQUIRES: SetFormat succeeded.
  virtual HRESULT Write(uint32_t position, const void* frame, size_t size, SampleSink* sink) = 0;
  // Writes whatever is still held. Called once, before the stream is released.
  virtual HRESULT Flush(SampleSink* sink) = 0;
  // Writes the sample written last again, at a later position, as it was
  // compressed. AVIERR_UNSUPPORTED (nothing written) for a compressor that
  // cannot: frames that refer to earlier ones, no copy kept, or no sample
  // written since the last failure. AVIERR_BADPARAM for a position before
  // the latest.
  virtual HRESULT WriteAgain(uint32_t /*position*/, SampleSink* /*sink*/) { return AVIERR_UNSUPPORTED; }
  // The frames taken that are not written yet: they go out with later writes
  // or at Flush.
  virtual uint32_t FramesHeld() const { return 0; }
  // How many positions after its own a reader shows each picture: the
  // decoder's reorder depth, where packets come out in decoding order (the
  // encoder's B-frames). Known once the format is set; 0 without reordering.
  virtual uint32_t PictureDelay() const { return 0; }
  // Compressors whose frames reference earlier ones hold the newest frame of
  // the latest position and compress it only when a later position arrives or
  // at Flush, so that no picture that is later replaced is ever referenced.
  // Every compressor refuses a frame shorter than its declared format with
  // AVIERR_BADSIZE and a position before the latest with AVIERR_BADPARAM,
  // writing nothing.
};

// Makes the compressor the options ask for. Returns AVIERR_NOCOMPRESSOR for a
// handler that is not installed and AVIERR_BADPARAM for a state block that
// cannot be parsed.
HRESULT MakeCompressor(const AVICOMPRESSOPTIONS& options, std::unique_ptr<Compressor>* out);

// Stores frames as given ("DIB ").
std::unique_ptr<Compressor> MakeUncompressed();

}  // namespace Vartel::Platform::Codecs
