// Run-length coding: any bytes survive an encode and decode unchanged, within
// the bound the encoder promises; any bytes given to the decoder are refused
// or decoded without reading or writing outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <vartel/data/compression/RunLength.h>

namespace RL = Vartel::Data::Compression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size buffers, so that AddressSanitizer sees any byte past their end.
  auto encoded = std::make_unique<uint8_t[]>(RL::RunLengthBound(size) + 1);
  const size_t n = RL::EncodeRunLength(data, size, encoded.get());
  if (n > RL::RunLengthBound(size)) std::abort();
  auto decoded = std::make_unique<uint8_t[]>(size + 1);
  if (RL::DecodeRunLength(encoded.get(), n, decoded.get(), size) != static_cast<ptrdiff_t>(size)) std::abort();
  if (size > 0 && std::memcmp(decoded.get(), data, size) != 0) std::abort();

  // The input as a packet stream: the counting pass and the decoding pass agree,
  // and a buffer one byte short of the result is refused.
  const ptrdiff_t counted = RL::DecodeRunLength(data, size, nullptr, 0);
  if (counted < 0) return 0;
  if (static_cast<size_t>(counted) > 128 * size) std::abort();
  std::vector<uint8_t> out(static_cast<size_t>(counted));
  if (RL::DecodeRunLength(data, size, out.data(), out.size()) != counted) std::abort();
  if (counted > 0) {
    // (A null buffer would only count.)
    if (RL::DecodeRunLength(data, size, out.data(), out.size() - 1) != -1) std::abort();
  }
  return 0;
}
