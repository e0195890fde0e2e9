/*
 * Makes repeatable test pictures, records them through an AVI chain and measures how far a decoded
 * picture is from the original. TruePicture is the one source of pixels: MakeFrame packs its
 * result into DIB rows for the recorder, and ReferenceBgr gives the same picture as a lossless
 * reader should return it, so the two can be compared byte for byte. FormatOf and MakeFrame share
 * one stride rule, which keeps the declared image size equal to the bytes handed in. Record joins
 * these steps, setting the format before the first write, while the settings helpers fill the
 * state blocks that Options points to.
 */
#include "platform/codecs/CodecFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sstream>

#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

// How far inside an edge a point lies, as a weight from 0 to 1 over a few
// pixels: natural pictures have soft edges.
double Inside(double distance) { return std::clamp(0.5 + distance / 3.0, 0.0, 1.0); }

// Weight 0 gives a and weight 1 gives b.
double Mix(double a, double b, double w) { return a + (b - a) * w; }

// Picture n in B, G, R, top row first, before any reduction to 16 bits:
// gradients, a soft-edged box and disc that move with n, thin light lines like
// text or rules, and mild noise.
std::vector<uint8_t> TruePicture(int width, int height, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
  // Seeded from n alone, so separate calls for the same size and n return identical bytes;
  // MakeFrame and ReferenceBgr rely on that.
  uint32_t noise = 12345u + static_cast<uint32_t>(n) * 7919u;
  const double cx = width * (0.3 + 0.01 * n), cy = height * 0.55, r = height * 0.22;
  const double bx0 = width / 8.0 + 3 * n, by0 = height / 6.0, bx1 = bx0 + width / 4.0, by1 = by0 + height / 4.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double b = 60 + 120.0 * x / width;
      double g = 70 + 110.0 * y / height;
      double red = 100 + 40.0 * std::sin((x + 2 * n) * 0.05) * std::cos(y * 0.04);
      // The smallest of the four edge distances is positive only inside the box. Inside turns it
      // into full colour from 1.5 pixels within the edge, half on it and none from 1.5 pixels
      // outside.
      const double box = Inside(std::min({x - bx0, bx1 - x, y - by0, by1 - y}));
      b = Mix(b, 70, box), g = Mix(g, 90, box), red = Mix(red, 170, box);
      // Mixed in after the box, so the disc covers it where they overlap.
      const double disc = Inside(r - std::hypot(x - cx, y - cy));
      b = Mix(b, 170, disc), g = Mix(g, 160 - 0.3 * (y - cy), disc), red = Mix(red, 80, disc);
      // One row in 37 carries dashes of 40 pixels with gaps of 10; adding n moves the rows up by
      // one per picture.
      if ((y + n) % 37 == 0 && x % 50 < 40) b += 40, g += 40, red += 40;
      // Stepped once per pixel in row order with unsigned wraparound, so the noise depends on the
      // width as well as on n.
      noise = noise * 1664525u + 1013904223u;
      const int jitter = static_cast<int>((noise >> 24) % 5) - 2;  // mild noise, +-2
      uint8_t* p = &out[(static_cast<size_t>(y) * width + x) * 3];
      // Clamped before the cast, because converting a double outside the range of uint8_t is
      // undefined.
      p[0] = static_cast<uint8_t>(std::clamp(b + jitter, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(g + jitter, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(red + jitter, 0.0, 255.0));
    }
  }
  return out;
}

// Rounds a row up to a multiple of 4 bytes: 5 pixels of 24 bits are 15 bytes and take 16.
size_t Stride(const FrameShape& shape) {
  return (static_cast<size_t>(shape.width) * (shape.bits / 8) + 3) & ~size_t{3};
}

// Repeats the top bits in the low ones so that the full range is reached: 31 becomes 255, where a
// plain shift would stop at 248.
uint8_t Widen5(int v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

}  // namespace

BITMAPINFOHEADER FormatOf(const FrameShape& shape) {
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = shape.width;
  // A positive height declares bottom-up rows, the order MakeFrame writes.
  bih.biHeight = shape.height;
  bih.biPlanes = 1;
  bih.biBitCount = static_cast<WORD>(shape.bits);
  bih.biCompression = BI_RGB;
  bih.biSizeImage = static_cast<DWORD>(FrameBytes(shape));
  return bih;
}

size_t FrameBytes(const FrameShape& shape) { return Stride(shape) * shape.height; }

