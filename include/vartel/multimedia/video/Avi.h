// The recorder: writes video into AVI files, from a window's area of the
// screen grabbed at the frame rate or from frames the host hands in.
//
// Typical use:
//   Vartel::Multimedia::Video::Avi rec;
//   rec.InitAvi(L"/tmp/out.avi", 10, 1280, 720, 24, nullptr, nullptr, 500, true, false);
//   rec.StartRec(L"");
//   rec.AddBitmap(bytes, pixels);   // as often as the host has frames
//   rec.StopRec();                  // the file is complete
//
// Every operation may be called from any host thread; one lock per recorder
// serialises them with the recorder's own capture thread. No exception leaves
// an operation: failures are result codes of the AVI error family (vfw.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <vartel/platform/thread_annotations.h>
#include <vartel/platform/win32.h>

#if defined(_WIN32)
#if defined(VARTEL_AVI_BUILD)
#define VARTEL_AVI_API __declspec(dllexport)
#else
#define VARTEL_AVI_API __declspec(dllimport)
#endif
#elif defined(VARTEL_AVI_BUILD)
#define VARTEL_AVI_API __attribute__((visibility("default")))
#else
#define VARTEL_AVI_API
#endif

namespace Vartel::Data::Compression {
class Compression;
}

namespace Vartel::Multimedia::Video {

class Completer;
class SoundIntake;
class SoundSource;
class SoundTrack;
struct SoundFormat;

class VARTEL_AVI_API Avi {
 public:
  // Joins the constructing thread to the multithreaded COM apartment (never
  // undone) and readies an idle recorder: no file, no capture thread.
  Avi();

  // Ends the capture thread (within about one 10 ms pass plus a cycle in
  // progress), completes the files as StopRec does and releases everything.
  // REQUIRES: no other thread is inside an operation of this recorder.
  ~Avi();

  // A recorder owns its file, thread and surfaces: it cannot be copied.
  Avi(const Avi&) = delete;
  Avi& operator=(const Avi&) = delete;

  // Sets the recorder up for a new recording and opens its first file; any
  // recording in progress is completed first. Does not start recording.
  //   szFileName      with bUseGivenName, the file to write; otherwise a folder
  //                   (up to and including its last '\') or a prefix for names
  //                   made from the date and time, "YYYYMMDD-HHMMSS.avi".
  //                   Only '\' separates folders in that rule; when the file
  //                   is opened, '/' does too.
  //   nFrameRate      frames per second, 1 to 25 (larger values become 25), or
  //                   up to the maximum that SetMaxFrameRate set, at most 60
  //   nWidth, nHeight frame size in pixels; frames are bottom-up
  //   nBitCount       16 (RGB555), 24 or 32 bits per pixel
  //   hWnd            window whose screen area is recorded, or null for host frames
  //   pOptions        compression (copied; the pointers inside are borrowed and
  //                   must stay valid), or null for uncompressed frames
  //   nMaxFileSizeMB  size at which the recording rolls over into a new file
  //                   (MiB, at most 1850)
  //   bUtc            names made from the date and time use UTC, else local time
  // Returns AVIERR_OK, AVIERR_BADPARAM (null name, rate below 1, width or height below 1,
  // depth other than 16, 24 or 32, or a frame larger than the size limit or
  // than 1850 MiB: nothing is changed), or the AVI library's code when the
  // file cannot be opened (the settings stay in force).
  HRESULT InitAvi(const wchar_t* szFileName, int nFrameRate, int nWidth, int nHeight, int nBitCount, HWND hWnd,
                  AVICOMPRESSOPTIONS* pOptions, int nMaxFileSizeMB, bool bUseGivenName, bool bUtc);

