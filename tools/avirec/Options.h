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

// True when the compressor set up by options cannot take frames of an odd
// width or height: H264 in its 4:2:0 mode (its default), which would pad the
// picture and declare a size other than the one asked for.
bool NeedsEvenSize(const AVICOMPRESSOPTIONS& options);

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

}  // namespace Avirec