std::vector<uint8_t> MakeFrame(const FrameShape& shape, int n) {
  const std::vector<uint8_t> pic = TruePicture(shape.width, shape.height, n);
  // Zeroed so that the padding at the end of each row has a fixed value.
  std::vector<uint8_t> out(FrameBytes(shape), 0);
  const size_t stride = Stride(shape);
  for (int y = 0; y < shape.height; ++y) {
    uint8_t* row = &out[stride * (shape.height - 1 - y)];  // bottom-up
    for (int x = 0; x < shape.width; ++x) {
      const uint8_t* p = &pic[(static_cast<size_t>(y) * shape.width + x) * 3];
      if (shape.bits == 16) {
        // Five bits per channel with red highest, stored low byte first: B, G, R of 50, 100, 200
        // give 6, 12, 25, so 0x6586, written as 86 65.
        const uint16_t v = static_cast<uint16_t>(((p[2] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[0] >> 3));
        row[2 * x] = static_cast<uint8_t>(v);
        row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        const int bpp = shape.bits / 8;
        std::memcpy(&row[bpp * x], p, 3);
        if (bpp == 4) row[4 * x + 3] = 0;
      }
    }
  }
  return out;
}

std::vector<uint8_t> ReferenceBgr(const FrameShape& shape, int n) {
  std::vector<uint8_t> pic = TruePicture(shape.width, shape.height, n);
  if (shape.bits == 16) {
    // Drops the same three low bits as MakeFrame and widens the rest, so 200 becomes 25 and then
    // 206.
    for (uint8_t& c : pic) c = Widen5(c >> 3);
  }
  return pic;
}

ChainSetup CodecChain(const AVICOMPRESSOPTIONS& options, DWORD rate, RECT frame) {
  ChainSetup setup;
  setup.options = options;
  setup.info = VideoInfo(rate, frame);
  return setup;
}

// Stops at the first setup step that fails, leaving writes empty and later results at their
// default of AVIERR_OK, so check make before setFormat. A failed write does not stop the shots
// after it; writes[i] belongs to shots[i].
RecordResult Record(const std::string& path, const AVICOMPRESSOPTIONS& options, const FrameShape& shape,
                    const std::vector<Shot>& shots, DWORD rate) {
  RecordResult result;
  const AviChain stream(path, CodecChain(options, rate, RECT{0, 0, shape.width, shape.height}));
  result.make = stream.made();
  if (result.make != AVIERR_OK) return result;
  BITMAPINFOHEADER bih = FormatOf(shape);
  result.setFormat = AVIStreamSetFormat(stream.compressed(), 0, &bih, sizeof bih);
  if (result.setFormat != AVIERR_OK) return result;
  for (const Shot& shot : shots) {
    std::vector<uint8_t> frame = MakeFrame(shape, shot.picture);
    // The count goes to the write unchecked beside the frame's pointer, so shot.bytes must not
    // exceed the frame's size.
    const size_t bytes = shot.bytes > 0 ? shot.bytes : frame.size();
    result.writes.push_back(AVIStreamWrite(stream.compressed(), shot.position, 1, frame.data(),
                                           static_cast<LONG>(bytes), AVIIF_KEYFRAME, nullptr, nullptr));
  }
  return result;
}

AVICOMPRESSOPTIONS Options(FOURCC handler, const void* parms, DWORD cbParms, DWORD quality) {
  AVICOMPRESSOPTIONS o{};
  o.fccType = streamtypeVIDEO;
  o.fccHandler = handler;
  o.dwQuality = quality;
  // Only the pointer is kept, so the caller's block must outlive the use of the options. The cast
  // is there because lpParms is not const.
  o.lpParms = const_cast<void*>(parms);
  o.cbParms = cbParms;
  return o;
}

double Psnr(const uint8_t* a, const uint8_t* b, int width, int height, int bWidth) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* pa = a + static_cast<size_t>(y) * width * 3;
    // Steps by b's own width, which skips the columns a decoder may add on the right.
    const uint8_t* pb = b + static_cast<size_t>(y) * bWidth * 3;
    for (int i = 0; i < width * 3; ++i) {
      const double d = static_cast<double>(pa[i]) - pb[i];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(width) * height * 3);
  // Identical pictures would divide by zero, so they score a fixed 99. A difference of 1 in every
  // byte gives about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

MJPGSETTINGS MjpgSettings(DWORD subsampling, DWORD threads) {
  return MJPGSETTINGS{
      {mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof(MJPGSETTINGS)}, subsampling, threads};
}

// Written byte by byte, low byte first, since MJPGSETTINGS now also holds the thread count. The
// third value is the block's own size, four values of 4 bytes.
std::vector<uint8_t> MjpgSettingsV1(DWORD subsampling) {
  std::vector<uint8_t> block;
  for (uint32_t v : {uint32_t{mmioFOURCC('M', 'J', 'P', 'G')}, uint32_t{1}, uint32_t{16}, uint32_t{subsampling}}) {
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return block;
}

// The values are matched to the struct's fields by position, so their order must follow its
// declaration. Preset and rate control are fixed here; only mode, threads and tune vary.
H264SETTINGS H264Settings(DWORD mode, DWORD threads, DWORD tune) {
  return H264SETTINGS{{mmioFOURCC('H', '2', '6', '4'), H264SETTINGS_VERSION, sizeof(H264SETTINGS)},
                      mode,
                      H264_PRESET_VERYFAST,
                      H264_RC_CRF,
                      23,
                      23,
                      8000,
                      threads,
                      tune};
}

ZMBVSETTINGS ZmbvSettings(DWORD level, DWORD range, DWORD keyInterval) {
  return ZMBVSETTINGS{
      {mmioFOURCC('Z', 'M', 'B', 'V'), ZMBVSETTINGS_VERSION, sizeof(ZMBVSETTINGS)}, level, range, keyInterval};
}

}  // namespace Vartel::Testing
