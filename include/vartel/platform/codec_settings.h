// The installed compressors' own settings: the state block that
// AVICOMPRESSOPTIONS lpParms / cbParms (and COMPVARS lpState / cbState) carry.
//
// A block is a CODECSETTINGSHEADER followed by the compressor's fields, every
// one a little-endian 32-bit unsigned number, with no padding. The header names
// the compressor (its handler), the layout's version and the block's size in
// bytes, header included. A host fills one of the records below, sets the
// header with the matching constants and passes a pointer and sizeof:
//
//   MJPGSETTINGS s = {{mmioFOURCC('M', 'J', 'P', 'G'), MJPGSETTINGS_VERSION, sizeof s}, MJPG_SUBSAMPLING_444, 0};
//   options.lpParms = &s;
//   options.cbParms = sizeof s;
//
// A null lpParms with cbParms 0 (or any lpParms with cbParms 0) means the
// compressor's defaults. Later versions of a record only add fields at its
// end; a block of an earlier version, with that version's size, is still taken
// and the fields it lacks take their defaults. A block of another handler, of
// a version this library does not know, of a size other than its version's, or
// with a field out of its range, makes AVIMakeCompressedStream fail with
// AVIERR_BADPARAM. "DIB " has no settings: any block given to it is ignored.
// The chooser (ICCompressorChoose) returns blocks of exactly this form, of the
// current version.
#pragma once

#include <vartel/platform/types.h>

struct CODECSETTINGSHEADER {
  FOURCC fccHandler;  // the compressor the block belongs to, e.g. 'MJPG'
  DWORD dwVersion;    // the layout's version: the record's *_VERSION constant
  DWORD cbSize;       // bytes in the whole block, this header included
};
static_assert(sizeof(CODECSETTINGSHEADER) == 12, "CODECSETTINGSHEADER is three 32-bit fields");

// ---- "MJPG": Motion JPEG (libjpeg-turbo) -----------------------------------
// Every frame is a key frame and a complete baseline JPEG image with its
// quantisation and Huffman tables. Quality 0..10000 maps onto JPEG quality
// 1..100; ICQUALITY_DEFAULT gives JPEG quality 85.
//
// With more than one thread, a frame is compressed as horizontal strips at
// once and the strips are joined by restart markers (DRI and RST0..RST7) into
// one image; it decodes to the same pixels as a frame made on one thread.
// Automatic threads (dwThreads 0) follow the processor count (up to 8) and
// keep small frames, where threads do not pay, on one thread; a frame on one
// thread has no restart markers.
//
// Version 1 of the record, 16 bytes, ended after dwSubsampling: such a block
// still means automatic threads.

inline constexpr DWORD MJPGSETTINGS_VERSION = 2;

inline constexpr DWORD MJPG_SUBSAMPLING_420 = 0;  // chroma halved both ways (default)
inline constexpr DWORD MJPG_SUBSAMPLING_422 = 1;  // chroma halved horizontally
inline constexpr DWORD MJPG_SUBSAMPLING_444 = 2;  // full chroma

struct MJPGSETTINGS {
  CODECSETTINGSHEADER hdr;  // 'MJPG', MJPGSETTINGS_VERSION, 20
  DWORD dwSubsampling;      // MJPG_SUBSAMPLING_*
  // 0..64, 0 (default) = pick by the processor count. Initialised here so that
  // a record filled field by field as in version 1 asks for automatic threads.
  DWORD dwThreads = 0;
};
static_assert(sizeof(MJPGSETTINGS) == 20);

// ---- "H264": H.264 (x264) --------------------------------------------------
// By default (H264_TUNE_NONE) the encoder works as x264 does for the preset:
// B-frames, lookahead, macroblock tree and frame threads, with its lookahead
// and threads held to a delay of under one second of frames. Pictures are
// written in decoding order, one chunk per coded picture; a reader shows the
// k-th picture at the time of the chunk k + D, D being the reorder depth the
// stream declares (2 with B-pyramid), so every picture keeps its distance to
// the others and the whole video is shown D frames later, as in FFmpeg's own
// files. Up to that delay of frames is still inside the encoder until the
// stream is released, and is lost when the process is killed.
// H264_TUNE_ZEROLATENCY: no B-frames and no frame delay, one coded picture per
// frame written, at its own position.
// Sequence and picture parameter sets repeat in every key frame, so each key
// frame starts a decodable stream. Key frames come every dwKeyFrameEvery
// frames when the options carry AVICOMPRESSF_KEYFRAMES (and only there), else
// where the encoder places them. An odd width or height in 4:2:0 mode is
// padded by repeating the last column or row, and the file declares the padded
// size.
//
// Rate control: with AVICOMPRESSF_DATARATE and a non-zero dwBytesPerSecond the
// stream aims at that rate; otherwise dwRateControl says. Quality 0..10000 maps
// onto CRF (or QP) 51..0; ICQUALITY_DEFAULT uses dwCrf (or dwQp).
// The lossless mode codes the RGB frames themselves (4:4:4, QP 0): decoded
// pixels equal the input bit for bit; quality and rate control do not apply.

