// What the user is choosing in either chooser, and how a choice lands in the
// caller's COMPVARS.
//
// Both choosers (the terminal's and the window's) start from the caller's
// previous choice, keep one set of values per compressor while the user moves
// between them, and answer through Answer(), so that they fill the same fields
// with the same state blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vartel/platform/vfw.h>

#include "platform/codecs/registry.h"

namespace Vartel::Platform::Dialog {

// The key-frame interval a chooser offers: 0 leaves the key frames to the
// compressor, N asks for one every N frames (AVICOMPRESSF_KEYFRAMES).
inline constexpr uint32_t kMaxKeyFrameEvery = 100000;
inline constexpr uint32_t kKeyFrameStep = 10;
// What one step of the terminal's quality changes, on the 0..10000 scale.
inline constexpr uint32_t kQualityStep = 500;

// One compressor's values as the user sets them.
struct Selection {
  const Codecs::CompressorInfo* info = nullptr;
  uint32_t quality = 0;            // 0..10000
  bool qualityChosen = false;      // false: ICQUALITY_DEFAULT goes back
  std::vector<uint32_t> settings;  // one per SettingInfo, within range
  uint32_t keyFrameEvery = 0;      // 0..kMaxKeyFrameEvery; used only where info->keyFrames
};

// How a chooser ended.
enum class Outcome {
  Chosen,       // the user confirmed; the Choice holds the answer
  Cancelled,    // the user cancelled, or the chooser failed while shown: nothing is chosen
  Unavailable,  // the chooser could not be shown at all; another one may be tried
};

struct Choice {
  std::string title;                  // the caller's title, or "Video Compression"
  size_t index = 0;                   // the compressor chosen, into selections
  std::vector<Selection> selections;  // one per installed compressor, in the registry's order
};

// The choice a chooser starts from: every compressor at its defaults, and the
// caller's previous choice (handler, quality, key-frame interval, state block)
// where pc is marked valid. A valid pc with no handler (0) starts on the
// default compressor: H.264 where installed, else MJPG, else "DIB ".
Choice StartFrom(const COMPVARS& pc, const std::vector<Codecs::CompressorInfo>& list, LPCSTR title);

// True when the compressor has anything to set beyond being chosen.
bool HasSettings(const Codecs::CompressorInfo& info);

// The quality in the compressor's own words for the selection's settings,
// marked when it is the compressor's default.
std::string DescribeQuality(const Selection& sel);

// Fills pc from the chosen compressor: dwFlags gets ICMF_COMPVARS_VALID,
// fccType, fccHandler, lQ (ICQUALITY_DEFAULT unless a quality was chosen for a
// compressor that honours it), lKey (0 for a compressor without key-frame
// control) and a new state block in lpState/cbState (null and 0 for a
// compressor without settings). A block the chooser gave pc before is freed.
// Returns FALSE, with pc untouched, when the block cannot be allocated.
BOOL Answer(const Choice& choice, PCOMPVARS pc);

// Frees a state block a chooser handed out; false (nothing freed) for any
// other pointer. Any thread.
bool FreeBlock(void* block);

}  // namespace Vartel::Platform::Dialog
