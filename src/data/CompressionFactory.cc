// Creates compressors by type.

#include <vartel/data/compression/CompressionFactory.h>

namespace Vartel::Data::Compression {

// Defined in Compression.cc next to the class it creates; null when out of memory.
VARTEL_DATALIB_LOCAL Compression* NewRunLengthCompression() noexcept;

CompressionFactory::CompressionFactory() = default;

CompressionFactory::~CompressionFactory() = default;

Compression* CompressionFactory::NewCompression(CompressionType type) {
  switch (type) {
    case CompressionType_RunLength:
      return NewRunLengthCompression();
  }
  return nullptr;
}

}  // namespace Vartel::Data::Compression
