// Repairing a recording whose headers were never written, from the recovery
// header kept beside it.
//
// The platform's own AVI library writes a file's headers only when the file
// is completed, so a recorder killed there leaves a file whose first bytes
// are zero, followed by the stream's chunks. While such a file is written the
// recorder keeps NAME.hdrl beside NAME: a RIFF AVI of headers only,
// LIST 'hdrl' { avih, LIST 'strl' { strh, strf } }, as the completed file's
// headers would be but for the counts.
#pragma once

#include <memory>
#include <string>

#include <vartel/platform/types.h>

#include "platform/env.h"

namespace Vartel::Platform::AviFile {

// The recovery header's name for the recording at path: path + ".hdrl".
std::string RecoveryHeaderPath(const std::string& path);

// When the file at path does not begin as a RIFF AVI file and its recovery
// header is a well-formed one, rebuilds the file as AVIFileRepairW's contract
// says (in place when outPath is path, else into outPath), sets *result and
// returns true; after a repair in place the recovery header is removed.
// Otherwise returns false and has changed nothing.
//
// The file is taken as zeros, then chunks of the stream ('00db' or '00dc',
// empty samples among them) from the first byte that is not zero, which is
// where the completed file's 'movi' list would have put its first chunk. A
// file that has the recovery header's headers already (an interrupted repair
// in place, or a file completed just before its recovery header could be
// removed) is rebuilt the same way from the start of its 'movi' list. The
// rebuilt file keeps every whole chunk where it lies and gets the recovery
// header's headers (with the sizes and counts of the chunks), a JUNK chunk
// and the 'movi' list's header in front of them, and an index after them.
// REQUIRES: outPath is path when the two name one file (by any spelling).
bool RepairWithRecoveryHeader(const std::string& path, const std::string& outPath, HRESULT* result);

// Makes the file a repaired copy is written into before it takes outPath's
// name: a new hidden file beside it, so that the rename stays on one file
// system. Returns AVIERR_OK or AVIERR_FILEOPEN.
HRESULT CreateRepairTemporary(Env* env, const std::string& outPath, std::string* tempPath,
                              std::unique_ptr<WritableFile>* file);

}  // namespace Vartel::Platform::AviFile
