// The recovery header kept beside a file while it is written, where the AVI
// library writes the file's headers only when the file is completed.
//
// The platform's own AVI library leaves the first bytes of a file zero until
// its last release, so a host that is killed leaves chunks that no header
// describes. While such a file is open the recorder keeps NAME.hdrl beside
// NAME: a RIFF AVI of headers only, LIST 'hdrl' { avih, LIST 'strl' { strh,
// strf } } (and a second LIST 'strl' for a sound stream) with no 'movi', as
// the completed file's headers would be but for the counts. AVIFileRepairW (<vartel/platform/repair.h>) rebuilds the
// file from it. The platform layer on Linux checkpoints its headers into the file itself, so there both operations do
// nothing.
#pragma once

#include <string>

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video::Services {

#if defined(_WIN32)

// Writes (or writes anew) the recovery header of file, whose video stream
// (the file's own, not the compressing stream over it) and sound stream, when
// soundStream is not null, have their formats set. A header that cannot be
// written is not kept: the recording goes on without one.
void KeepRecoveryHeader(PAVISTREAM stream, PAVISTREAM soundStream, const std::wstring& file);

// Removes the recovery header of file, once the file is complete.
void RemoveRecoveryHeader(const std::wstring& file);

#else

inline void KeepRecoveryHeader(PAVISTREAM /*stream*/, PAVISTREAM /*soundStream*/, const std::wstring& /*file*/) {}
inline void RemoveRecoveryHeader(const std::wstring& /*file*/) {}

#endif

}  // namespace Vartel::Multimedia::Video::Services
