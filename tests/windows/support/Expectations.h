// What a Windows test hands to the Linux side: its files, and beside each one
// a description of what an independent reader must find in it.
//
// Each test gets a folder of its own, emptied when the test starts, under the
// folder named by VARTEL_WINDOWS_OUT. For a recording NAME.avi the test
// writes NAME.avi.expect (one "key value..." line each, read by
// check_files.py) and, when pictures are to be compared, NAME.avi.pictures:
// the frames as they were handed in (bottom-up rows padded to 4 bytes),
// one after another, in the order of the file's pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vartel::Testing {

// The running test's folder, made empty, with a trailing '\' (in Windows form,
// as the recorder takes it). Empty when VARTEL_WINDOWS_OUT is not set.
std::wstring TestFolder();
std::wstring TestFile(const std::string& name);

// A point of a decoded picture (x, y from the top left) and its colour.
struct ColourPoint {
  int x, y;
  uint8_t r, g, b;
};

// Pictures whose timestamps lie in [fromPts, toPts] show these colours; at
// least one picture lies there.
struct ColourSpan {
  int64_t fromPts, toPts;
  std::vector<ColourPoint> points;
};

struct Expectation {
  std::string file;  // the recording's name within the test's folder
  int width = 0, height = 0, bits = 24, rate = 10;
  std::string codec = "rawvideo";
  // What the packets hold: "pixels" (decoded by FFmpeg and compared with
  // pictures), "runlength" (the data library's bytes: unpacked and compared
  // with pictures) or "none".
  std::string content = "pixels";
  std::vector<std::vector<uint8_t>> pictures;
  // The file holds as many pictures as pictures has, unless anyCount: then at
  // least one, and the pictures are not compared.
  bool anyCount = false;
  // Timestamps of the packets that hold a picture, in order (checked when
  // checkPts), or only the first one (firstPts >= 0).
  bool checkPts = false;
  std::vector<int64_t> pts;
  int64_t firstPts = -1;
  // Sizes of those packets (checked when not empty).
  std::vector<int64_t> sizes;
  // The stream header's start and length, and the index's entry count
  // (checked when >= 0).
  int64_t streamStart = -1, streamLength = -1, indexEntries = -1;
  std::vector<ColourSpan> spans;
  // The file was left by a killed host: the Linux side completes a copy of it
  // (and of its recovery header) with avirec repair first, and checks that
  // copy. Every picture is on disk as a whole chunk before the repair.
  bool repair = false;
};

// Writes the description (and the pictures) beside the recording. Returns
// false when the files cannot be written.
bool WriteExpectation(const Expectation& e);

}  // namespace Vartel::Testing
