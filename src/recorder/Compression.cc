// Compressor choice through the chooser.
#include <vartel/multimedia/video/Avi.h>

#include "recorder/CompressionChoice.h"

namespace Vartel::Multimedia::Video {

bool Avi::ChooseCompression(AVICOMPRESSOPTIONS* pOptions) {
  try {
    if (pOptions == nullptr) return false;
    COMPVARS cv{};
    cv.cbSize = sizeof(COMPVARS);
    cv.dwFlags = ICMF_COMPVARS_VALID;
    cv.lQ = static_cast<LONG>(ICQUALITY_DEFAULT);
    if (!ICCompressorChoose(nullptr, ICMF_CHOOSE_PREVIEW, nullptr, nullptr, &cv, nullptr)) return false;

    // The chooser's selection is not freed: lpParms points into it for as long
    // as the options are used.
    *pOptions = OptionsFromChoice(cv);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Vartel::Multimedia::Video
