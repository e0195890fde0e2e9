// The installed compressors, as hosts can list them: each one's handler, name,
// what its options honour, and its own settings (the fields of its state
// block in codec_settings.h, in order).
#pragma once

#include <vartel/platform/types.h>

struct VARTEL_CODEC_INFO {
  FOURCC fccHandler;        // e.g. 'MJPG'; "DIB " for uncompressed frames
  const char* name;         // short, e.g. "Motion JPEG"
  const char* description;  // one line
  BOOL quality;             // dwQuality applies
  BOOL keyFrames;           // dwKeyFrameEvery applies (AVICOMPRESSF_KEYFRAMES)
  BOOL dataRate;            // dwBytesPerSecond applies (AVICOMPRESSF_DATARATE)
  DWORD defaultQuality;     // on the 0..10000 scale: what ICQUALITY_DEFAULT stands for
  DWORD settingsVersion;    // dwVersion of its state block; 0 when it has no settings
  DWORD settingCount;       // fields of the state block after its header
};

struct VARTEL_CODEC_SETTING {
  const char* name;
  DWORD minValue;
  DWORD maxValue;
  DWORD defaultValue;
  DWORD labelCount;  // 0 for a plain number, else one label per value from minValue up
  const char* const* labels;
};

extern "C" {

// How many compressors are installed; their indexes run from 0.
VARTEL_PLATFORM_API DWORD VartelCodecCount();

// Fills *info for the compressor at index. FALSE for an index past the count
// or a null pointer. The strings live as long as the process.
VARTEL_PLATFORM_API BOOL VartelCodecInfo(DWORD index, VARTEL_CODEC_INFO* info);

// Fills *out for one setting of the compressor at index. FALSE when either
// index is out of range or out is null.
VARTEL_PLATFORM_API BOOL VartelCodecSetting(DWORD index, DWORD setting, VARTEL_CODEC_SETTING* out);

// Sets *step to what the frame's width and height must be multiples of for the
// installed compressor of fccHandler (0 counts as "DIB "), with the state block
// lpParms of cbParms bytes (null and 0 for its defaults), to record pictures
// of the size asked for: 1 for any size; 2 for H264 in its 4:2:0 mode, which
// pads an odd side and declares the padded size. FALSE when no such
// compressor is installed, step is null, or the block is not one of this
// compressor's. Asking of "DIB " or MJPG loads no compressor library.
VARTEL_PLATFORM_API BOOL VartelCodecSizeStep(FOURCC fccHandler, const void* lpParms, DWORD cbParms, DWORD* step);

}  // extern "C"
