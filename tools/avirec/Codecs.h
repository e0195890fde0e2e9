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

// Prints every known code with whether it is installed. Returns the exit code.
int RunCodecs();

}  // namespace Avirec
