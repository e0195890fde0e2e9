// The AVI file library and the compressor chooser.
//
// Files are RIFF AVI 1.0 with one video stream and, where one is made, a sound
// stream of 16-bit PCM beside it. Sample n of a stream is shown
// at n x dwScale / dwRate seconds; a position that was skipped is stored as an
// empty sample that players show as the previous picture, and each position
// holds one picture, the last one written for it.
#pragma once

#include <vartel/platform/gdi.h>
#include <vartel/platform/types.h>

// ---- Result codes --------------------------------------------------------

// The AVI error family: severity error, interface facility, 0x4000 + n.
constexpr HRESULT MAKE_AVIERR(DWORD n) { return static_cast<HRESULT>(0x80040000u | (0x4000u + n)); }

inline constexpr HRESULT AVIERR_OK = 0;
inline constexpr HRESULT AVIERR_UNSUPPORTED = MAKE_AVIERR(101);
inline constexpr HRESULT AVIERR_BADFORMAT = MAKE_AVIERR(102);
inline constexpr HRESULT AVIERR_MEMORY = MAKE_AVIERR(103);
inline constexpr HRESULT AVIERR_INTERNAL = MAKE_AVIERR(104);
inline constexpr HRESULT AVIERR_BADFLAGS = MAKE_AVIERR(105);
inline constexpr HRESULT AVIERR_BADPARAM = MAKE_AVIERR(106);
inline constexpr HRESULT AVIERR_BADSIZE = MAKE_AVIERR(107);
inline constexpr HRESULT AVIERR_BADHANDLE = MAKE_AVIERR(108);
inline constexpr HRESULT AVIERR_FILEREAD = MAKE_AVIERR(109);
inline constexpr HRESULT AVIERR_FILEWRITE = MAKE_AVIERR(110);
inline constexpr HRESULT AVIERR_FILEOPEN = MAKE_AVIERR(111);
inline constexpr HRESULT AVIERR_COMPRESSOR = MAKE_AVIERR(112);
inline constexpr HRESULT AVIERR_NOCOMPRESSOR = MAKE_AVIERR(113);
inline constexpr HRESULT AVIERR_READONLY = MAKE_AVIERR(114);
inline constexpr HRESULT AVIERR_NODATA = MAKE_AVIERR(115);
inline constexpr HRESULT AVIERR_BUFFERTOOSMALL = MAKE_AVIERR(116);
inline constexpr HRESULT AVIERR_CANTCOMPRESS = MAKE_AVIERR(117);
inline constexpr HRESULT AVIERR_USERABORT = MAKE_AVIERR(198);
inline constexpr HRESULT AVIERR_ERROR = MAKE_AVIERR(199);
static_assert(AVIERR_BADPARAM == static_cast<HRESULT>(0x8004406Au));
static_assert(AVIERR_ERROR == static_cast<HRESULT>(0x800440C7u));

// ---- Constants -----------------------------------------------------------

inline constexpr UINT OF_READ = 0x0000;
inline constexpr UINT OF_WRITE = 0x0001;
inline constexpr UINT OF_READWRITE = 0x0002;
inline constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
inline constexpr UINT OF_CREATE = 0x1000;

inline constexpr FOURCC streamtypeVIDEO = mmioFOURCC('v', 'i', 'd', 's');
inline constexpr FOURCC streamtypeAUDIO = mmioFOURCC('a', 'u', 'd', 's');
inline constexpr FOURCC comptypeDIB = mmioFOURCC('D', 'I', 'B', ' ');
inline constexpr FOURCC ICTYPE_VIDEO = mmioFOURCC('v', 'i', 'd', 'c');

inline constexpr DWORD ICQUALITY_LOW = 0;
inline constexpr DWORD ICQUALITY_HIGH = 10000;
inline constexpr DWORD ICQUALITY_DEFAULT = static_cast<DWORD>(-1);

inline constexpr DWORD AVICOMPRESSF_INTERLEAVE = 0x00000001;
inline constexpr DWORD AVICOMPRESSF_DATARATE = 0x00000002;
inline constexpr DWORD AVICOMPRESSF_KEYFRAMES = 0x00000004;
inline constexpr DWORD AVICOMPRESSF_VALID = 0x00000008;

