// Where CaptureSound's sources come from.
#pragma once

#include <memory>
#include <string>

#include "recorder/SoundSource.h"

namespace Vartel::Multimedia::Video {

// OpenSoundSource where this build has the sound system's sources
// (VARTEL_HAVE_SOUND_SOURCES); elsewhere null, with the reason in *pError.
// What a new recorder's CaptureSound opens its sources with.
std::unique_ptr<SoundSource> OpenBuiltInSoundSource(const std::string& strName, const SoundFormat& wanted,
                                                    std::string* pError);

}  // namespace Vartel::Multimedia::Video
