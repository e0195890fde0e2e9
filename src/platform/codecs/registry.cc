// The installed compressors.
#include "platform/codecs/codec.h"

namespace Vartel::Platform::Codecs {

HRESULT MakeCompressor(const AVICOMPRESSOPTIONS& options, std::unique_ptr<Compressor>* out) {
  if (options.fccHandler == 0 || options.fccHandler == comptypeDIB) {
    *out = MakeUncompressed();
    return AVIERR_OK;
  }
  return AVIERR_NOCOMPRESSOR;
}

}  // namespace Vartel::Platform::Codecs
