// The registry of installed compressors, for the compressing stream, the
// chooser and the command line's list.
//
// Each compressor is described by its handler, its names, what the AVI options
// can ask of it, the fields of its state block (see
// <vartel/platform/codec_settings.h>: every field is a 32-bit number with a
// range and a default, and optionally a label per value), how its key frames
// are told and what frame sizes it records as they are.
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
  const char* name = "";  // as the chooser shows it
  uint32_t minValue = 0;
  uint32_t maxValue = 0;
  uint32_t defaultValue = 0;
  uint32_t step = 1;                  // what one press of Left/Right changes in the chooser
  std::vector<const char*> labels{};  // one per value from minValue up, or empty for a plain number
  bool chooser = true;                // offered by the chooser (false: set through the quality instead)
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

// isKeyFrame is handed at most this many of a frame's first bytes.
inline constexpr size_t kKeyFrameProbeBytes = 256;

// Everything the rest of the layer knows of one compressor. Each compressor's
// source file gives its own as one table.
struct CompressorInfo {
  FOURCC handler = 0;
  const char* name = "";         // short, e.g. "Motion JPEG"
  const char* description = "";  // one line for lists
  // Whether the compressor can be made in this process: its library loads and
  // has the encoder. Null for one built in, which always can; asking may load
  // the library.
  bool (*available)() = nullptr;
  bool quality = false;          // dwQuality applies
  bool keyFrames = false;        // dwKeyFrameEvery applies (AVICOMPRESSF_KEYFRAMES)
  bool dataRate = false;         // dwBytesPerSecond applies (AVICOMPRESSF_DATARATE)
  uint32_t defaultQuality = 0;   // on the 0..10000 scale: what ICQUALITY_DEFAULT stands for
  uint32_t settingsVersion = 0;  // dwVersion of the state block; 0 when it has no settings
  std::vector<SettingInfo> settings{};
  // The biCompression codes of the frames it makes, and of the same format as
  // other programs write it: the files whose key frames isKeyFrame tells.
  std::vector<FOURCC> formats{};
  // Whether a frame of the format starts a picture that needs no earlier one,
  // from its first bytes (at most kKeyFrameProbeBytes of them, at least one).
  // Null when every frame does.
  bool (*isKeyFrame)(const uint8_t* head, size_t size) = nullptr;
  // What the frame's width and height must be multiples of for the picture to
  // be recorded at the size asked for (the compressor pads other sizes). Null
  // for any size.
  uint32_t (*sizeStep)(const std::vector<uint32_t>& settings) = nullptr;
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

// The description of the compressor whose frames have this biCompression
// code, whether or not it is installed here (nothing is loaded to find it), or
// null for a format none of them makes.
VARTEL_CODECS_API const CompressorInfo* FindFormat(FOURCC compression);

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

// The frame-size multiple of a compressor with these settings: 1 for any size.
VARTEL_CODECS_API uint32_t SizeStep(const CompressorInfo& info, const std::vector<uint32_t>& settings);

// The descriptions of the compressors built here, one per source file.
const CompressorInfo& UncompressedInfo();
const CompressorInfo& MjpgInfo();
const CompressorInfo& H264Info();
const CompressorInfo& ZmbvInfo();

}  // namespace Vartel::Platform::Codecs
