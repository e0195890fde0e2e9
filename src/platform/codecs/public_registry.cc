// The compressor registry as hosts see it, through plain records.
#include <vartel/platform/codec_registry.h>

#include "platform/codecs/registry.h"

namespace Codecs = Vartel::Platform::Codecs;

extern "C" {

// Gives hosts the installed compressors by position and the frame-size step by handler. A host
// takes the count, then asks for each index below it, and for each setting below that entry's
// settingCount. Positions hold for the life of the process because the list behind them is built
// once.
DWORD VartelCodecCount() { return static_cast<DWORD>(Codecs::InstalledCompressors().size()); }

BOOL VartelCodecInfo(DWORD index, VARTEL_CODEC_INFO* info) {
  const auto& all = Codecs::InstalledCompressors();
  if (info == nullptr || index >= all.size()) return FALSE;
  const Codecs::CompressorInfo& c = all[index];
  info->fccHandler = c.handler;
  info->name = c.name;
  info->description = c.description;
  info->quality = c.quality ? TRUE : FALSE;
  info->keyFrames = c.keyFrames ? TRUE : FALSE;
  info->dataRate = c.dataRate ? TRUE : FALSE;
  info->defaultQuality = c.defaultQuality;
  info->settingsVersion = c.settingsVersion;
  info->settingCount = static_cast<DWORD>(c.settings.size());
  return TRUE;
}

// Both indexes are checked before out is written, so FALSE leaves the record untouched.
BOOL VartelCodecSetting(DWORD index, DWORD setting, VARTEL_CODEC_SETTING* out) {
  const auto& all = Codecs::InstalledCompressors();
  if (out == nullptr || index >= all.size() || setting >= all[index].settings.size()) return FALSE;
  const Codecs::SettingInfo& s = all[index].settings[setting];
  out->name = s.name;
  out->minValue = s.minValue;
  out->maxValue = s.maxValue;
  out->defaultValue = s.defaultValue;
  out->labelCount = static_cast<DWORD>(s.labels.size());
  // The array belongs to the registry and must not be freed; an empty one is reported as null.
  out->labels = s.labels.empty() ? nullptr : s.labels.data();
  return TRUE;
}

// With cbParms 0 the step is that of the default settings. Exceptions stop here, as the callers
// use a C interface.
BOOL VartelCodecSizeStep(FOURCC fccHandler, const void* lpParms, DWORD cbParms, DWORD* step) {
  try {
    const Codecs::CompressorInfo* info = Codecs::FindCompressor(fccHandler);
    if (step == nullptr || info == nullptr) return FALSE;
    std::vector<uint32_t> settings;
    if (Codecs::ParseSettings(*info, lpParms, cbParms, &settings) != AVIERR_OK) return FALSE;
    *step = Codecs::SizeStep(*info, settings);
    return TRUE;
  } catch (...) {
    return FALSE;  // no memory for the settings
  }
}

}  // extern "C"
