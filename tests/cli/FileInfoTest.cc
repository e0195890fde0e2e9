// The file parser of `avirec info`, fed bytes: well-formed files of the
// shapes AVI writers make, damaged ones, and random damage, where it must
// neither read outside the bytes nor call an inconsistent file sound.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FileInfo.h"

namespace Avirec {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
// Byte by byte: GCC 12 at -O2 warns falsely about a ranged insert here.
void PutId(Bytes* b, const char* id) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(id[i]));
}
void Set32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes Chunk(const char* id, const Bytes& body) {
  Bytes b;
  PutId(&b, id);
  Put32(&b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) b.push_back(0);
  return b;
}

Bytes List(const char* type, const Bytes& body) {
  Bytes inner;
  PutId(&inner, type);
  inner.insert(inner.end(), body.begin(), body.end());
  return Chunk("LIST", inner);
}

struct Sample {
  uint32_t size;  // 0: an empty sample
  bool key;
};

// The shape of a file to build; the defaults make a sound one.
struct Shape {
  std::vector<Sample> samples = {{6000, true}, {0, false}, {5999, false}, {6000, true}};
  const char* handler = "MJPG";
  const char* compression = "MJPG";
  bool audioFirst = false;       // a sound stream before the video, as muxers write
  bool pcm = false;              // its format is 44.1 kHz stereo 16-bit PCM (else all zeros)
  bool absoluteOffsets = false;  // index offsets from the start of the file
  bool index = true;
  bool videoFormat = true;
  int lengthOff = 0;  // added to strh dwLength
  int totalOff = 0;   // added to avih dwTotalFrames
};

Bytes StreamHeader(const char* type, const char* handler, uint32_t rate, uint32_t length) {
  Bytes h;
  PutId(&h, type);
  PutId(&h, handler);
  for (int i = 0; i < 3; ++i) Put32(&h, 0);  // dwFlags, wPriority + wLanguage, dwInitialFrames
  Put32(&h, 1);                              // dwScale
  Put32(&h, rate);                           // dwRate
  Put32(&h, 0);                              // dwStart
  Put32(&h, length);                         // dwLength
  for (int i = 0; i < 3; ++i) Put32(&h, 0);  // dwSuggestedBufferSize, dwQuality, dwSampleSize
  for (int i = 0; i < 4; ++i) Put16(&h, 0);  // rcFrame
  return Chunk("strh", h);
}

Bytes Build(const Shape& s) {
  const auto frames = static_cast<uint32_t>(s.samples.size());
  Bytes avih;
  Put32(&avih, 100000);  // dwMicroSecPerFrame
  for (int i = 0; i < 3; ++i) Put32(&avih, 0);
  Put32(&avih, frames + static_cast<uint32_t>(s.totalOff));  // dwTotalFrames
  Put32(&avih, 0);
  Put32(&avih, s.audioFirst ? 2 : 1);  // dwStreams
  Put32(&avih, 0);
  Put32(&avih, 320);  // dwWidth
  Put32(&avih, 240);  // dwHeight
  for (int i = 0; i < 4; ++i) Put32(&avih, 0);

  Bytes format;
  Put32(&format, 40);
  Put32(&format, 320);
  Put32(&format, 240);
  Put16(&format, 1);
  Put16(&format, 24);
  PutId(&format, s.compression);
  for (int i = 0; i < 5; ++i) Put32(&format, 0);

  Bytes hdrl = Chunk("avih", avih);
  const std::string video = s.audioFirst ? "01" : "00";
  if (s.audioFirst) {
    Bytes audio = StreamHeader("auds", "\0\0\0\0", 44100, 10);
    Bytes waveFormat;
    if (s.pcm) {
      Put16(&waveFormat, 1);          // wFormatTag: PCM
      Put16(&waveFormat, 2);          // nChannels
      Put32(&waveFormat, 44100);      // nSamplesPerSec
      Put32(&waveFormat, 44100 * 4);  // nAvgBytesPerSec
      Put16(&waveFormat, 4);          // nBlockAlign
      Put16(&waveFormat, 16);         // wBitsPerSample
      Put16(&waveFormat, 0);          // cbSize
    } else {
      waveFormat = Bytes(18, 0);
    }
    const Bytes wave = Chunk("strf", waveFormat);
    audio.insert(audio.end(), wave.begin(), wave.end());
    const Bytes strl = List("strl", audio);
    hdrl.insert(hdrl.end(), strl.begin(), strl.end());
  }
  Bytes strl = StreamHeader("vids", s.handler, 10, frames + static_cast<uint32_t>(s.lengthOff));
  if (s.videoFormat) {
    const Bytes strf = Chunk("strf", format);
    strl.insert(strl.end(), strf.begin(), strf.end());
  }
  const Bytes strlList = List("strl", strl);
  hdrl.insert(hdrl.end(), strlList.begin(), strlList.end());

  Bytes body;
  const Bytes hdrlList = List("hdrl", hdrl);
  body.insert(body.end(), hdrlList.begin(), hdrlList.end());
  // 'movi': the chunks, with a sound chunk among them when there is sound.
  Bytes movi;
  Bytes index;
  const size_t moviFourcc = 12 + body.size() + 8;
  for (size_t i = 0; i < s.samples.size(); ++i) {
    if (s.audioFirst) {
      const Bytes wb = Chunk("00wb", Bytes(100, 1));
      PutId(&index, "00wb");
      Put32(&index, 0x10);
      Put32(&index, static_cast<uint32_t>(4 + movi.size() + (s.absoluteOffsets ? moviFourcc : 0)));
      Put32(&index, 100);
      movi.insert(movi.end(), wb.begin(), wb.end());
    }
    const std::string id = video + "dc";
    PutId(&index, id.c_str());
    Put32(&index, s.samples[i].key ? 0x10 : 0);
    Put32(&index, static_cast<uint32_t>(4 + movi.size() + (s.absoluteOffsets ? moviFourcc : 0)));
    Put32(&index, s.samples[i].size);
    const Bytes ck = Chunk(id.c_str(), Bytes(s.samples[i].size, static_cast<uint8_t>(i)));
    movi.insert(movi.end(), ck.begin(), ck.end());
  }
  const Bytes moviList = List("movi", movi);
  body.insert(body.end(), moviList.begin(), moviList.end());
  if (s.index) {
    const Bytes idx1 = Chunk("idx1", index);
    body.insert(body.end(), idx1.begin(), idx1.end());
  }
  Bytes file;
  PutId(&file, "RIFF");
  Put32(&file, static_cast<uint32_t>(4 + body.size()));
  PutId(&file, "AVI ");
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Parses a copy of exactly the bytes, so that a read past them is caught by
// the address sanitizer.
std::string Parse(const Bytes& bytes, FileInfo* info) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return ParseFileInfo(copy.get(), bytes.size(), info);
}

