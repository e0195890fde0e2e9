// The Compression base class and its run-length implementation.

#include <vartel/data/compression/Compression.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <new>

#include <vartel/data/compression/RunLength.h>

namespace Vartel::Data::Compression {

// Out of line so the class has one home for its vtable: this library.
Compression::~Compression() = default;

namespace {

// PackBits compressor. Keeps one result buffer across calls and only replaces
// it when a result needs more room, so compressing frame after frame of the same
// size allocates once.
class RunLengthCompression final : public Compression {
 public:
  RunLengthCompression() noexcept = default;
  ~RunLengthCompression() override = default;

  bool Compress(const void* pData, int32_t nSize) override {
    size_ = 0;
    if (nSize < 0 || (pData == nullptr && nSize > 0)) return false;
    if (nSize == 0) return true;

    const size_t n = static_cast<size_t>(nSize);
    if (!Reserve(RunLengthBound(n))) return false;
    // RunLengthBound(INT32_MAX) still fits in 32 bits.
    size_ = static_cast<uint32_t>(EncodeRunLength(static_cast<const uint8_t*>(pData), n, buffer_.get()));
    return true;
  }

  bool Decompress(const void* pData, int32_t nSize) override {
    size_ = 0;
    if (nSize < 0 || (pData == nullptr && nSize > 0)) return false;
    if (nSize == 0) return true;

    const auto* in = static_cast<const uint8_t*>(pData);
    const size_t n = static_cast<size_t>(nSize);
    // First walk the packets to learn (and validate) the output size, so the
    // buffer can be sized exactly before anything is written. Results larger
    // than INT32_MAX are refused: they could not be passed back in as a size.
    const ptrdiff_t decoded = DecodeRunLength(in, n, nullptr, 0);
    if (decoded < 0 || decoded > INT32_MAX) return false;
    if (decoded == 0) return true;

    const size_t count = static_cast<size_t>(decoded);
    if (!Reserve(count)) return false;
    if (DecodeRunLength(in, n, buffer_.get(), count) != decoded) return false;
    size_ = static_cast<uint32_t>(count);
    return true;
  }

  uint32_t GetSize() const override { return size_; }

  const uint8_t* GetResult() const override { return size_ != 0 ? buffer_.get() : nullptr; }

 private:
  // Makes the buffer hold at least bytes bytes. The old buffer is released
  // before the new one is allocated, to keep the peak use down; its contents
  // are never needed across calls.
  bool Reserve(size_t bytes) noexcept {
    if (bytes <= capacity_) return true;
    buffer_.reset();
    capacity_ = 0;
    try {
      buffer_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    capacity_ = bytes;
    return true;
  }

  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  uint32_t size_ = 0;
};

}  // namespace

// Used by CompressionFactory; not exported from the library.
VARTEL_DATALIB_LOCAL Compression* NewRunLengthCompression() noexcept {
  return new (std::nothrow) RunLengthCompression();
}

}  // namespace Vartel::Data::Compression
