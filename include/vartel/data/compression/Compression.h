// Byte-oriented compressors of the data library.
#pragma once

#include <cstdint>

// VARTEL_DATALIB_API marks what the library exports; VARTEL_DATALIB_LOCAL what
// it shares between its own files only. A DLL exports nothing unmarked.
#if defined(_WIN32)
#if defined(VARTEL_DATALIB_BUILD)
#define VARTEL_DATALIB_API __declspec(dllexport)
#else
#define VARTEL_DATALIB_API __declspec(dllimport)
#endif
#define VARTEL_DATALIB_LOCAL
#else
#if defined(VARTEL_DATALIB_BUILD)
#define VARTEL_DATALIB_API __attribute__((visibility("default")))
#else
#define VARTEL_DATALIB_API
#endif
#define VARTEL_DATALIB_LOCAL __attribute__((visibility("hidden")))
#endif

namespace Vartel::Data::Compression {

// Kinds of compression the factory can make.
enum CompressionType : int32_t {
  // PackBits run-length coding, as TIFF defines it (see RunLength.h for the format).
  CompressionType_RunLength = 0,
};

// A compressor with its own result buffer. Not thread-safe: one caller at a time.
// The object is owned by whoever received it from CompressionFactory and is
// destroyed with delete.
class VARTEL_DATALIB_API Compression {
 public:
  virtual ~Compression();

  // Compresses nSize bytes at pData into the result buffer. Returns false (and
  // leaves an empty result) for a negative size, null data with a size above 0,
  // or when memory runs out. A size of 0 gives an empty result and true.
  virtual bool Compress(const void* pData, int32_t nSize) = 0;

  // Decodes data produced by Compress into the result buffer. Returns false (and
  // leaves an empty result) for malformed input (a packet that passes the end of
  // the input), a negative size, null data with a size above 0, a decoded size
  // above INT32_MAX, or when memory runs out. A size of 0 gives an empty result
  // and true.
  virtual bool Decompress(const void* pData, int32_t nSize) = 0;

  // Byte count of the last result.
  virtual uint32_t GetSize() const = 0;

  // The last result's bytes, owned by this object and valid until the next
  // Compress or Decompress call or its destruction. Null when the result is empty.
  virtual const uint8_t* GetResult() const = 0;

 protected:
  Compression() = default;
  Compression(const Compression&) = delete;
  Compression& operator=(const Compression&) = delete;
};

}  // namespace Vartel::Data::Compression