inline constexpr DWORD H264SETTINGS_VERSION = 2;  // 1: without dwTune

inline constexpr DWORD H264_MODE_YUV420 = 0;        // lossy, 4:2:0 (default)
inline constexpr DWORD H264_MODE_LOSSLESS_RGB = 1;  // lossless RGB

// The encoder's speed presets, fastest first.
inline constexpr DWORD H264_PRESET_ULTRAFAST = 0;
inline constexpr DWORD H264_PRESET_SUPERFAST = 1;
inline constexpr DWORD H264_PRESET_VERYFAST = 2;  // default
inline constexpr DWORD H264_PRESET_FASTER = 3;
inline constexpr DWORD H264_PRESET_FAST = 4;
inline constexpr DWORD H264_PRESET_MEDIUM = 5;
inline constexpr DWORD H264_PRESET_SLOW = 6;
inline constexpr DWORD H264_PRESET_SLOWER = 7;
inline constexpr DWORD H264_PRESET_VERYSLOW = 8;
inline constexpr DWORD H264_PRESET_PLACEBO = 9;

inline constexpr DWORD H264_RC_CRF = 0;      // constant rate factor (default)
inline constexpr DWORD H264_RC_QP = 1;       // constant quantiser
inline constexpr DWORD H264_RC_BITRATE = 2;  // average bit rate of dwKbps

inline constexpr DWORD H264_TUNE_NONE = 0;         // the preset's own encoding, B-frames and delay (default)
inline constexpr DWORD H264_TUNE_ZEROLATENCY = 1;  // no B-frames, no delay: each frame written at once

struct H264SETTINGS {
  CODECSETTINGSHEADER hdr;  // 'H264', H264SETTINGS_VERSION, 44 (40 in version 1)
  DWORD dwMode;             // H264_MODE_*
  DWORD dwPreset;           // H264_PRESET_*
  DWORD dwRateControl;      // H264_RC_*
  DWORD dwCrf;              // 0..51, default 23: CRF when the quality is ICQUALITY_DEFAULT
  DWORD dwQp;               // 0..51, default 23: QP when the quality is ICQUALITY_DEFAULT
  DWORD dwKbps;             // 1..1000000 kbit/s, default 8000: H264_RC_BITRATE without a data rate in the options
  DWORD dwThreads;          // 0..64: encoder threads, 0 (default) lets the encoder pick by the processor count
  // H264_TUNE_*. Initialised here so that a record filled field by field as
  // in version 1 asks for the default; a version 1 block means H264_TUNE_NONE.
  DWORD dwTune = H264_TUNE_NONE;
};
static_assert(sizeof(H264SETTINGS) == 44);

// ---- "ZMBV": Zip Motion Blocks Video ---------------------------------------
// Lossless: decoded pixels equal the input. 16-bit frames are coded as they are
// (RGB555), 24- and 32-bit frames as 32-bit pixels. Key frames come every
// dwKeyFrameEvery frames when the options carry AVICOMPRESSF_KEYFRAMES, else
// every dwKeyInterval frames. Quality does not apply.

inline constexpr DWORD ZMBVSETTINGS_VERSION = 1;

struct ZMBVSETTINGS {
  CODECSETTINGSHEADER hdr;  // 'ZMBV', ZMBVSETTINGS_VERSION, 24
  DWORD dwZlibLevel;        // 0..9, default 6: zlib compression level
  DWORD dwMotionRange;      // 1..64, default 1: block motion search range in pixels
  DWORD dwKeyInterval;      // 1..100000, default 300: frames between key frames without AVICOMPRESSF_KEYFRAMES
};
static_assert(sizeof(ZMBVSETTINGS) == 24);
