// What a compressing stream offers beyond the platform's own operations:
// writing its last sample again, for a recorder that repeats the frame it
// wrote last at a later position, the frames its compressor holds, and how
// late readers show its pictures.
//
// A compressor whose every frame is a key frame makes the same bytes from the
// same frame: written again, the file is the same as if the frame had been
// compressed again, without the cost of compressing it.
#pragma once

#include <vartel/platform/types.h>
#include <vartel/platform/vfw.h>

extern "C" {

// Writes at lPos (as AVIStreamWrite would) the sample the compressing stream
// pavi wrote last, as it was compressed. Returns what AVIStreamWrite returns
// for that write; AVIERR_UNSUPPORTED, writing nothing, where the compressor
// cannot: its frames refer to earlier ones (H264, ZMBV), it keeps no copy of
// what it wrote ("DIB ", whose frames cost nothing to write again), or the
// stream has written no sample since it was made or since a write failed;
// AVIERR_BADPARAM for a stream that is no compressing stream.
// The caller must hand in nothing else for lPos: the sample is that frame's.
VARTEL_PLATFORM_API HRESULT VartelAVIStreamWriteAgain(PAVISTREAM pavi, LONG lPos);

// The frames written to the compressing stream pavi that are not in the file
// yet: held by its compressor (the newest one, which its position may still
// replace, and an encoder's delay: H264's B-frames, lookahead and threads,
// under one second of frames), to be written by later writes or when the
// stream is released. 0 for a compressor that writes each frame at once, and
// for a handle that is no stream.
VARTEL_PLATFORM_API DWORD VartelAVIStreamFramesHeld(PAVISTREAM pavi);

// How many positions after its own every reader that times the file by its
// chunks (FFmpeg, mpv, OpenCV) shows each picture of the compressing stream
// pavi: the decoder's reorder depth of H264's B-frames, whose packets go into
// the file in decoding order. Sound beside such a stream is placed that much
// later to stay with its pictures. Known once the stream's format is set; 0
// for a compressor without reordering and for a handle that is no stream.
VARTEL_PLATFORM_API DWORD VartelAVIStreamPictureDelay(PAVISTREAM pavi);

}  // extern "C"