  // Sets the largest frame rate that later setups accept, 25 (the default)
  // to 60; InitAvi limits nFrameRate to it. The recording set up already
  // keeps its rate. Up to 25 frames a second the capture thread polls every
  // 10 ms; above, it wakes at each position's start instead, so that each
  // picture is taken within about 2 ms of it (on Windows it then holds the
  // system timer at 1 ms while recording). Returns AVIERR_OK, or
  // AVIERR_BADPARAM outside 25 to 60 (nothing changes then).
  HRESULT SetMaxFrameRate(int nMaxFrameRate);

  // Starts (or continues) recording from now. A non-empty name other than the
  // current one completes the current file and goes on in a new file of
  // exactly that name, whose time line starts at position 0; another spelling
  // of the current file (through "." or a link, or in other letter case where
  // the file system ignores case) is the current file. On a file that
  // already holds frames (handed in before the start, or recorded before a
  // restart) the time line goes on right after the last position written.
  // Returns AVIERR_OK, or AVIERR_ERROR when no file is open, the new one
  // cannot be opened, or the capture thread cannot be made (nothing changes
  // then).
  HRESULT StartRec(std::wstring strFileName);

  // Toggles pause: while paused no capture cycles run (host frames are still
  // written); the time line goes on, so the paused span stays empty. A resume
  // while no file is open (after StopRec) only flips the toggle.
  HRESULT PauseRec();

  // Stops recording and completes the file. The files that rollovers left
  // behind are completed in the background; StopRec waits for them too, so
  // once it returns every file of the recording is complete. Returns
  // AVIERR_OK, or the first failure met while completing the current file
  // (AVIERR_FILEWRITE when its index, headers or last frames could not be
  // written); everything is released either way.
  HRESULT StopRec();

  // Hands in one frame of pixel bytes in the configured format. It lands at
  // the position of the time elapsed since StartRec (position 0 before the
  // file's first start); each position is written once, by its first frame,
  // and the frame is kept for the capture loop to repeat in positions that end
  // with no frame of their own. A frame that would take the file past its
  // size limit goes into the next file of the recording.
  // Returns AVIERR_OK, AVIERR_BADPARAM (negative size, or null pBits with a
  // size above 0), AVIERR_ERROR (no file open) or the AVI library's code.
  HRESULT AddBitmap(int nSize, void* pBits);

  // Hands in a DIB section of exactly the configured size and depth, bottom-up.
  // Returns AVIERR_BADPARAM for a null handle, a bitmap that is not a DIB
  // section, or one of another size or depth or top-down; otherwise as
  // AddBitmap(int, void*).
  // The bitmap stays the host's.
  HRESULT AddBitmap(HBITMAP hBitmap);

  // Run-length compresses the bytes with the data library, then hands the
  // result in as AddBitmap(int, void*) does: the file's samples are then the
  // data library's run-length bytes (which players cannot show), under the
  // uncompressed frame format. AVIERR_ERROR when the compressor is missing or
  // fails.
  HRESULT AddRLEBitmap(int nSize, void* pBits);

  // Lets the user pick a compressor and its settings; on confirmation fills
  // *pOptions for InitAvi and returns true. False on cancel, failure, or a null
  // pOptions (which is then not touched). pOptions->lpParms then points to the
  // chooser's settings block, which stays valid for as long as the options are
  // used; once no recorder uses them, the host may free it with
  // ICCompressorFree on a COMPVARS whose lpState is that pointer.
  bool ChooseCompression(AVICOMPRESSOPTIONS* pOptions);

  // ---- Sound beside the picture ----
  //
  // A recording may hold one sound stream of 16-bit PCM beside its video, in
  // every file of its chain. Sound is placed on the pictures' time line by
  // the same wall clock (timeGetTime): a block lands at the time it was
  // captured, relative to StartRec; a paused span and a span no sound came
  // for hold silence; the source's own clock is corrected against the wall
  // clock by single samples dropped or repeated, spread out, so that the
  // sound never drifts from the pictures by more than one frame interval.
  // A recorder that is never given a sound format writes video only.

