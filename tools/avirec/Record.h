// `avirec record`: a window, the whole screen, a screen cast on Wayland or the
// test pattern into AVI files, until a duration passes, a key or a signal
// stops it. What to record is resolved in Source.h, the loop of a recording
// runs in Session.h.
#pragma once

#include <string>

#include "Options.h"
#include "Results.h"

namespace Avirec {

// The command line of `record`, as parsed: values not given are empty or -1.
struct RecordRequest {
  std::string window;      // --window: an id, decimal or 0x hex
  std::string windowName;  // --window-name
  bool byName = false;     // --window-name was given (its text may be empty)
  bool root = false;       // --root
  bool pattern = false;    // --pattern
  bool pick = false;       // --pick: the window clicked
  bool select = false;     // --select: the area dragged over
  std::string region;      // --region X,Y,W,H
  std::string monitor;     // --monitor N or NAME
  std::string portal;      // --portal: "monitor" or "window", or empty
  std::string wlrOutput;   // --wlr-output NAME
  bool wlr = false;        // --wlr-output was given (its name may be empty)
  // Nothing to record was named, in a Wayland session without DISPLAY: the
  // screen through the portal (see CastKind::Default).
  bool waylandDefault = false;
  bool ask = false;    // --ask: the portal's dialog even when a permission is kept
  bool cursor = true;  // --cursor / --no-cursor
  int fps = 30;
  std::string size;  // --size WxH, or empty for the default
  int bits = 24;
  std::string codec;  // --codec FOURCC, or empty for the default (H264, else MJPG)
  int quality = -1;   // 0..100
  CodecSettingsRequest settings;
  int keyEvery = 0;  // frames between key frames, 0 for the compressor's choice
  bool choose = false;
  int maxMb = 1850;
  bool utc = false;
  bool overwrite = false;
  double duration = 0;   // seconds, 0 for until stopped
  double delay = 0;      // seconds before the recording starts
  bool quiet = false;    // --quiet: errors only
  bool verbose = false;  // --verbose: what is recorded, and the summary off a terminal
  std::string output;
};

// Checks the request, records, and prints the files written. Returns the
// exit code: kExitBadArguments for a request that cannot be recorded (with
// nothing written), kExitFailure when recording fails.
int RunRecord(const RecordRequest& request);

}  // namespace Avirec
