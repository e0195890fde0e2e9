// The live status line of a recording on a terminal, made from what the tool
// can see from outside the recorder.
#pragma once

#include <cstdint>
#include <string>

namespace Avirec {

struct StatusInfo {
  bool paused = false;
  double elapsed = 0;        // seconds since the recording started, pauses included
  uint64_t positions = 0;    // frame positions of the time line so far: elapsed x rate
  int64_t framesIn = -1;     // frames the tool handed in, or -1 when the recorder grabs them
  double activeSeconds = 0;  // seconds spent recording, pauses excluded
  std::string file;          // the file being written now, or empty before it shows
  uint64_t fileBytes = 0;
  uint64_t totalBytes = 0;  // of every file of the recording so far
  int files = 0;            // how many files the recording has written so far
  bool keys = false;        // Space and q work (input is a terminal)
  int64_t pictures = -1;    // pictures written to the files, or -1 when not known
  uint64_t repeated = 0;    // positions that repeat the previous picture (empty samples)
  uint64_t failedWrites = 0;
  std::string failure;  // what failed, when the recording stops for it; "" otherwise
};

// One line, without a line end: state (REC, PAUSED, or FAILED with what
// failed), elapsed time, positions, frames handed in, pictures written,
// repeated positions and failed writes, the rate (frames per second for
// handed-in frames, else megabytes per second, or kilobytes below one
// megabyte a second; after half a second of
// recording), the current file and its size, and the keys. Cut to width
// characters when width is above 0.
std::string FormatStatus(const StatusInfo& info, int width);

// The closing summary of a recording, one line: its length, pictures,
// repeated positions, failed writes, files and bytes.
std::string FormatSummary(const StatusInfo& info);

// h:mm:ss.
std::string FormatElapsed(double seconds);

// Bytes in MB (10^6) with one decimal.
std::string FormatMegabytes(uint64_t bytes);

}  // namespace Avirec
