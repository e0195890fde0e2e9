// Makes the data library's compressors.
#pragma once

#include <vartel/data/compression/Compression.h>

namespace Vartel::Data::Compression {

class VARTEL_DATALIB_API CompressionFactory {
 public:
  CompressionFactory();
  virtual ~CompressionFactory();

  // A new compressor of the given kind, owned by the caller (delete it), or
  // null for an unknown kind or when memory runs out. Never throws.
  static Compression* NewCompression(CompressionType type);
};

}  // namespace Vartel::Data::Compression
