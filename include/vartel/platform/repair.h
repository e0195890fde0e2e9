// Completing an AVI file that was never completed.
//
// A recording whose process was killed, or whose disk filled before the index
// could be written, ends with the headers of its last checkpoint, then chunks
// that no header counts yet, and perhaps a chunk cut short. AVIFileRepairW
// rebuilds such a file as if it had been completed: it keeps every whole chunk
// of the 'movi' list, drops a chunk cut short at the end, writes the index and
// sets the sizes and the frame counts in the headers.
//
// A recording killed on Windows has no headers at all: the platform's AVI
// library writes them only when the file is completed, so the file begins
// with zeros and then holds the stream's chunks. The recorder keeps the
// headers beside such a file while it is written, in its recovery header
// NAME.hdrl (a RIFF AVI of headers only: LIST 'hdrl' { avih, LIST 'strl' {
// strh, strf } }), and AVIFileRepairW rebuilds the file from the two.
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
// A file that does not begin as a RIFF AVI file but has a well-formed
// recovery header szFile + ".hdrl" (or that has that header's headers
// already) gets the recovery header's headers, with the sizes and counts of
// its chunks, in front of its first chunk ('00db' and '00dc', which stay where
// they lie) and an index after its last whole one; after a repair in place
// the recovery header is removed, and a copy leaves both files as they were.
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
