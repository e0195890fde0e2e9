// A compressor over one of libavcodec's encoders, for the compressors whose
// frames reference earlier ones (H.264, ZMBV).
//
// The newest frame of the latest position is held, converted into the
// encoder's input picture (one copy), and encoded only when a later position
// arrives or at Flush: a position may be written many times, and a picture that
// is replaced must never become a reference.
//
// Packets come out in decoding order, and AVI gives each chunk one time (its
// place in the file), with no composition time: a reader decodes the chunks
// in order and shows the k-th picture, after its decoder's reorder depth D
// (the packets that the encoder gives decoding times before the first
// frame's), at the time of chunk k + D. So the packets are written at the
// positions of the frames handed in, shifted by D: packet
// k goes to p(k - D) + D, where p(i) is the position of the i-th frame sent
// to the encoder, and the first D packets to p(0), p(0) + 1, ... Every picture
// is then shown exactly D positions after its own, gaps where they were, and
// no packet goes past its own frame's position (p(k - D) + D <= p(k)). Where
// positions were skipped among the last D + 1 frames, Flush repeats the last
// one D times after its own position, so that those pictures keep their times
// too (the last D pictures have no chunks after them otherwise). The
// positions of frames sent and not yet written are kept until their packets
// come out; Flush drains them. Without reordering (D = 0) each packet goes to
// its own frame's position.
// When a packet cannot be written the encoder is started afresh, so that the
// next picture is a key frame and nothing refers to the one that is missing.
//
// Two input pictures take turns. When a later position arrives, a helper
// thread converts the new frame into the free picture while the calling
// thread encodes the held one and writes its packets; Write returns once both
// are done, so its result still belongs to that write, and the frame handed in
// is not read after it returns. The helper is idle whenever no Write runs.
//
// libavcodec's headers stay in the .cc files; the structs are only named here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/codecs/frame_format.h"
#include "platform/codecs/registry.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Vartel::Platform::Codecs {

// What an encoder is opened with for a given input.
struct EncoderPlan {
  std::string encoder;   // libavcodec's name for it, e.g. "libx264"
  int pixelFormat = -1;  // AVPixelFormat of the held picture
  int width = 0;         // coded size
  int height = 0;
  WORD bitCount = 24;  // declared in the file's format
  FOURCC fourcc = 0;   // biCompression and the stream's handler
  // Convert a new frame on a helper thread while the held picture is encoded.
  // False keeps everything on the calling thread.
  bool overlap = false;
};

// Converts frames of one format into 4:2:0 YUV planes (BT.601, limited range,
// each chroma sample the mean of a 2 x 2 block). 24- and 32-bit frames are
// converted on the calling thread by BgrxRowsToYuv420; 16-bit ones by
// libswscale, which with more than one thread converts slices of rows on
// threads of its own, giving the bytes of the whole frame. An odd width is
// converted as one column wider, the last column repeated.
//
// One Convert at a time; any thread may call it.
class VARTEL_CODECS_API Yuv420Converter {
 public:
  // Null when libavcodec's libraries are missing or cannot convert frames of
  // in. threads, for 16-bit frames: 1 for the calling thread alone, more for
  // slices, 0 for one thread per processor the process may run on.
  static std::unique_ptr<Yuv420Converter> Make(const FrameFormat& in, int threads);
  ~Yuv420Converter();
  Yuv420Converter(const Yuv420Converter&) = delete;
  Yuv420Converter& operator=(const Yuv420Converter&) = delete;

  // Converts a frame (at least in.frameSize bytes) into the Y plane of
  // width rounded up to even x height and the U and V planes of
  // (width + 1) / 2 x (height + 1) / 2, whose rows are strides[i] bytes apart
  // (positive, and with room for libswscale's wide stores: it may write past a
  // row's width, as into the padding of libavcodec's pictures). Reads no byte
  // past the frame's in.frameSize.
  // Returns false when libswscale fails.
  bool Convert(const uint8_t* frame, uint8_t* const planes[3], const int strides[3]);

 private:
  Yuv420Converter() = default;
  void ConvertDirect(const uint8_t* frame, uint8_t* const planes[3], const int strides[3]);