size_t Find(const Bytes& b, const char* id) {
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::memcmp(&b[i], id, 4) == 0) return i;
  }
  return std::string::npos;
}

// The sound stream beside the video: its format, and the samples its chunks
// hold (four chunks of 100 bytes: 25 stereo 16-bit samples each).
TEST(FileInfoTest, TheSoundStreamIsDescribed) {
  Shape shape;
  shape.audioFirst = true;
  shape.pcm = true;
  const Bytes bytes = Build(shape);
  FileInfo info;
  ASSERT_EQ(Parse(bytes, &info), "");
  ASSERT_TRUE(info.sound);
  EXPECT_EQ(info.audio.formatTag, 1u);
  EXPECT_EQ(info.audio.channels, 2u);
  EXPECT_EQ(info.audio.rate, 44100u);
  EXPECT_EQ(info.audio.bits, 16u);
  EXPECT_EQ(info.audio.chunks, 4u);
  EXPECT_EQ(info.audio.samples, 100u);
  EXPECT_EQ(info.samples, 4u) << "the video's samples are its own";
  // A file without sound says so.
  ASSERT_EQ(Parse(Build(Shape{}), &info), "");
  EXPECT_FALSE(info.sound);
}

TEST(FileInfoTest, SoundFiles) {
  Shape plain;
  Shape audio;
  audio.audioFirst = true;
  Shape absolute;
  absolute.absoluteOffsets = true;
  Shape uncompressed;
  uncompressed.handler = "DIB ";
  uncompressed.compression = "\0\0\0\0";
  Shape none;
  none.samples.clear();
  const struct {
    const char* description;
    const Shape* shape;
    uint32_t samples, pictures, empty, keys;
    const char* compressor;
    const char* handler;
  } cases[] = {
      {"pictures, an empty sample and an odd-sized chunk", &plain, 4, 3, 1, 2, "MJPG", "MJPG"},
      {"a sound stream first: only the video counts", &audio, 4, 3, 1, 2, "MJPG", "MJPG"},
      {"index offsets from the start of the file", &absolute, 4, 3, 1, 2, "MJPG", "MJPG"},
      {"uncompressed frames", &uncompressed, 4, 3, 1, 2, "RGB", "DIB "},
      {"no samples at all", &none, 0, 0, 0, 0, "MJPG", "MJPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes bytes = Build(*c.shape);
    FileInfo info;
    ASSERT_EQ(Parse(bytes, &info), "");
    EXPECT_EQ(info.fileSize, bytes.size());
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.bitCount, 24u);
    EXPECT_EQ(info.rate, 10u);
    EXPECT_EQ(info.scale, 1u);
    EXPECT_EQ(info.samples, c.samples);
    EXPECT_EQ(info.pictures, c.pictures);
    EXPECT_EQ(info.empty, c.empty);
    EXPECT_EQ(info.keyFrames, c.keys);
    EXPECT_EQ(info.compressor, c.compressor);
    EXPECT_EQ(info.handler, c.handler);
    EXPECT_DOUBLE_EQ(info.Duration(), c.samples / 10.0);
  }
}