// Flags of AVIStreamWrite and of index entries.
inline constexpr DWORD AVIIF_LIST = 0x00000001;
inline constexpr DWORD AVIIF_KEYFRAME = 0x00000010;
inline constexpr DWORD AVIIF_NO_TIME = 0x00000100;

inline constexpr DWORD ICMF_COMPVARS_VALID = 0x00000001;
inline constexpr DWORD ICMF_CHOOSE_KEYFRAME = 0x0001;
inline constexpr DWORD ICMF_CHOOSE_DATARATE = 0x0002;
inline constexpr DWORD ICMF_CHOOSE_PREVIEW = 0x0004;
inline constexpr DWORD ICMF_CHOOSE_ALLCOMPRESSORS = 0x0008;

// ---- Records -------------------------------------------------------------

struct AVISTREAMINFOW {
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwFlags;
  DWORD dwCaps;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwScale;
  DWORD dwRate;  // dwRate / dwScale is samples per second
  DWORD dwStart;
  DWORD dwLength;
  DWORD dwInitialFrames;
  DWORD dwSuggestedBufferSize;
  DWORD dwQuality;
  DWORD dwSampleSize;
  RECT rcFrame;
  DWORD dwEditCount;
  DWORD dwFormatChangeCount;
  WCHAR szName[64];
};
typedef AVISTREAMINFOW* LPAVISTREAMINFOW;
static_assert(sizeof(AVISTREAMINFOW) == 204, "AVISTREAMINFOW is 204 bytes");

// The format of a sound stream (mmreg.h's record, packed to 18 bytes). Only
// PCM (WAVE_FORMAT_PCM) of 16 bits is written here; cbSize is then 0.
inline constexpr WORD WAVE_FORMAT_PCM = 1;
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;  // nSamplesPerSec x nBlockAlign
  WORD nBlockAlign;       // bytes of one sample of every channel
  WORD wBitsPerSample;
  WORD cbSize;  // bytes of format that follow
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");

// Compression options. lpParms/cbParms carry the compressor's own settings
// (its state block); the pointers are borrowed, not owned.
struct AVICOMPRESSOPTIONS {
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwKeyFrameEvery;
  DWORD dwQuality;  // 0..10000, or ICQUALITY_DEFAULT
  DWORD dwBytesPerSecond;
  DWORD dwFlags;  // AVICOMPRESSF_*
  LPVOID lpFormat;
  DWORD cbFormat;
  LPVOID lpParms;
  DWORD cbParms;
  DWORD dwInterleaveEvery;
};
typedef AVICOMPRESSOPTIONS* LPAVICOMPRESSOPTIONS;

// The compressor chooser's record.
struct COMPVARS {
  LONG cbSize;  // sizeof(COMPVARS)
  DWORD dwFlags;
  HIC hic;
  DWORD fccType;
  DWORD fccHandler;
  LPBITMAPINFO lpbiIn;
  LPBITMAPINFO lpbiOut;
  LPVOID lpBitsOut;
  LPVOID lpBitsPrev;
  LONG lFrame;
  LONG lKey;
  LONG lDataRate;
  LONG lQ;
  LONG lKeyCount;
  LPVOID lpState;
  LONG cbState;
};
typedef COMPVARS* PCOMPVARS;

// ---- Objects -------------------------------------------------------------

struct IAVIFile;
struct IAVIStream;
typedef IAVIFile* PAVIFILE;
typedef IAVIStream* PAVISTREAM;
struct CLSID;

