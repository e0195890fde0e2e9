// The installed compressors and their state blocks.
#include "platform/codecs/registry.h"

#include <vartel/platform/codec_settings.h>

#include <algorithm>

#include "platform/byte_order.h"

namespace Vartel::Platform::Codecs {
namespace {

// Keeps two lists: the described compressors, and the subset whose availability check passes,
// built on first use. Handler look-ups start in the first list and turn to the second only for an
// entry that has such a check. State blocks are little-endian 32-bit words: handler, version,
// total size, then the settings in order. MakeCompressor ties these together, finding the entry,
// parsing its block and calling the entry's make function.
constexpr size_t kHeaderSize = sizeof(CODECSETTINGSHEADER);

void AppendLe32(uint32_t v, std::vector<uint8_t>* out) {
  uint8_t b[4];
  StoreLe32(b, v);
  out->insert(out->end(), b, b + 4);
}

// Every compressor built here, "DIB " first, whether or not its library is there.
const std::vector<CompressorInfo>& Described() {
  static const std::vector<CompressorInfo> list = {UncompressedInfo(), MjpgInfo(), H264Info(), ZmbvInfo()};
  return list;
}

std::vector<CompressorInfo> BuildRegistry() {
  std::vector<CompressorInfo> list;
  // Asking H264 and ZMBV loads libavcodec to see whether its encoders are there.
  for (const CompressorInfo& info : Described()) {
    // A null check must be tested first, as it means the entry is listed without being asked.
    if (info.available == nullptr || info.available()) list.push_back(info);
  }
  return list;
}

const CompressorInfo* Find(const std::vector<CompressorInfo>& list, FOURCC handler) {
  for (const CompressorInfo& info : list) {
    if (info.handler == handler) return &info;
  }
  return nullptr;
}

}  // namespace

const std::vector<CompressorInfo>& InstalledCompressors() {
  // The checks run once, at the first call, so a library that turns up later is not noticed. The
  // list never changes afterwards, which keeps pointers into it valid.
  static const std::vector<CompressorInfo> registry = BuildRegistry();
  return registry;
}

const CompressorInfo* FindCompressor(FOURCC handler) {
  if (handler == 0) handler = comptypeDIB;
  // Uncompressed and MJPG recordings never load libavcodec.
  const CompressorInfo* info = Find(Described(), handler);
  if (info == nullptr) return nullptr;
  return info->available == nullptr ? info : Find(InstalledCompressors(), handler);
}

const CompressorInfo* FindFormat(FOURCC compression) {
  for (const CompressorInfo& info : Described()) {
    if (std::find(info.formats.begin(), info.formats.end(), compression) != info.formats.end()) return &info;
  }
  return nullptr;
}

std::vector<uint32_t> DefaultSettings(const CompressorInfo& info) {
  std::vector<uint32_t> values;
  for (const SettingInfo& s : info.settings) values.push_back(s.defaultValue);
  return values;
}

HRESULT ParseSettings(const CompressorInfo& info, const void* block, size_t size, std::vector<uint32_t>* values) {
  if (size == 0) {
    *values = DefaultSettings(info);
    return AVIERR_OK;
  }
  // Only size 0 selects the defaults; a null block with any other size is an error.
  if (block == nullptr) return AVIERR_BADPARAM;
  // A compressor without settings takes no block of its own; whatever is passed is not its concern.
  if (info.settingsVersion == 0) {
    values->clear();
    return AVIERR_OK;
  }
  // Must come before the loads below, which read the header's words at offsets 0, 4 and 8.
  if (size < kHeaderSize) return AVIERR_BADPARAM;
  const auto* bytes = static_cast<const uint8_t*>(block);
  const uint32_t version = LoadLe32(bytes + 4);
  if (LoadLe32(bytes) != info.handler || version == 0 || version > info.settingsVersion) return AVIERR_BADPARAM;
  // The fields of that version: those added by it or before.
  size_t fields = 0;
  while (fields < info.settings.size() && info.settings[fields].sinceVersion <= version) ++fields;
  // The count stops at the first newer field, so settings must be listed in order of sinceVersion.
  // With fields of versions 1, 1 and 2, a version 1 block must be kHeaderSize + 8 bytes long, and
  // the third field takes its default.
  const size_t expected = kHeaderSize + 4 * fields;
  if (size != expected || LoadLe32(bytes + 8) != expected) return AVIERR_BADPARAM;
  // Values are gathered aside so that a failure halfway leaves the caller's vector as it was.
  std::vector<uint32_t> parsed;
  for (size_t i = 0; i < info.settings.size(); ++i) {
    if (i >= fields) {
      parsed.push_back(info.settings[i].defaultValue);
      continue;
    }
    const uint32_t v = LoadLe32(bytes + kHeaderSize + 4 * i);
    if (v < info.settings[i].minValue || v > info.settings[i].maxValue) return AVIERR_BADPARAM;
    parsed.push_back(v);
  }
  *values = std::move(parsed);
  return AVIERR_OK;
}

std::vector<uint8_t> EncodeSettings(const CompressorInfo& info, const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out;
  if (info.settingsVersion == 0) return out;
  const size_t size = kHeaderSize + 4 * info.settings.size();
  out.reserve(size);
  AppendLe32(info.handler, &out);
  AppendLe32(info.settingsVersion, &out);
  AppendLe32(static_cast<uint32_t>(size), &out);
  for (size_t i = 0; i < info.settings.size(); ++i) {
    // A short values vector is filled up with defaults and extra entries are ignored. Ranges are
    // not checked here, but ParseSettings refuses a block with a value outside them.
    AppendLe32(i < values.size() ? values[i] : info.settings[i].defaultValue, &out);
  }
  return out;
}

uint32_t EffectiveQuality(const CompressorInfo& info, uint32_t quality) {
  // Tested before the clamp, which would otherwise turn this marker, a value above the scale, into
  // the highest quality.
  if (quality == ICQUALITY_DEFAULT) return info.defaultQuality;
  return std::min<uint32_t>(quality, ICQUALITY_HIGH);
}

uint32_t SizeStep(const CompressorInfo& info, const std::vector<uint32_t>& settings) {
  return info.sizeStep != nullptr ? info.sizeStep(settings) : 1;
}

HRESULT MakeCompressor(const AVICOMPRESSOPTIONS& options, std::unique_ptr<Compressor>* out) {
  const CompressorInfo* info = FindCompressor(options.fccHandler);
  if (info == nullptr) return AVIERR_NOCOMPRESSOR;
  CompressorConfig config;
  config.options = options;
  // A bad block ends the call before make runs, so make can rely on one value per setting, each in
  // range.
  if (HRESULT hr = ParseSettings(*info, options.lpParms, options.cbParms, &config.settings); hr != AVIERR_OK) {
    return hr;
  }
  return info->make(config, out);
}

}  // namespace Vartel::Platform::Codecs