  // States the sound format: nChannels (1 or 2) interleaved channels of
  // 16-bit signed little-endian samples, nSamplesPerSec 8000 to 96000.
  // nSamplesPerSec and nChannels both 0 turn sound off. The format holds for
  // every file opened from now on (setups included) and for the open file,
  // which gets its sound stream now if it has none. Call it before StartRec.
  // Returns AVIERR_OK, AVIERR_BADPARAM (a format out of range), AVIERR_ERROR
  // while recording or paused with another format already in force (a file's
  // format cannot change), or the AVI library's code when the open file's
  // sound stream cannot be made (the format then holds for the next file).
  HRESULT SetSoundFormat(DWORD nSamplesPerSec, WORD nChannels);

  // Hands in nFrames samples of every channel (nFrames x channels values),
  // from any thread; the bytes are copied before it returns. The block's
  // first sample was captured nFrames samples before now, or, with
  // dCaptureTimeMs, at that time of timeGetTime's clock (in milliseconds,
  // fractions allowed; taken modulo 2^32 as timeGetTime is). A block captured
  // before StartRec is dropped (its part before the start), as is sound
  // before the first StartRec. Returns AVIERR_OK, AVIERR_BADPARAM (negative
  // nFrames, or null pSamples with nFrames above 0), AVIERR_ERROR (no sound
  // format stated, or no file open) or the AVI library's code.
  HRESULT AddSound(const int16_t* pSamples, int nFrames);
  HRESULT AddSound(const int16_t* pSamples, int nFrames, double dCaptureTimeMs);

  // Captures sound from a source the recorder opens itself: L"default" (the
  // default input), L"desktop" (what the default output plays) or a node by
  // name; its blocks take the path AddSound's do, placed by the capture time
  // the source reports. nSamplesPerSec and nChannels ask for a format (0: the
  // source's own), which becomes the sound format as SetSoundFormat states
  // it. The source runs until CaptureSound(L"", 0, 0) or the recorder's
  // destruction, across StopRec and setups; an empty name stops it. Returns
  // AVIERR_OK, AVIERR_ERROR when the source cannot be opened or started (the
  // reason, one line, in *pstrError when given) or its format cannot be
  // stated now, or what SetSoundFormat returns.
  // REQUIRES: not called from the source's own thread.
  HRESULT CaptureSound(const std::wstring& strSource, DWORD nSamplesPerSec, WORD nChannels,
                       std::wstring* pstrError = nullptr);

  // What a status line shows of the sound.
  struct SoundStatus {
    bool bEnabled = false;     // a sound format is in force
    bool bCapturing = false;   // a source opened by CaptureSound runs
    DWORD nSamplesPerSec = 0;  // the format
    WORD nChannels = 0;
    double dPeak = 0;             // the last second's peak, 0 to 1 of full scale
    double dRms = 0;              // the last second's RMS level, 0 to 1 of full scale
    int64_t nSamplesWritten = 0;  // samples of every channel in the files of this recording
    int64_t nInserted = 0;        // samples repeated so far to keep up with the wall clock
    int64_t nDropped = 0;         // samples dropped so far to keep back to it
    int64_t nSilence = 0;         // samples of silence written where no sound came
    double dDriftPpm = 0;         // how fast the source runs against the wall clock (parts per million)
  };
  // Fills *pStatus. Returns AVIERR_OK, or AVIERR_BADPARAM for a null pStatus.
  HRESULT GetSoundStatus(SoundStatus* pStatus);

 private:
#if defined(VARTEL_AVI_INSPECTOR)
  // The project's own tests look at the members through a class that their
  // build names here; hosts never define it.
  friend class VARTEL_AVI_INSPECTOR;
#endif

