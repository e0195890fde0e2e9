// Tests of the PackBits coder and the run-length Compression object.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <vartel/data/compression/Compression.h>
#include <vartel/data/compression/CompressionFactory.h>
#include <vartel/data/compression/RunLength.h>

namespace {

using namespace Vartel::Data::Compression;
using Bytes = std::vector<uint8_t>;

Bytes Repeat(size_t n, uint8_t value) { return Bytes(n, value); }

// n bytes in which no two neighbours are equal.
Bytes Distinct(size_t n, uint8_t first = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Alternating runs and literals of random lengths, so packet boundaries land
// everywhere relative to the 128-byte packet limit.
Bytes RandomRunsAndLiterals(size_t segments, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out;
  for (size_t s = 0; s < segments; ++s) {
    const size_t len = 1 + gen() % 300;
    if (s % 2 == 0) {
      out.insert(out.end(), len, static_cast<uint8_t>(gen()));
    } else {
      for (size_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(gen()));
    }
  }
  return out;
}

// One 1920-pixel row of a 24-bit desktop capture: grey background (R=G=B, so
// long byte runs), a white window with dark text pixels, a coloured title bar
// (repeating 3-byte pixels, no byte runs) and a photo-like gradient.
Bytes ScreenRow() {
  Bytes row;
  auto pixel = [&row](uint8_t b, uint8_t g, uint8_t r) { row.insert(row.end(), {b, g, r}); };
  for (int x = 0; x < 400; ++x) pixel(0x3A, 0x3A, 0x3A);
  for (int x = 400; x < 1400; ++x) {
    const bool ink = (x * 7) % 11 < 2;
    ink ? pixel(0x10, 0x10, 0x10) : pixel(0xFF, 0xFF, 0xFF);
  }
  for (int x = 1400; x < 1600; ++x) pixel(0x80, 0x40, 0x20);
  for (int x = 1600; x < 1920; ++x) pixel(static_cast<uint8_t>(x), static_cast<uint8_t>(x / 2), 0x90);
  return row;
}

// Straightforward byte-at-a-time encoder following the same packet rules
// (runs of 3 or more become repeat packets, split at 128, a leftover of 2 is a
// repeat packet, a leftover of 1 starts the next literal). The library's
// scanning encoder must produce identical bytes.
Bytes ReferenceEncode(const Bytes& in) {
  Bytes out;
  size_t literalStart = 0;
  auto flush = [&](size_t end) {
    while (literalStart < end) {
      const size_t chunk = std::min<size_t>(128, end - literalStart);
      out.push_back(static_cast<uint8_t>(chunk - 1));
      out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(literalStart),
                 in.begin() + static_cast<ptrdiff_t>(literalStart + chunk));
      literalStart += chunk;
    }
  };
  size_t i = 0;
  while (i < in.size()) {
    size_t j = i;
    while (j < in.size() && in[j] == in[i]) ++j;
    size_t run = j - i;
    if (run >= 3) {
      flush(i);
      for (; run >= 128; run -= 128) out.insert(out.end(), {0x81, in[i]});
      if (run >= 2) {
        out.insert(out.end(), {static_cast<uint8_t>(257 - run), in[i]});
        run = 0;
      }
      literalStart = j - run;
    }
    i = j;
  }
  flush(in.size());
  return out;
}

// Encodes into a buffer of exactly RunLengthBound bytes, so that the address
// sanitizer catches any write beyond the promised bound.
Bytes Encode(const Bytes& in) {
  Bytes out(RunLengthBound(in.size()));
  const size_t written = EncodeRunLength(in.data(), in.size(), out.data());
  EXPECT_LE(written, out.size());
  out.resize(std::min(written, out.size()));
  return out;
}

std::optional<Bytes> Decode(const Bytes& in) {
  const ptrdiff_t count = DecodeRunLength(in.data(), in.size(), nullptr, 0);
  if (count < 0) return std::nullopt;
  Bytes out(static_cast<size_t>(count));
  const ptrdiff_t written = DecodeRunLength(in.data(), in.size(), out.data(), out.size());
  EXPECT_EQ(written, count);
  if (written != count) return std::nullopt;
  return out;
}

struct InputCase {
  const char* description;
  Bytes input;
};

std::vector<InputCase> RoundTripCases() {
  Bytes pairs;
  for (int i = 0; i < 150; ++i) pairs.insert(pairs.end(), 2, static_cast<uint8_t>(i));
  Bytes triplesAndSingles;
  for (int i = 0; i < 100; ++i) triplesAndSingles.insert(triplesAndSingles.end(), {0xAA, 0xAA, 0xAA, 0x01});
  Bytes alternating;
  for (int i = 0; i < 300; ++i) alternating.push_back(i % 2 ? 0x55 : 0xAA);

  return {
      {"empty", {}},
      {"one byte", {0x42}},
      {"127-byte literal", Distinct(127)},
      {"128-byte literal", Distinct(128)},
      {"129-byte literal", Distinct(129)},
      {"130-byte literal", Distinct(130)},
      {"run of 2", Repeat(2, 0xAA)},
      {"run of 3", Repeat(3, 0xAA)},
      {"run of 128", Repeat(128, 0x00)},
      {"run of 129", Repeat(129, 0xFF)},
      {"run of 300", Repeat(300, 0x80)},
      {"literal, run, literal", Cat({Distinct(50), Repeat(200, 7), Distinct(50, 9)})},
      {"run of 129 then a literal", Cat({Repeat(129, 5), Distinct(10, 6)})},
      {"alternating AA 55", alternating},
      {"pairs of equal bytes", pairs},
      {"runs of 3 between single bytes", triplesAndSingles},
      {"random bytes", Random(5000, 20240601)},
      {"random runs and literals", RandomRunsAndLiterals(400, 7)},
      {"24-bit screen row", ScreenRow()},
  };
}

TEST(RunLengthTest, RoundTripsWithinBound) {
  for (const InputCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.description);
    const Bytes encoded = Encode(c.input);
    EXPECT_LE(encoded.size(), RunLengthBound(c.input.size()));
    EXPECT_EQ(encoded, ReferenceEncode(c.input));
    // The encoder never writes the no-op header.
    for (size_t p = 0; p < encoded.size();) {
      const int header = static_cast<int8_t>(encoded[p]);
      ASSERT_NE(header, -128) << "at " << p;
      p += header >= 0 ? static_cast<size_t>(header) + 2 : 2;
    }

    const std::optional<Bytes> decoded = Decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.input);

