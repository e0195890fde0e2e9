/*
 * Turns failures into text for the user: DescribeResult words an AVI code, and Fail prints a
 * finished message to stderr and hands back the exit code.
 */
#include "Results.h"

#include <cstdio>

#include <vartel/platform/win32.h>

namespace Avirec {

int Fail(int code, const std::string& message) {
  // The message goes in as an argument, not as the format, so a percent sign in a file name prints
  // as it is.
  std::fprintf(stderr, "avirec: %s\n", message.c_str());
  return code;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// The texts are lower-case fragments without a full stop, because callers such as RunRepair and
// DescribeWriteFailure set them after a colon and may append more.
std::string DescribeResult(long hr) {
  switch (static_cast<HRESULT>(hr)) {
    case AVIERR_OK:
      return "success";
    case AVIERR_BADPARAM:
      return "a bad parameter (AVIERR_BADPARAM)";
    case AVIERR_ERROR:
      return "the recording could not go on (AVIERR_ERROR)";
    case AVIERR_FILEOPEN:
      return "the file could not be created (AVIERR_FILEOPEN)";
    case AVIERR_FILEWRITE:
      return "the file could not be written (AVIERR_FILEWRITE)";
    case AVIERR_NOCOMPRESSOR:
      return "the compressor is not installed (AVIERR_NOCOMPRESSOR)";
    case AVIERR_BADFORMAT:
      return "the frame format is not supported (AVIERR_BADFORMAT)";
    case AVIERR_MEMORY:
      return "out of memory (AVIERR_MEMORY)";
    case AVIERR_UNSUPPORTED:
      return "not supported (AVIERR_UNSUPPORTED)";
    case AVIERR_BADSIZE:
      return "a bad size (AVIERR_BADSIZE)";
    case AVIERR_BADFLAGS:
      return "bad flags (AVIERR_BADFLAGS)";
    case AVIERR_BADHANDLE:
      return "a bad handle (AVIERR_BADHANDLE)";
    case AVIERR_INTERNAL:
      return "an internal error of the AVI library (AVIERR_INTERNAL)";
    case AVIERR_FILEREAD:
      return "the file could not be read (AVIERR_FILEREAD)";
    case AVIERR_COMPRESSOR:
      return "the compressor failed (AVIERR_COMPRESSOR)";
    case AVIERR_CANTCOMPRESS:
      return "the compressor cannot compress this format (AVIERR_CANTCOMPRESS)";
    case AVIERR_READONLY:
      return "the file is read-only (AVIERR_READONLY)";
    case AVIERR_NODATA:
      return "no data (AVIERR_NODATA)";
    case AVIERR_BUFFERTOOSMALL:
      return "a buffer is too small (AVIERR_BUFFERTOOSMALL)";
    case AVIERR_USERABORT:
      return "cancelled (AVIERR_USERABORT)";
    default: {
      char text[48];
      // Where long has 64 bits, a negative code is sign-extended; the mask keeps its low 32 bits,
      // so -1 prints as 0xFFFFFFFF, not as sixteen digits.
      std::snprintf(text, sizeof text, "error 0x%08lX", static_cast<unsigned long>(hr) & 0xFFFFFFFFul);
      return text;
    }
  }
}

}  // namespace Avirec