  HRESULT CreateStream(AVICOMPRESSOPTIONS* pOptions) VARTEL_REQUIRES(m_cs);
  HRESULT ReleaseStreams(bool bInBackground = false) VARTEL_REQUIRES(m_cs);
  bool ChainOpen() const VARTEL_REQUIRES(m_cs);
  void MakeTimestampName() VARTEL_REQUIRES(m_cs);
  std::wstring MakeNumberedName() const VARTEL_REQUIRES(m_cs);
  HRESULT _AddBitmap(int nSize, void* pBits) VARTEL_REQUIRES(m_cs);
  HRESULT PlaceFrame(int nSize, void* pBits, bool* pbWritten = nullptr) VARTEL_REQUIRES(m_cs);
  HRESULT WriteFrame(DWORD dwPos, int nSize, void* pBits, bool bKeptAgain = false, bool* pbWritten = nullptr)
      VARTEL_REQUIRES(m_cs);
  void RepeatKeptFrame(DWORD dwPos) VARTEL_REQUIRES(m_cs);
  DWORD NextFreePosition() const VARTEL_REQUIRES(m_cs);
  DWORD FramePosition() const VARTEL_REQUIRES(m_cs);
  static DWORD WINAPI ThreadProc(void* pParam);
  DWORD Poll(bool* pbFineTimer = nullptr);
  DWORD NextPollDelay(bool* pbFineTimer) const VARTEL_REQUIRES(m_cs);
  void CaptureCycle(DWORD dwPos) VARTEL_REQUIRES(m_cs);
  static void LoadDwmApi();
  static void RetryDwmApi();
  bool GetCaptureRect(RECT* rc) const VARTEL_REQUIRES(m_cs);
  void GrabWindow() VARTEL_REQUIRES(m_cs);
  void CheckFileSize() VARTEL_REQUIRES(m_cs);
  void RollOver() VARTEL_REQUIRES(m_cs);
  HRESULT CreateSoundStream() VARTEL_REQUIRES(m_cs);
  HRESULT _AddSound(const int16_t* pSamples, int nFrames, double dCaptureTimeMs) VARTEL_REQUIRES(m_cs);
  HRESULT WriteSound(int64_t nUpTo) VARTEL_REQUIRES(m_cs);
  int64_t SoundWritable() const VARTEL_REQUIRES(m_cs);
  void SplitSound(DWORD dwSplitPos) VARTEL_REQUIRES(m_cs);
  void PlaceCapturedSound() VARTEL_REQUIRES(m_cs);
  void TryPlaceCapturedSound();

