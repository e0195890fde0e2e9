// How MJPG cuts a frame into strips that compress on their own, and how the
// strips' JPEG images become one image again.
//
// Each strip is compressed as an image of the strip's height; the joined image
// takes the first strip's headers with the frame's height in SOF, the one DHT
// fitted to the whole frame, a DRI segment whose restart interval is the MCUs
// of one strip, then each strip's entropy-coded data, the second and later
// ones after RST0, RST1, ... (the markers count 0..7 and round again), and
// EOI. A restart resets the DC predictions and starts on a byte, which is how
// each strip's own data begins and ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/codecs/mjpg_entropy.h"
#include "platform/codecs/registry.h"

namespace Vartel::Platform::Codecs {

// DRI holds the restart interval in 16 bits.
inline constexpr uint32_t kMaxRestartInterval = 0xFFFF;

// How the picture is cut: strips of rowsPerStrip rows (the last may be
// shorter), and the restart interval in MCUs that goes with them.
struct StripPlan {
  int strips = 1;
  int rowsPerStrip = 0;
  uint32_t restartInterval = 0;
};

// The plan for up to `workers` strips compressed at once: as few MCU rows per
// strip as spreads the picture over the workers, as long as the restart
// interval fits in 16 bits (more strips than workers otherwise).
VARTEL_CODECS_API StripPlan PlanStrips(int width, int height, int mcuWidth, int mcuHeight, int workers);

// Appends the marker segments of a strip's image up to its scan, each but
// DHT, which the frame's own tables replace, to out at *at; writes the frame's
// DHT and, when restartInterval is above 0, a DRI segment before the scan
// header; then the scan header. The frame header gets the frame's height.
// Returns false when the image is not as libjpeg writes one.
VARTEL_CODECS_API bool JoinHeaders(const std::vector<uint8_t>& image, size_t size, int height,
                                   const JpegTableSet& tables, uint32_t restartInterval, uint8_t* out, size_t* at);

// Finds the entropy-coded data of an image as libjpeg writes one (one scan,
// EOI last): [*begin, *end) of image. False when it is not such an image.
VARTEL_CODECS_API bool FindScanData(const std::vector<uint8_t>& image, size_t size, size_t* begin, size_t* end);

// One strip's entropy-coded data.
struct StripData {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// Joins the strips into one image at out, which has room for it (the first
// strip's headers, kMaxJpegDhtBytes, 6 bytes of DRI, each strip's data and 2
// bytes of marker, and 2 of EOI): JoinHeaders of the first strip's image (size bytes of image), then the data
// of strips 0..count-1 (dataOf(i) gives strip i's), with RSTn before each but
// the first, and EOI. Returns the image's size, or 0 when the first strip's
// image is not as libjpeg writes one.
template <class DataOf>
size_t JoinStrips(const std::vector<uint8_t>& image, size_t size, int height, const JpegTableSet& tables,
                  uint32_t restartInterval, size_t count, DataOf dataOf, uint8_t* out) {
  size_t at = 0;
  if (!JoinHeaders(image, size, height, tables, restartInterval, out, &at)) return 0;
  for (size_t i = 0; i < count; ++i) {
    const StripData s = dataOf(i);
    if (i > 0) {
      out[at++] = 0xFF;
      out[at++] = static_cast<uint8_t>(0xD0 + ((i - 1) & 7));
    }
    std::memcpy(out + at, s.bytes, s.size);
    at += s.size;
  }
  out[at++] = 0xFF;
  out[at++] = 0xD9;
  return at;
}

}  // namespace Vartel::Platform::Codecs