    // One byte less room than the data needs must be refused, and the byte just
    // past the allowed room left alone. (The buffer is never null here: a null
    // output means counting only.)
    if (!c.input.empty()) {
      Bytes out(c.input.size(), 0xEE);
      EXPECT_EQ(DecodeRunLength(encoded.data(), encoded.size(), out.data(), out.size() - 1), -1);
      EXPECT_EQ(out.back(), 0xEE);
    }
  }
}

// Puts runs of every short length at every offset into bytes without runs, so
// the vector scans see a run start and end at each position of their blocks
// and at the end of the input.
TEST(RunLengthTest, RunsAtEveryOffsetMatchReference) {
  for (size_t total : {size_t{40}, size_t{100}}) {
    for (size_t offset = 0; offset < total; ++offset) {
      for (size_t len = 1; offset + len <= total && len <= 40; ++len) {
        Bytes input = Distinct(total, 1);
        std::fill_n(input.begin() + static_cast<ptrdiff_t>(offset), len, uint8_t{0});
        SCOPED_TRACE("total " + std::to_string(total) + ", run of " + std::to_string(len) + " at " +
                     std::to_string(offset));
        const Bytes encoded = Encode(input);
        ASSERT_EQ(encoded, ReferenceEncode(input));
        ASSERT_EQ(Decode(encoded), input);
      }
    }
  }
}