  HANDLE m_hThread;
  std::atomic<bool> m_bQuit;
  std::atomic<bool> m_bRecording;
  DWORD m_dwCapturePos VARTEL_GUARDED_BY(m_cs);  // the next position a capture cycle is due for
  CRITICAL_SECTION m_cs;
  DWORD m_dwFramePos VARTEL_GUARDED_BY(m_cs);
  DWORD m_dwLastWrittenPos VARTEL_GUARDED_BY(m_cs);
  bool m_bPositionWritten VARTEL_GUARDED_BY(m_cs);    // the current file holds a position (m_dwLastWrittenPos)
  DWORD m_dwFirstWrittenPos VARTEL_GUARDED_BY(m_cs);  // the position of the current file's first frame
  DWORD m_dwChainFreePos VARTEL_GUARDED_BY(m_cs);     // the first position no earlier file of the chain holds
  bool m_bPaused VARTEL_GUARDED_BY(m_cs);
  Vartel::Data::Compression::Compression* m_pCompression VARTEL_GUARDED_BY(m_cs);
  std::unique_ptr<BYTE[]> m_pLastFrame VARTEL_GUARDED_BY(m_cs);
  DWORD m_dwLastFrameSize VARTEL_GUARDED_BY(m_cs);
  // The kept frame is the frame the current compressing stream wrote last,
  // so that a repeat of it may write that sample again as it was compressed.
  bool m_bKeptFrameWritten VARTEL_GUARDED_BY(m_cs);
  PAVIFILE m_pAviFile VARTEL_GUARDED_BY(m_cs);
  PAVISTREAM m_pStream VARTEL_GUARDED_BY(m_cs);
  PAVISTREAM m_pCompressedStream VARTEL_GUARDED_BY(m_cs);
  std::unique_ptr<AVISTREAMINFOW> m_pStreamInfo VARTEL_GUARDED_BY(m_cs);
  BITMAPINFOHEADER m_bih VARTEL_GUARDED_BY(m_cs);
  HDC m_hdcScreen VARTEL_GUARDED_BY(m_cs);
  HDC m_hdcMem VARTEL_GUARDED_BY(m_cs);
  HBITMAP m_hBitmap VARTEL_GUARDED_BY(m_cs);
  void* m_pBitmapBits
      VARTEL_GUARDED_BY(m_cs);  // m_hBitmap's pixels, as its DIB section describes them from its creation
  DWORD m_dwBitmapSize VARTEL_GUARDED_BY(m_cs);  // and their byte count (its biSizeImage)
  HWND m_hWnd VARTEL_GUARDED_BY(m_cs);
  int m_nMaxFileSizeMB VARTEL_GUARDED_BY(m_cs);
  std::wstring m_strFileName VARTEL_GUARDED_BY(m_cs);
  std::wstring m_strBaseFileName VARTEL_GUARDED_BY(m_cs);
  std::unique_ptr<AVICOMPRESSOPTIONS> m_pCompressOptions VARTEL_GUARDED_BY(m_cs);
  int m_nFileCount VARTEL_GUARDED_BY(m_cs);
  DWORD m_dwPrevFileSize VARTEL_GUARDED_BY(m_cs);
  int m_nFrameRate VARTEL_GUARDED_BY(m_cs);
  int m_nMaxFrameRate VARTEL_GUARDED_BY(m_cs);  // the largest rate a setup accepts (SetMaxFrameRate)
  DWORD m_dwStartTime VARTEL_GUARDED_BY(m_cs);
  DWORD m_dwStartPos VARTEL_GUARDED_BY(m_cs);        // the position at m_dwStartTime
  DWORD m_dwResumePos VARTEL_GUARDED_BY(m_cs);       // the first position recorded since the last start or resume
  bool m_bTimeLineStarted VARTEL_GUARDED_BY(m_cs);   // StartRec has set the origin since the last setup
  bool m_bFileFromRollover VARTEL_GUARDED_BY(m_cs);  // the current file was opened by a rollover
  bool m_bNameClaimed VARTEL_GUARDED_BY(m_cs);       // m_strFileName was created empty to claim it, not yet opened
  bool m_bUseGivenName VARTEL_GUARDED_BY(m_cs);
  bool m_bUtc VARTEL_GUARDED_BY(m_cs);
  std::unique_ptr<Completer> m_pCompleter;            // completes the files rollovers leave behind
  PAVISTREAM m_pSoundStream VARTEL_GUARDED_BY(m_cs);  // the current file's sound stream, when sound is on
  // The sound's format and time line; null while sound is off.
  std::unique_ptr<SoundTrack> m_pSound VARTEL_GUARDED_BY(m_cs);
  std::unique_ptr<SoundSource> m_pSoundSource VARTEL_GUARDED_BY(m_cs);  // the source CaptureSound opened
  // The blocks the source delivered while the lock was held elsewhere, not
  // yet placed; made at construction, thread-safe itself.
  const std::unique_ptr<SoundIntake> m_pSoundIntake;
  // Opens the source CaptureSound names (OpenSoundSource where sound sources
  // are built in); set at construction, replaced only by tests before use.
  std::unique_ptr<SoundSource> (*m_pfnOpenSoundSource)(const std::string&, const SoundFormat&, std::string*);

  static std::atomic<HMODULE> s_hDwmApiDll;
  static std::atomic<PFN_DwmGetWindowAttribute> s_DwmGetWindowAttribute;
  static std::atomic<bool> s_bDwmFailed;
};

}  // namespace Vartel::Multimedia::Video
