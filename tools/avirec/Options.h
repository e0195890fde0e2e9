// The pure steps of the command line: parsing option values, telling a file
// from a folder, recognising the files a recording writes, and building the
// compression options. Nothing here touches the disk, the X server or the
// recorder, so every rule can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

namespace Avirec {

// The largest width or height the tool accepts.
inline constexpr int kMaxDimension = 8192;

// Parses an X window id, decimal or 0x hexadecimal. False for anything else,
// for 0 and for values above 32 bits.
bool ParseWindowId(const std::string& text, uint32_t* id);

// The id as the X tools print it: 0x followed by lower-case hex digits.
std::string WindowIdText(uint32_t id);

struct Size {
  int width = 0;
  int height = 0;
};

// Parses "WxH" (or "WXH"). Returns an empty string, or what is wrong with the
// text: not of that form, a side of 0, or a side above kMaxDimension.
std::string ParseSize(const std::string& text, Size* size);

// A rectangle of the screen.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// Parses "X,Y,W,H": the top left corner and the size, in pixels. Returns an
// empty string, or what is wrong with the text: not of that form, a negative
// corner, a side of 0 or above kMaxDimension.
std::string ParseRegion(const std::string& text, Area* area);

// Says what part of the area lies outside a screen of the given size, or ""
// when it lies wholly inside.
std::string CheckInsideScreen(const Area& area, int screenWidth, int screenHeight);

// A size rounded down to even sides, at least 2 x 2: the default frame size
// for a window.
Size EvenSize(int width, int height);

// Parses a compressor's four-character code: 1 to 4 letters, digits or spaces,
// upper-cased and padded with spaces ("dib" is "DIB "). Returns an empty
// string, or what is wrong.
std::string ParseFourcc(const std::string& text, FOURCC* fourcc);

// The code as text, trailing spaces removed ("DIB "  gives "DIB").
std::string FourccName(FOURCC fourcc);

// What the recording compresses with: the handler, a quality from 0 to 100 or
// -1 for the compressor's default, and a key frame every keyEvery frames or 0
// for the compressor's own choice.
struct CodecRequest {
  FOURCC handler = 0;
  int quality = -1;
  int keyEvery = 0;
};

// The options for InitAvi: quality 0..100 becomes dwQuality 0..10000, a key
// frame interval sets dwKeyFrameEvery and AVICOMPRESSF_KEYFRAMES. No state
// block: the compressor's defaults apply.
AVICOMPRESSOPTIONS MakeCompressOptions(const CodecRequest& request);

// A compressor's own settings as the command line gives them: empty or -1
// when not given.
struct CodecSettingsRequest {
  std::string preset;   // --preset: an H264 speed preset, ultrafast .. placebo
  std::string tune;     // --tune: H264's tune, zerolatency (or none, the default)
  int crf = -1;         // --crf 0..51
  int qp = -1;          // --qp 0..51
  std::string bitrate;  // --bitrate: kbit/s, or with a k or M suffix
  bool lossless = false;
  std::string chroma;  // --chroma: MJPG subsampling, 420, 422 or 444
  int zlibLevel = -1;  // --zlib-level: ZMBV's zlib level 0..9
};

// The options that name settings of the given compressor, as they are
// written on the command line (for messages), in the order above.
std::vector<std::string> SettingsGiven(const CodecSettingsRequest& settings);

// Checks the settings against the compressor they are for and the quality
// (0..100, or -1 when not given), and builds the compressor's state block
// (codec_settings.h) into *block; an empty block when no setting was given,
// so that the compressor's defaults apply. Returns an empty string, or what is
// wrong: a setting of another compressor, a value out of its range, settings
// that contradict each other.
std::string MakeSettingsBlock(FOURCC handler, const CodecSettingsRequest& settings, int quality,
                              std::vector<uint8_t>* block);

// Parses a bit rate in kbit/s: digits, optionally followed by k (kbit/s) or M
// (Mbit/s). False for anything else, 0 or more than 1000000 kbit/s.
bool ParseBitrate(const std::string& text, uint32_t* kbps);

// Where the recording goes. In folder mode the recorder names each file from
// the date and time inside folder; otherwise it writes exactly file, and
// numbers the files that follow a rollover before its ".avi".
struct OutputTarget {
  bool folderMode = false;
  std::string folder;  // ends with '/': the folder the files land in
  std::string file;    // given-name mode: the file as named
};

// Tells the output argument's meaning: a folder when it names an existing
// folder (isFolder) or ends with '/', else a file, whose name must end in
// ".avi". Names with a backslash are refused: the recorder takes it for a
// folder separator. Returns an empty string, or what is wrong.
std::string ClassifyOutput(const std::string& argument, bool isFolder, OutputTarget* target);

// The name the recorder is given: the folder with its trailing '/' (the
// recorder's naming rule keeps everything before the date as a prefix), or
// the file.
std::string RecorderName(const OutputTarget& target);

// True when a file called name inside target.folder is one the recording
// writes: "YYYYMMDD-HHMMSS.avi" or "YYYYMMDD-HHMMSS(n).avi" in folder mode;
// the given name or the given name numbered "(n)" before its ".avi" otherwise.
bool BelongsToRecording(const OutputTarget& target, const std::string& name);

// Orders the files of one recording as they were written: by their name
// without the number, then by the number (none comes first).
bool WrittenBefore(const std::string& a, const std::string& b);

// Decodes UTF-8 into the wide string the recorder takes. False for bytes that
// are not UTF-8.
bool Utf8ToWide(const std::string& text, std::wstring* wide);

// Encodes a wide string as UTF-8 (values that are no character become U+FFFD).
std::string WideToUtf8(const std::wstring& wide);

}  // namespace Avirec
