/*
 * Cuts a picture into strips of whole MCU rows and prepares the strips' images for joining.
 * PlanStrips sets the strip height and the restart interval that matches it; once strips are
 * compressed, JoinHeaders rewrites one image's headers for the full frame and FindScanData locates
 * an image's coded bytes. Both walk the marker segments from SOI to the scan header.
 */
#include "platform/codecs/mjpg_strips.h"

#include <algorithm>

namespace Vartel::Platform::Codecs {

StripPlan PlanStrips(int width, int height, int mcuWidth, int mcuHeight, int workers) {
  const int mcuRows = (height + mcuHeight - 1) / mcuHeight;
  const uint32_t mcusPerRow = static_cast<uint32_t>((width + mcuWidth - 1) / mcuWidth);
  // Rounded up, so there are no more strips than workers unless the next line lowers k. For
  // 1920x1080, 16x16 MCUs and 8 workers, 68 MCU rows give k = 9: 8 strips of 144 rows, the last of
  // 72, and an interval of 120 * 9 = 1080.
  int k = (mcuRows + workers - 1) / workers;
  k = std::min<int>(k, static_cast<int>(kMaxRestartInterval / mcusPerRow));  // at least 1: mcusPerRow <= 8188
  StripPlan plan;
  plan.rowsPerStrip = k * mcuHeight;
  plan.strips = (mcuRows + k - 1) / k;
  plan.restartInterval = mcusPerRow * static_cast<uint32_t>(k);
  return plan;
}

// On failure *at keeps its value, though out may already hold some segments.
bool JoinHeaders(const std::vector<uint8_t>& image, size_t size, int height, const JpegTableSet& tables,
                 uint32_t restartInterval, uint8_t* out, size_t* at) {
  const uint8_t* p = image.data();
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  size_t o = *at;
  out[o++] = 0xFF;
  out[o++] = 0xD8;
  bool haveFrameHeader = false;
  for (size_t i = 2; i + 4 <= size && p[i] == 0xFF;) {
    const uint8_t marker = p[i + 1];
    const size_t length = (static_cast<size_t>(p[i + 2]) << 8) | p[i + 3];
    if (length < 2 || i + 2 + length > size) return false;
    if (marker == 0xDA) {
      if (!haveFrameHeader) return false;
      o += WriteJpegDht(tables, out + o);
      if (restartInterval > 0) {
        const uint8_t dri[6] = {
            0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(restartInterval >> 8), static_cast<uint8_t>(restartInterval)};
        std::memcpy(out + o, dri, sizeof dri);
        o += sizeof dri;
      }
      std::memcpy(out + o, p + i, 2 + length);
      *at = o + 2 + length;
      return true;
    }
    if (marker != 0xC4) {
      std::memcpy(out + o, p + i, 2 + length);
      if (marker == 0xC0 && length >= 8) {
        // The height follows the marker, length and precision byte (2 + 2 + 1 bytes), high byte
        // first.
        out[o + 5] = static_cast<uint8_t>(height >> 8);
        out[o + 6] = static_cast<uint8_t>(height);
        haveFrameHeader = true;
      }
      o += 2 + length;
    }
    i += 2 + length;
  }
  return false;
}

bool FindScanData(const std::vector<uint8_t>& image, size_t size, size_t* begin, size_t* end) {
  const uint8_t* p = image.data();
  if (size < 4 || size > image.size() || p[0] != 0xFF || p[1] != 0xD8) return false;
  if (p[size - 2] != 0xFF || p[size - 1] != 0xD9) return false;
  for (size_t i = 2; i + 4 <= size && p[i] == 0xFF;) {
    const size_t length = (static_cast<size_t>(p[i + 2]) << 8) | p[i + 3];
    // The bound stops short of EOI, so no header segment can overlap it.
    if (length < 2 || i + 2 + length > size - 2) return false;
    if (p[i + 1] == 0xDA) {
      *begin = i + 2 + length;
      *end = size - 2;
      return true;
    }
    i += 2 + length;
  }
  return false;
}

}  // namespace Vartel::Platform::Codecs
