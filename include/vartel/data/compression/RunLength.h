// The run-length format of CompressionType_RunLength (PackBits, as in TIFF 6.0):
//
// The output is a sequence of packets, each a header byte n followed by data:
//   n in 0..127      the next n + 1 bytes are copied literally;
//   n in -127..-1    the next byte is repeated 1 - n times (2 to 128 bytes);
//   n = -128         no operation (never written by the encoder; skipped by the decoder).
// The encoder turns runs of 3 or more equal bytes into repeat packets and keeps
// shorter runs inside literal packets, so the output never exceeds
// n + ceil(n / 128) bytes for n input bytes. A run longer than 128 bytes is split
// into packets of 128; a remainder of 2 becomes its own repeat packet, a
// remainder of 1 starts the following literal packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vartel/data/compression/Compression.h>

namespace Vartel::Data::Compression {

// Largest output of EncodeRunLength for n input bytes.
constexpr size_t RunLengthBound(size_t n) { return n + (n + 127) / 128; }

// Encodes n bytes into out, which must hold RunLengthBound(n) bytes; returns
// the bytes written.
VARTEL_DATALIB_API size_t EncodeRunLength(const uint8_t* in, size_t n, uint8_t* out);

// Decodes n bytes into out, which holds outCapacity bytes. Returns the bytes
// decoded, or -1 when a packet runs past the end of the input or the output
// (out may then hold the packets before the failing one). Never reads outside
// in[0, n) nor writes outside out[0, outCapacity).
// With out null, only counts the decoded size (outCapacity ignored).
VARTEL_DATALIB_API ptrdiff_t DecodeRunLength(const uint8_t* in, size_t n, uint8_t* out, size_t outCapacity);

}  // namespace Vartel::Data::Compression
