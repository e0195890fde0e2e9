// Compressor choice through the chooser.
#include <vartel/multimedia/video/Avi.h>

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
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    options.fccHandler = cv.fccHandler;
    options.dwKeyFrameEvery = static_cast<DWORD>(cv.lKey);
    options.dwQuality = static_cast<DWORD>(cv.lQ);
    options.dwBytesPerSecond = static_cast<DWORD>(cv.lDataRate);
    options.dwFlags = (cv.lDataRate > 0 ? AVICOMPRESSF_DATARATE : 0) | (cv.lKey > 0 ? AVICOMPRESSF_KEYFRAMES : 0);
    options.lpFormat = nullptr;
    options.cbFormat = 0;
    options.lpParms = cv.lpState;
    options.cbParms = static_cast<DWORD>(cv.cbState);
    options.dwInterleaveEvery = 0;
    *pOptions = options;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Vartel::Multimedia::Video