extern "C" {

// Readies the library. Every call must be balanced by one AVIFileExit.
VARTEL_PLATFORM_API void AVIFileInit();
VARTEL_PLATFORM_API void AVIFileExit();

// Opens a file for writing. OF_CREATE replaces an existing file. Only writing
// is supported (AVIERR_UNSUPPORTED otherwise); lpHandler must be null. Fails with
// AVIERR_FILEOPEN when the file cannot be created, when the name is no regular
// file (a folder, a pipe, a device: refused at once, never waited on), and
// when the file is open for writing already, by this process (under any of its
// names) or another, whatever the share mode asks: that file is not changed.
// The file is held until its last release. '\' separates folders.
VARTEL_PLATFORM_API HRESULT AVIFileOpenW(PAVIFILE* ppfile, LPCWSTR szFile, UINT uMode, CLSID* lpHandler);

// Adds the file's video stream, described by psi (fccType "vids", dwScale and
// dwRate non-zero), or its sound stream (fccType "auds"; its format, a
// WAVEFORMATEX of 16-bit PCM, follows with AVIStreamSetFormat; dwStart is the
// sample the stream starts at). At most one of each per file; the video
// stream's list comes first in the file whichever was made first.
VARTEL_PLATFORM_API HRESULT AVIFileCreateStreamW(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFOW* psi);

// Lays a compressing stream over ps. fccHandler "DIB " (or 0) stores frames as
// given; another handler must be an installed compressor, else
// AVIERR_NOCOMPRESSOR. A state block that cannot be parsed gives AVIERR_BADPARAM.
VARTEL_PLATFORM_API HRESULT AVIMakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM ppsSource,
                                                    AVICOMPRESSOPTIONS* lpOptions, CLSID* pclsidHandler);

// Declares the format of the frames that will be written, at position 0 and
// once per stream: a BITMAPINFOHEADER of 16, 24 or 32 bits (plus colour masks or
// table if any). On a compressing stream the compressor's format goes to the file.
VARTEL_PLATFORM_API HRESULT AVIStreamSetFormat(PAVISTREAM pavi, LONG lPos, LPVOID lpFormat, LONG cbFormat);

// On a sound stream: appends lSamples samples (cbBuffer must be lSamples x
// nBlockAlign); lStart is not used, the samples go after those written before.
// The file interleaves them with the pictures at least every half second.
// AVIERR_BADFORMAT before the format is declared.
//
// On a video stream: writes one frame at position lStart (lSamples must be 1). A position after the
// latest leaves the positions between as empty samples; the latest position
// written again replaces its picture; an earlier position fails with
// AVIERR_BADPARAM and leaves the file as it was. A write that fails on disk
// returns AVIERR_FILEWRITE, and a write that would take the file past 2 GiB
// fails too.
VARTEL_PLATFORM_API HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer,
                                           DWORD dwFlags, LONG* plSampWritten, LONG* plBytesWritten);

// Release one reference and return the references left. The file is completed
// (index and headers written) when its last reference goes; a stream holds a
// reference to its file, and a compressing stream one to the stream under it.
VARTEL_PLATFORM_API ULONG AVIStreamRelease(PAVISTREAM pavi);
VARTEL_PLATFORM_API ULONG AVIFileRelease(PAVIFILE pfile);

// Shows the compressor chooser, modal for the calling thread: a window where a
// display is reachable, else the controlling terminal (see
// <vartel/platform/chooser.h>). On confirmation fills pc (compressor, quality,
// key-frame interval, state block) and returns TRUE; FALSE, with pc untouched,
// on cancel or when no chooser can be shown.
VARTEL_PLATFORM_API BOOL ICCompressorChoose(HWND hwnd, UINT uiFlags, LPVOID pvIn, LPVOID lpData, PCOMPVARS pc,
                                            LPCSTR lpszTitle);

// Frees what the chooser allocated in pc.
VARTEL_PLATFORM_API void ICCompressorFree(PCOMPVARS pc);

}  // extern "C"

namespace Vartel::Platform {

// Releases one reference to the file as AVIFileRelease does, and tells whether
// completing it worked. When this was the last reference (its streams were
// released before it), the file is completed now: returns AVIERR_OK, or the
// first failure met on the way (a compressor's last frames that could not be
// written, the index or headers that could not be written, a flush to the disk
// that failed; AVIERR_FILEWRITE for those). A file whose headers never reached
// the disk is no AVI file and is removed. While other references remain the
// file stays open and AVIERR_OK is returned. AVIERR_BADHANDLE for a file that
// is not open.
VARTEL_PLATFORM_API HRESULT ReleaseAviFile(PAVIFILE pfile);

}  // namespace Vartel::Platform
