/*
 * Turns a caller's COMPVARS into an editable choice and writes the confirmed choice back.
 * StartFrom gives each listed compressor its defaults, then lays the caller's earlier values over
 * the one they belong to; Answer encodes the selected entry into a new state block and replaces
 * the old one. Blocks handed out are recorded in a set shared by all threads under a mutex, and
 * FreeBlock releases a pointer only if it is in that set.
 */
#include "platform/dialog/choice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/system/mutex.h"

namespace Vartel::Platform::Dialog {
namespace {

// State blocks handed out by the choosers, so that ICCompressorFree frees only
// what a chooser allocated.
Mutex g_blocksMutex;
std::set<void*> g_blocks VARTEL_GUARDED_BY(g_blocksMutex);

void* NewBlock(const std::vector<uint8_t>& bytes) {
  void* block = std::malloc(bytes.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  MutexLock lock(g_blocksMutex);
  g_blocks.insert(block);
  return block;
}

}  // namespace

bool FreeBlock(void* block) {
  if (block == nullptr) return false;
  MutexLock lock(g_blocksMutex);
  // Looked up by address without reading the block, so a foreign pointer is left alone. Removal
  // and free share one lock: of two calls with the same block, one frees it and the other gets
  // false.
  if (g_blocks.erase(block) == 0) return false;
  std::free(block);
  return true;
}

Choice StartFrom(const COMPVARS& pc, const std::vector<Codecs::CompressorInfo>& list, LPCSTR title) {
  Choice choice;
  choice.title = title != nullptr && title[0] != '\0' ? title : "Video Compression";
  choice.selections.resize(list.size());
  const bool valid = (pc.dwFlags & ICMF_COMPVARS_VALID) != 0;
  // The previous key-frame interval carries over to every compressor that has one.
  const uint32_t keyFrames =
      valid && pc.lKey > 0 ? std::min<uint32_t>(static_cast<uint32_t>(pc.lKey), kMaxKeyFrameEvery) : 0;
  for (size_t i = 0; i < list.size(); ++i) {
    Selection& s = choice.selections[i];
    // Points into list, so list must outlive the choice and keep its elements in place.
    s.info = &list[i];
    s.quality = Codecs::EffectiveQuality(list[i], ICQUALITY_DEFAULT);
    s.settings = Codecs::DefaultSettings(list[i]);
    s.keyFrameEvery = list[i].keyFrames ? keyFrames : 0;
  }
  if (!valid) return choice;
  // With no compressor chosen before, the chooser starts on the one a
  // recording would use by default: H.264 where it is installed, else MJPG,
  // else uncompressed frames.
  FOURCC start = pc.fccHandler;
  if (start == 0) {
    start = comptypeDIB;
    for (FOURCC preferred : {mmioFOURCC('H', '2', '6', '4'), mmioFOURCC('M', 'J', 'P', 'G')}) {
      if (std::any_of(list.begin(), list.end(),
                      [&](const Codecs::CompressorInfo& c) { return c.handler == preferred; })) {
        start = preferred;
        break;
      }
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // If no entry matches, index stays 0 and the first compressor is selected with its defaults.
    if (list[i].handler != start) continue;
    choice.index = i;
    Selection& s = choice.selections[i];
    // ICQUALITY_DEFAULT is -1 as a LONG; it and other negative values leave the quality marked as
    // not chosen. A value above the scale is clamped, 12000 to 10000.
    if (pc.lQ != static_cast<LONG>(ICQUALITY_DEFAULT) && pc.lQ >= 0) {
      s.quality = Codecs::EffectiveQuality(list[i], static_cast<uint32_t>(pc.lQ));
      s.qualityChosen = true;
    }
    // Parsed into a separate vector, so a block that is rejected leaves the defaults in place.
    std::vector<uint32_t> previous;
    if (pc.lpState != nullptr && pc.cbState > 0 &&
        Codecs::ParseSettings(list[i], pc.lpState, static_cast<size_t>(pc.cbState), &previous) == AVIERR_OK &&
        previous.size() == s.settings.size()) {
      s.settings = previous;
    }
  }
  return choice;
}

bool HasSettings(const Codecs::CompressorInfo& info) {
  if (info.quality || info.keyFrames) return true;
  // Fields with chooser false do not count: the user sets them through the quality instead.
  return std::any_of(info.settings.begin(), info.settings.end(),
                     [](const Codecs::SettingInfo& s) { return s.chooser; });
}

std::string DescribeQuality(const Selection& sel) {
  if (sel.info->describeQuality == nullptr) return "";
  return sel.info->describeQuality(sel.quality, sel.settings) + (sel.qualityChosen ? "" : ", default");
}

BOOL Answer(const Choice& choice, PCOMPVARS pc) {
  // at() throws if the choice has no selections, before pc is changed.
  const Selection& sel = choice.selections.at(choice.index);
  void* block = nullptr;
  const std::vector<uint8_t> bytes = Codecs::EncodeSettings(*sel.info, sel.settings);
  if (!bytes.empty()) {
    block = NewBlock(bytes);
    if (block == nullptr) return FALSE;
  }
  // Released only after the new block exists, so a failed allocation leaves the caller's old state
  // usable. A block that no chooser handed out is not freed, merely replaced in pc.
  FreeBlock(pc->lpState);
  pc->dwFlags |= ICMF_COMPVARS_VALID;
  pc->fccType = ICTYPE_VIDEO;
  pc->fccHandler = sel.info->handler;
  // An unchosen quality goes back as the default marker rather than its number, so a later
  // StartFrom again sees it as not chosen.
  pc->lQ =
      sel.info->quality && sel.qualityChosen ? static_cast<LONG>(sel.quality) : static_cast<LONG>(ICQUALITY_DEFAULT);
  pc->lKey = sel.info->keyFrames ? static_cast<LONG>(sel.keyFrameEvery) : 0;
  pc->lpState = block;
  pc->cbState = static_cast<LONG>(bytes.size());
  return TRUE;
}

}  // namespace Vartel::Platform::Dialog