TEST(RunLengthTest, EncodesKnownVectors) {
  struct Case {
    const char* description;
    Bytes input;
    Bytes expected;
  };
  const Case cases[] = {
      {"TIFF example",
       {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x80, 0x00,
        0x2A, 0x22, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
       {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03, 0x80, 0x00, 0x2A, 0x22, 0xF7, 0xAA}},
      {"empty", {}, {}},
      {"one byte", {0x80}, {0x00, 0x80}},
      {"run of 2 stays literal", {0xAA, 0xAA}, {0x01, 0xAA, 0xAA}},
      {"run of 3", {0xAA, 0xAA, 0xAA}, {0xFE, 0xAA}},
      {"run of 2 before a run of 3", {0xAA, 0xAA, 0xBB, 0xBB, 0xBB}, {0x01, 0xAA, 0xAA, 0xFE, 0xBB}},
      {"run of 128", Repeat(128, 0xAA), {0x81, 0xAA}},
      {"run of 129 leaves one literal byte", Repeat(129, 0xAA), {0x81, 0xAA, 0x00, 0xAA}},
      {"run of 130 leaves a run of 2", Repeat(130, 0xAA), {0x81, 0xAA, 0xFF, 0xAA}},
      {"run of 300", Repeat(300, 0x11), {0x81, 0x11, 0x81, 0x11, 0xD5, 0x11}},
      {"leftover run byte joins the next literal",
       Cat({Repeat(129, 0xAA), {0x01, 0x02}}),
       {0x81, 0xAA, 0x02, 0xAA, 0x01, 0x02}},
      {"128-byte literal", Distinct(128), Cat({{0x7F}, Distinct(128)})},
      {"129-byte literal", Distinct(129), Cat({{0x7F}, Distinct(128), {0x00, 128}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(Encode(c.input), c.expected);
    EXPECT_EQ(Decode(c.expected), c.input);
  }
}

TEST(RunLengthTest, DecoderRejectsTruncatedInput) {
  struct Case {
    const char* description;
    Bytes input;
  };
  const Case cases[] = {
      {"literal header alone", {0x00}},
      {"literal one byte short", {0x02, 0x01, 0x02}},
      {"longest literal one byte short", Cat({{0x7F}, Distinct(127)})},
      {"repeat header alone", {0xFE}},
      {"valid packet then a truncated literal", {0xFE, 0xAA, 0x05, 0x01}},
      {"valid packet then a lone repeat header", {0x00, 0x01, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(DecodeRunLength(c.input.data(), c.input.size(), nullptr, 0), -1);
    Bytes out(1024);
    EXPECT_EQ(DecodeRunLength(c.input.data(), c.input.size(), out.data(), out.size()), -1);
  }
}

TEST(RunLengthTest, DecoderSkipsNoOpHeaders) {
  struct Case {
    const char* description;
    Bytes input;
    Bytes expected;
  };
  const Case cases[] = {
      {"no-op alone", {0x80}, {}},
      {"no-ops around packets", {0x80, 0xFE, 0xAA, 0x80, 0x80, 0x00, 0x05, 0x80}, {0xAA, 0xAA, 0xAA, 0x05}},
      // A no-op takes no data byte: the 0x80 that follows one is a header again.
      {"no-op before a literal", {0x80, 0x01, 0x80, 0x80}, {0x80, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(Decode(c.input), c.expected);
  }
}

TEST(RunLengthTest, DecoderNeverWritesPastCapacity) {
  struct Case {
    const char* description;
    Bytes input;
    size_t capacity;
  };
  const Case cases[] = {
      {"repeat larger than the buffer", {0xFE, 0xAA}, 2},
      {"literal larger than the buffer", {0x03, 1, 2, 3, 4}, 3},
      {"second packet overflows", {0x00, 0x01, 0xFF, 0x02}, 2},
      {"no room at all", {0x00, 0x01}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes out(c.capacity + 16, 0xEE);
    EXPECT_EQ(DecodeRunLength(c.input.data(), c.input.size(), out.data(), c.capacity), -1);
    EXPECT_TRUE(
        std::all_of(out.begin() + static_cast<ptrdiff_t>(c.capacity), out.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

std::unique_ptr<Compression> MakeRunLength() {
  return std::unique_ptr<Compression>(CompressionFactory::NewCompression(CompressionType_RunLength));
}

Bytes ResultOf(const Compression& c) {
  if (c.GetResult() == nullptr) return {};
  return Bytes(c.GetResult(), c.GetResult() + c.GetSize());
}

TEST(CompressionFactoryTest, UnknownTypeGivesNull) {
  for (int32_t type : {1, -1, 255, INT32_MAX}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Compression> c(CompressionFactory::NewCompression(static_cast<CompressionType>(type)));
    EXPECT_EQ(c, nullptr);
  }
}

TEST(CompressionFactoryTest, RunLengthTypeRoundTrips) {
  std::unique_ptr<Compression> c = MakeRunLength();
  ASSERT_NE(c, nullptr);

  const Bytes input = ScreenRow();
  ASSERT_TRUE(c->Compress(input.data(), static_cast<int32_t>(input.size())));
  const Bytes compressed = ResultOf(*c);
  EXPECT_EQ(compressed, Encode(input));
  EXPECT_LT(compressed.size(), input.size());

  ASSERT_TRUE(c->Decompress(compressed.data(), static_cast<int32_t>(compressed.size())));
  EXPECT_EQ(ResultOf(*c), input);
}

TEST(RunLengthCompressionTest, RejectsBadArgumentsWithEmptyResult) {
  const Bytes data = Repeat(10, 0x33);
  struct Case {
    const char* description;
    const void* data;
    int32_t size;
  };
  const Case cases[] = {
      {"negative size", data.data(), -1},
      {"most negative size", data.data(), INT32_MIN},
      {"null data", nullptr, 10},
  };
  std::unique_ptr<Compression> c = MakeRunLength();
  ASSERT_NE(c, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.description);
    // Start each call from a non-empty result so clearing it is observable.
    ASSERT_TRUE(c->Compress(data.data(), static_cast<int32_t>(data.size())));
    ASSERT_NE(c->GetSize(), 0u);
    EXPECT_FALSE(c->Compress(k.data, k.size));
    EXPECT_EQ(c->GetSize(), 0u);
    EXPECT_EQ(c->GetResult(), nullptr);

    ASSERT_TRUE(c->Compress(data.data(), static_cast<int32_t>(data.size())));
    EXPECT_FALSE(c->Decompress(k.data, k.size));
    EXPECT_EQ(c->GetSize(), 0u);
    EXPECT_EQ(c->GetResult(), nullptr);
  }
}

TEST(RunLengthCompressionTest, ZeroSizeGivesEmptyResult) {
  const Bytes data = Repeat(10, 0x33);
  std::unique_ptr<Compression> c = MakeRunLength();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetSize(), 0u);
  EXPECT_EQ(c->GetResult(), nullptr);
  for (const void* p : {static_cast<const void*>(data.data()), static_cast<const void*>(nullptr)}) {
    SCOPED_TRACE(p ? "with data" : "null data");
    ASSERT_TRUE(c->Compress(data.data(), static_cast<int32_t>(data.size())));
    EXPECT_TRUE(c->Compress(p, 0));
    EXPECT_EQ(c->GetSize(), 0u);
    EXPECT_EQ(c->GetResult(), nullptr);

    ASSERT_TRUE(c->Compress(data.data(), static_cast<int32_t>(data.size())));
    EXPECT_TRUE(c->Decompress(p, 0));
    EXPECT_EQ(c->GetSize(), 0u);
    EXPECT_EQ(c->GetResult(), nullptr);
  }
}

TEST(RunLengthCompressionTest, DecompressRejectsMalformedInput) {
  // 2^24 + 1 repeat packets of 128 bytes decode to just over 2 GiB, more than an
  // int32_t size can describe.
  Bytes oversized;
  for (size_t i = 0; i < (size_t{1} << 24) + 1; ++i) oversized.insert(oversized.end(), {0x81, 0x00});
  struct Case {
    const char* description;
    Bytes input;
  };
  const Case cases[] = {
      {"truncated literal", {0x04, 0x01, 0x02}},
      {"repeat header without its byte", {0xFE, 0xAA, 0xFE}},
      {"result larger than INT32_MAX", std::move(oversized)},
  };
  std::unique_ptr<Compression> c = MakeRunLength();
  ASSERT_NE(c, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.description);
    ASSERT_TRUE(c->Decompress(Bytes{0xFE, 0x01}.data(), 2));
    EXPECT_FALSE(c->Decompress(k.input.data(), static_cast<int32_t>(k.input.size())));
    EXPECT_EQ(c->GetSize(), 0u);
    EXPECT_EQ(c->GetResult(), nullptr);
  }
}

// The object keeps its buffer between calls: a smaller result after a larger
// one must carry the new size and bytes (no leftovers), and a larger one after
// that must grow the buffer again.
TEST(RunLengthCompressionTest, ResultBufferIsReusedAcrossSizes) {
  const Bytes large = Random(20000, 99);
  const Bytes small = Cat({Repeat(5, 0x10), Distinct(3, 0x20)});
  const Bytes larger = RandomRunsAndLiterals(300, 3);
  std::unique_ptr<Compression> c = MakeRunLength();
  ASSERT_NE(c, nullptr);

  for (const Bytes* input : {&large, &small, &larger, &small}) {
    SCOPED_TRACE(input->size());
    ASSERT_TRUE(c->Compress(input->data(), static_cast<int32_t>(input->size())));
    const Bytes compressed = ResultOf(*c);
    EXPECT_EQ(compressed, Encode(*input));
    ASSERT_TRUE(c->Decompress(compressed.data(), static_cast<int32_t>(compressed.size())));
    EXPECT_EQ(ResultOf(*c), *input);
  }
}

}  // namespace