  FrameFormat m_in;
  bool m_direct = false;        // 24 or 32 bits: converted by BgrxRowsToYuv420
  std::vector<uint8_t> m_rows;  // direct: two rows of 32-bit pixels and one of luma
  std::vector<uint8_t> m_wide;  // libswscale: an odd width's frame, one column wider, top row first
  size_t m_wideStride = 0;
  SwsContext* m_scaler = nullptr;
  AVFrame* m_src = nullptr;  // views of the frame and the planes of one call
  AVFrame* m_dst = nullptr;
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
  uint32_t FramesHeld() const final;
  uint32_t PictureDelay() const final;

 protected:
  // Chooses the encoder, its input picture and the declared format for the
  // frames described by in. Returns AVIERR_OK or AVIERR_BADFORMAT.
  virtual HRESULT Plan(const FrameFormat& in, EncoderPlan* plan) = 0;
  // Sets the context's fields and the encoder's options before it opens (size,
  // pixel format and time base are set already). Called again on a restart.
  virtual void Configure(AVCodecContext* context, AVDictionary** options) = 0;
  // Puts a frame (at least in.frameSize bytes) into a picture, whose buffers
  // are writable. Returns false when that fails. With EncoderPlan::overlap it
  // runs on the helper thread while the calling thread encodes the other
  // picture: it may touch only the picture and the state it keeps for
  // converting, never the encoder.
  virtual bool Fill(const uint8_t* frame, AVFrame* picture) = 0;

  const FrameFormat& Input() const { return m_in; }

 private:
  HRESULT Open();
  void Close();
  HRESULT EncodeHeld(SampleSink* sink);
  // At the end: sends the last picture again where the last pictures' times
  // would otherwise be lost (see the .cc).
  HRESULT CarryLastTimes(SampleSink* sink);
  // Writes every packet the encoder has ready. Returns the first failure.
  HRESULT Drain(SampleSink* sink);
  // Takes the frame of a later position: encodes the held picture and
  // converts the frame into the other one, on the helper at the same time
  // when there is one. Returns the encoder's or the sink's failure (and then
  // restarts the encoder and takes nothing), else the conversion's.
  HRESULT EncodeHeldAndFillNext(uint32_t position, const uint8_t* frame, SampleSink* sink);
  void StartHelper();
  void StopHelper();
  void HelperMain();

  FrameFormat m_in;
  EncoderPlan m_plan;
  uint32_t m_scale = 1;
  uint32_t m_rate = 30;
  AVCodecContext* m_context = nullptr;
  AVFrame* m_pictures[2] = {nullptr, nullptr};
  int m_current = 0;  // the picture that holds, or is to hold, the newest frame
  AVPacket* m_packet = nullptr;
  bool m_hasFormat = false;
  bool m_flushed = false;
  bool m_holding = false;  // m_pictures[m_current] holds the frame of m_heldPosition
  uint32_t m_heldPosition = 0;
  bool m_haveLatest = false;  // a frame was taken; m_latest is its position
  uint32_t m_latest = 0;
  // Since the encoder was opened: the positions of the frames sent whose
  // packets are still to come (with the D before them), the packets written,
  // and the position of the first frame.
  std::deque<uint32_t> m_sent;
  uint64_t m_framesSent = 0;
  uint64_t m_packets = 0;
  uint32_t m_firstSent = 0;
  std::vector<uint32_t> m_recent;  // the positions of the last D + 1 frames sent, oldest first
  int m_reorder = 0;               // D, counted as the first packets come out

  // The helper thread, when the plan overlaps and it could be started.
  std::thread m_helper;
  std::mutex m_mutex;
  std::condition_variable m_wake;  // helper: a frame to convert, or stop
  std::condition_variable m_done;  // caller: the conversion is done
  // Guarded by m_mutex: the job the helper takes and its outcome.
  const uint8_t* m_jobFrame = nullptr;
  AVFrame* m_jobPicture = nullptr;
  bool m_jobPending = false;
  bool m_jobOk = false;
  bool m_stop = false;
};

}  // namespace Vartel::Platform::Codecs
