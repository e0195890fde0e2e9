// Completing an AVI file that was never completed.
//
// A recording whose process was killed, or whose disk filled before the index
// could be written, ends with the headers of its last checkpoint, then chunks
// that no header counts yet, and perhaps a chunk cut short. AVIFileRepairW
// rebuilds such a file as if it had been completed: it keeps every whole chunk
// of the 'movi' list, drops a chunk cut short at the end, writes the index and
// sets the sizes and the frame counts in the headers.
#pragma once

#include <vartel/platform/types.h>
#include <vartel/platform/vfw.h>

extern "C" {

// Repairs szFile, one of this library's recordings (one video stream, RIFF AVI
// 1.0). With szOut null, or naming the same file as szFile (by any spelling or
// link: names are compared by the file they lead to), the file is completed in
// place; otherwise the repaired copy is made in a new file in szOut's folder
// and takes szOut's name, replacing a file of that name, only once it is
// complete: a repair that fails leaves an existing szOut as it was and no
// other file behind. szFile is not changed by a copy. A file that is already
// complete is rebuilt to the same frames. A last chunk whose body is whole but
// whose pad byte is missing is kept (and padded).
// Key frames are marked as the stream's compressor marks them: every picture
// for uncompressed and MJPG frames, by the frame's own header for H264 and ZMBV.
// '\' separates folders as '/' does. Returns
//   AVIERR_OK           the file (or the copy) is complete
//   AVIERR_BADPARAM     szFile is null
//   AVIERR_FILEOPEN     szFile cannot be opened (for writing too, in place), szFile or an existing
//                       szOut is no regular file (a pipe is refused at once, never waited on), the
//                       file to repair in place is open for writing (being recorded), or szOut
//                       cannot be created
//   AVIERR_BADFORMAT    not a RIFF AVI file, or its headers are damaged
//   AVIERR_UNSUPPORTED  not one video stream as this library writes, or something other than
//                       this stream's chunks, an index or a chunk cut short follows the chunks
//                       (nothing is changed then)
//   AVIERR_FILEREAD     reading failed
//   AVIERR_FILEWRITE    writing failed; the file in place stays repairable
// Never reads or writes outside the files; may be called from any thread.
VARTEL_PLATFORM_API HRESULT AVIFileRepairW(LPCWSTR szFile, LPCWSTR szOut);

}  // extern "C"
