// Test pictures and recordings for the compressor suites: synthetic frames that
// look like a natural picture (gradients, shapes, mild noise), written through
// the public AVI operations and read back by independent readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vartel/platform/codec_settings.h>
#include <vartel/platform/vfw.h>

#include "support/AviChain.h"
#include "support/Tools.h"

namespace Vartel::Testing {

struct FrameShape {
  int width = 0;
  int height = 0;
  int bits = 24;  // 16 (RGB555), 24 or 32
};

// The uncompressed format declared for such frames (bottom-up BI_RGB).
BITMAPINFOHEADER FormatOf(const FrameShape& shape);
size_t FrameBytes(const FrameShape& shape);

// Picture number n as the DIB bytes a recorder hands in: bottom-up rows padded
// to 4 bytes. Pictures with numbers far apart differ clearly (the shapes move).
std::vector<uint8_t> MakeFrame(const FrameShape& shape, int n);
// The same picture as what a lossless reader gives back: top row first, B, G, R
// per pixel (16-bit pixels widened to 8 bits per channel).
std::vector<uint8_t> ReferenceBgr(const FrameShape& shape, int n);

// One AVIStreamWrite: picture number `picture` at `position`; a `bytes` above
// zero hands in only that many bytes.
struct Shot {
  LONG position;
  int picture;
  size_t bytes = 0;
};

struct RecordResult {
  HRESULT make = AVIERR_OK;       // AVIMakeCompressedStream
  HRESULT setFormat = AVIERR_OK;  // AVIStreamSetFormat
  std::vector<HRESULT> writes;    // one per shot
};

// A new file with one video stream at rate/1 frames a second and a
// compressing stream over it for the options, its format not set yet.
ChainSetup CodecChain(const AVICOMPRESSOPTIONS& options, DWORD rate = 30, RECT frame = {});

// Writes a file through the public operations, with the stream at rate/1 frames a second.
RecordResult Record(const std::string& path, const AVICOMPRESSOPTIONS& options, const FrameShape& shape,
                    const std::vector<Shot>& shots, DWORD rate = 30);

// Options for a handler with an optional state block.
AVICOMPRESSOPTIONS Options(FOURCC handler, const void* parms = nullptr, DWORD cbParms = 0,
                           DWORD quality = ICQUALITY_DEFAULT);

// Peak signal-to-noise ratio of two B, G, R pictures of width x height, taking
// the top-left width x height of b, whose rows are bWidth pixels.
double Psnr(const uint8_t* a, const uint8_t* b, int width, int height, int bWidth);

// The state blocks the tests use.
MJPGSETTINGS MjpgSettings(DWORD subsampling, DWORD threads = 0);
// An MJPG block of version 1, as hosts wrote it before the thread count: 16
// bytes, the header and dwSubsampling.
std::vector<uint8_t> MjpgSettingsV1(DWORD subsampling);
// The H.264 block the tests use most: zero latency, as the stream was before
// B-frames became the default, unless a tune is given.
H264SETTINGS H264Settings(DWORD mode, DWORD threads = 1, DWORD tune = H264_TUNE_ZEROLATENCY);
ZMBVSETTINGS ZmbvSettings(DWORD level = 6, DWORD range = 1, DWORD keyInterval = 300);

}  // namespace Vartel::Testing
