// Which compressors are installed, found the way a host finds out: by laying
// a compressing stream over a stream of a throwaway file.
#pragma once

#include <string>

#include <vartel/platform/vfw.h>

namespace Avirec {

// Opens a throwaway file in the temporary folder ($TMPDIR, else /tmp), makes a
// compressing stream with options over its video stream and declares the
// frame format; then removes the file. Returns AVIERR_OK when a recording
// with these options and this format can start, AVIERR_NOCOMPRESSOR when the
// compressor is not installed, or the code the AVI library gave. The output
// of the recording is never touched.
HRESULT ProbeCompressor(const AVICOMPRESSOPTIONS& options, int width, int height, int bitCount, int frameRate);

// The codes `avirec codecs` asks about, "DIB " first.
struct KnownCodec {
  FOURCC handler;
  const char* name;
};
const KnownCodec* KnownCodecs(size_t* count);

// The compressor a recording uses when none is asked for: H264 where it is
// installed (libavcodec is there), else MJPG. Asked once per process.
FOURCC DefaultCodec();

// True when the compressor is installed ("DIB " always is), as the registry
// lists it; it may still refuse a frame size, which ProbeCompressor tells.
bool CompressorInstalled(FOURCC handler);

// True when the installed compressor's options honour a quality
// (AVICOMPRESSOPTIONS dwQuality).
bool HonoursQuality(FOURCC handler);

// What the frame's width and height must be multiples of for the installed
// compressor that the options name, with their state block, to record the
// size asked for (as the compressor's own description in the registry says):
// 1 for any size, and for a compressor that is not installed (which the
// probe then reports).
int SizeStep(const AVICOMPRESSOPTIONS& options);

// Prints every known code with whether it is installed, which one is the
// default, and what each one's options and settings are. Returns the exit code.
int RunCodecs();

}  // namespace Avirec
