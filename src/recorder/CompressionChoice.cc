/*
 * Maps the compressor chooser's record field by field onto AVI stream options, leaving format and
 * interleaving unset.
 */
#include "recorder/CompressionChoice.h"

namespace Vartel::Multimedia::Video {

AVICOMPRESSOPTIONS OptionsFromChoice(const COMPVARS& cv) {
  AVICOMPRESSOPTIONS options{};
  options.fccType = streamtypeVIDEO;
  options.fccHandler = cv.fccHandler;
  options.dwKeyFrameEvery = static_cast<DWORD>(cv.lKey);
  options.dwQuality = static_cast<DWORD>(cv.lQ);
  options.dwBytesPerSecond = static_cast<DWORD>(cv.lDataRate);
  options.dwFlags = (cv.lDataRate > 0 ? AVICOMPRESSF_DATARATE : 0) | (cv.lKey > 0 ? AVICOMPRESSF_KEYFRAMES : 0);
  options.lpFormat = nullptr;
  options.cbFormat = 0;
  // Shares the record's state block instead of copying it, so the options are usable only while
  // that block lives.
  options.lpParms = cv.lpState;
  options.cbParms = static_cast<DWORD>(cv.cbState);
  options.dwInterleaveEvery = 0;
  return options;
}

}  // namespace Vartel::Multimedia::Video
