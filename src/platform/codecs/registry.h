// The registry of installed compressors, for the compressing stream, the
// chooser and the command line's list.
//
// Each compressor is described by its handler, its names, what the AVI options
// can ask of it, and the fields of its state block (see
// <vartel/platform/codec_settings.h>): every field is a 32-bit number with a
// range and a default, and optionally a label per value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/codecs/codec.h"

// Exported for the command-line tool's list and for tests, as env.h is.
#define VARTEL_CODECS_API __attribute__((visibility("default")))

namespace Vartel::Platform::Codecs {

struct SettingInfo {
  const char* name;  // as the chooser shows it
  uint32_t minValue;
  uint32_t maxValue;
  uint32_t defaultValue;
  uint32_t step;                    // what one press of Left/Right changes in the chooser
  std::vector<const char*> labels;  // one per value from minValue up, or empty for a plain number
  bool chooser = true;              // offered by the chooser (false: set through the quality instead)
  // The block version that added the field. Fields are only ever appended, so
  // a block of an earlier version holds a leading part of them; the rest take
  // their defaults.
  uint32_t sinceVersion = 1;
};

// What a compressor is made from: the options and its parsed settings.
struct CompressorConfig {
  AVICOMPRESSOPTIONS options{};
  std::vector<uint32_t> settings;  // one value per SettingInfo, in order
};

struct CompressorInfo {
  FOURCC handler = 0;
  const char* name = "";         // short, e.g. "Motion JPEG"
  const char* description = "";  // one line for lists
  bool quality = false;          // dwQuality applies
  bool keyFrames = false;        // dwKeyFrameEvery applies (AVICOMPRESSF_KEYFRAMES)
  bool dataRate = false;         // dwBytesPerSecond applies (AVICOMPRESSF_DATARATE)
  uint32_t defaultQuality = 0;   // on the 0..10000 scale: what ICQUALITY_DEFAULT stands for
  uint32_t settingsVersion = 0;  // dwVersion of the state block; 0 when it has no settings
  std::vector<SettingInfo> settings;
  // Says what a quality (0..10000) means on the compressor's own scale for the
  // given settings, e.g. "JPEG quality 85". Null when quality does not apply.
  std::string (*describeQuality)(uint32_t quality, const std::vector<uint32_t>& settings) = nullptr;
  // Makes the compressor. REQUIRES: config.settings parsed for this compressor.
  HRESULT (*make)(const CompressorConfig& config, std::unique_ptr<Compressor>* out) = nullptr;
};

// The compressors available in this process, "DIB " (uncompressed) first.
// Those whose library is missing at run time are left out.
VARTEL_CODECS_API const std::vector<CompressorInfo>& InstalledCompressors();

// The installed compressor for a handler (0 counts as "DIB "), or null.
VARTEL_CODECS_API const CompressorInfo* FindCompressor(FOURCC handler);

// The default value of each setting.
VARTEL_CODECS_API std::vector<uint32_t> DefaultSettings(const CompressorInfo& info);

// Reads a state block. A null block or size 0 gives the defaults. A block of
// an earlier version than settingsVersion gives the fields it has and the
// defaults of those added since. Returns AVIERR_OK, or AVIERR_BADPARAM for a
// block of another compressor, of version 0 or a later one, of a size other
// than its version's, or with a value out of range (values is then left as it
// was).
VARTEL_CODECS_API HRESULT ParseSettings(const CompressorInfo& info, const void* block, size_t size,
                                        std::vector<uint32_t>* values);

// Writes a state block for the values (one per setting, each within range).
// Empty for a compressor without settings.
VARTEL_CODECS_API std::vector<uint8_t> EncodeSettings(const CompressorInfo& info, const std::vector<uint32_t>& values);

// The value a quality stands for: quality itself, or the compressor's default
// for ICQUALITY_DEFAULT, clamped to 0..10000.
VARTEL_CODECS_API uint32_t EffectiveQuality(const CompressorInfo& info, uint32_t quality);

// Descriptions of the compressors built here; each is called once by the registry.
CompressorInfo UncompressedInfo();
CompressorInfo MjpgInfo();
bool H264Available();
CompressorInfo H264Info();
bool ZmbvAvailable();
CompressorInfo ZmbvInfo();

}  // namespace Vartel::Platform::Codecs
