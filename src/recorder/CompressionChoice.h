// The compression options made from the chooser's record.
#pragma once

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video {

// The options for the chosen compressor: its handler, key-frame interval,
// quality, data rate (passed across as the record holds it) and state block,
// with the key-frame and data-rate flags set for the values above 0.
AVICOMPRESSOPTIONS OptionsFromChoice(const COMPVARS& cv);

}  // namespace Vartel::Multimedia::Video