TEST(FileInfoTest, DamagedFiles) {
  const Bytes sound = Build(Shape{});
  const size_t idx1 = Find(sound, "idx1");
  const size_t movi = Find(sound, "movi");
  ASSERT_NE(idx1, std::string::npos);
  ASSERT_NE(movi, std::string::npos);
  Shape noIndex;
  noIndex.index = false;
  Shape noFormat;
  noFormat.videoFormat = false;
  Shape length;
  length.lengthOff = 1;
  Shape total;
  total.totalOff = -1;

  Bytes cutInHalf(sound.begin(), sound.begin() + static_cast<ptrdiff_t>(sound.size() / 2));
  Bytes cutByOne(sound.begin(), sound.end() - 1);
  Bytes cutInIndex(sound.begin(), sound.begin() + static_cast<ptrdiff_t>(idx1 + 20));
  Bytes trailing = sound;
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  Bytes riffSmall = sound;
  Set32(&riffSmall, 4, 2);
  // The index's last entry cut to half its length, with every size fixed to match.
  Bytes tornIndex(sound.begin(), sound.begin() + static_cast<ptrdiff_t>(idx1 + 8 + 16 * 3 + 8));
  Set32(&tornIndex, idx1 + 4, 16 * 3 + 8);
  Set32(&tornIndex, 4, static_cast<uint32_t>(tornIndex.size() - 8));
  Bytes wrongOffset = sound;
  Set32(&wrongOffset, idx1 + 8 + 16 + 8, 12345);  // the second entry's offset
  Bytes wrongSize = sound;
  Set32(&wrongSize, idx1 + 8 + 12, 6001);  // the first entry's size
  Bytes chunkTooLong = sound;
  Set32(&chunkTooLong, movi + 4 + 4, 1u << 30);  // the first chunk's size
  Bytes notAvi = sound;
  std::memcpy(&notAvi[8], "WAVE", 4);
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};

  const struct {
    const char* description;
    Bytes bytes;
    const char* problem;
  } cases[] = {
      {"cut in half", cutInHalf, "shorter than its RIFF header"},
      {"one byte short", cutByOne, "shorter than its RIFF header"},
      {"cut inside the index", cutInIndex, "shorter than its RIFF header"},
      {"bytes after the RIFF form", trailing, "follow the end"},
      {"a RIFF size below its own header", riffSmall, "too small"},
      {"never completed: no index", Build(noIndex), "no index"},
      {"no video format", Build(noFormat), "no video stream"},
      {"an index ending in a partial entry", tornIndex, "not a whole number of entries"},
      {"an index entry with a wrong offset", wrongOffset, "does not match its chunk"},
      {"an index entry with a wrong size", wrongSize, "does not match its chunk"},
      {"a chunk longer than its list", chunkTooLong, "does not match its chunk"},
      {"the stream header's length off by one", Build(length), "stream header counts 5"},
      {"the main header's count off by one", Build(total), "main header counts 3"},
      {"another RIFF form", notAvi, "not an AVI file"},
      {"text", text, "not an AVI file"},
      {"nothing", Bytes{}, "not an AVI file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    FileInfo info;
    const std::string problem = Parse(c.bytes, &info);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << "said: " << problem;
  }
}

// Random damage of a sound file: flipped bytes, sizes and offsets set to
// anything, and cuts. The parser must stay within the bytes (the address
// sanitizer build checks that), and whatever it calls sound must agree with
// itself.
TEST(FileInfoTest, RandomDamage) {
  Shape audio;
  audio.audioFirst = true;
  const Bytes sources[] = {Build(Shape{}), Build(audio)};
  std::mt19937 random(20261222);
  int sound = 0, damaged = 0;
  for (const Bytes& source : sources) {
    for (int round = 0; round < 3000; ++round) {
      Bytes bytes = source;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = random() % bytes.size();
        switch (random() % 4) {
          case 0:
            bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
          case 1:
            if (at + 4 <= bytes.size()) Set32(&bytes, at & ~size_t{3}, static_cast<uint32_t>(random()));
            break;
          case 2:
            if (at + 4 <= bytes.size()) Set32(&bytes, at & ~size_t{3}, static_cast<uint32_t>(random() % 64));
            break;
          default:
            bytes.resize(at);
            break;
        }
        if (bytes.empty()) break;
      }
      FileInfo info;
      if (Parse(bytes, &info).empty()) {
        ++sound;
        EXPECT_EQ(info.samples, info.pictures + info.empty);
        EXPECT_EQ(info.samples, info.length);
        EXPECT_LE(info.keyFrames, info.samples);
        EXPECT_EQ(info.fileSize, bytes.size());
      } else {
        ++damaged;
      }
    }
  }
  // Damage in sample bytes leaves files sound, in headers it does not: both
  // kinds of outcome must have been met for the rounds to have tested anything.
  EXPECT_GT(sound, 0);
  EXPECT_GT(damaged, 0);
}

}  // namespace
}  // namespace Avirec
