// Recording setup and the names made from the date and time.
#include <algorithm>
#include <cstdint>
#include <ctime>

#include <vartel/multimedia/video/Avi.h>

#include "recorder/Lock.h"
#include "recorder/Services.h"

namespace Vartel::Multimedia::Video {
namespace {

// The rate setup limits to unless the host asked for more, and the most it may ask for.
constexpr int kMaxFrameRate = 25;
constexpr int kHighestFrameRate = 60;
constexpr int kMaxFileSizeMB = 1850;
constexpr uint64_t kBytesPerMB = 1048576;

// Creates the file only if no file of that name exists, atomically: of
// several recorders or processes claiming one name, exactly one gets it.
// Returns 0, ERROR_FILE_EXISTS, or the reason the file cannot be made.
DWORD ClaimName(const std::wstring& name) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  return 0;
}

}  // namespace

// Builds m_strFileName from the base name's folder (up to its last '\') or,
// without one, the whole base name as a prefix, followed by the date and time.
// A name that is already taken (a file made within the same second, by this
// or another recorder or process) gets the next free "(n)" before its
// extension, so no recording is ever replaced. The name is claimed by creating
// the file empty; opening it then replaces that empty file.
void Avi::MakeTimestampName() {
  const std::tm parts = Services::CalendarTimeNow(m_bUtc);
  char stamp[80];
  size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S.avi", &parts);
  std::wstring wide(stamp, stamp + length);  // the pattern gives ASCII only

  m_strFileName = m_strBaseFileName;
  size_t slash = m_strBaseFileName.rfind(L'\\');
  if (slash != std::wstring::npos) m_strFileName.resize(slash + 1);
  std::wstring prefix = m_strFileName;
  m_strFileName += wide;

  const std::wstring stem = wide.substr(0, wide.size() - 4);
  m_bNameClaimed = false;
  for (int n = 1;; ++n) {
    const DWORD claim = ClaimName(m_strFileName);
    m_bNameClaimed = claim == 0;
    // Anything but a taken name (no such folder, no right to write there) is
    // for opening the file to report.
    if (claim != ERROR_FILE_EXISTS) break;
    m_strFileName = prefix + stem + L"(" + std::to_wstring(n) + L").avi";
  }
}

HRESULT Avi::SetMaxFrameRate(int nMaxFrameRate) {
  try {
    if (nMaxFrameRate < kMaxFrameRate || nMaxFrameRate > kHighestFrameRate) return AVIERR_BADPARAM;
    CsLock lock(&m_cs);
    m_nMaxFrameRate = nMaxFrameRate;
    return AVIERR_OK;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

HRESULT Avi::InitAvi(const wchar_t* szFileName, int nFrameRate, int nWidth, int nHeight, int nBitCount, HWND hWnd,
                     AVICOMPRESSOPTIONS* pOptions, int nMaxFileSizeMB, bool bUseGivenName, bool bUtc) {
  try {
    // Settings that could only make a broken file are refused before anything changes.
    if (szFileName == nullptr || nFrameRate < 1 || nWidth < 1 || nHeight < 1) return AVIERR_BADPARAM;
    if (nBitCount != 16 && nBitCount != 24 && nBitCount != 32) return AVIERR_BADPARAM;
    // A frame that no file could hold would only make files of headers: one
    // larger than the size limit, or than the largest file the format
    // allows, is refused.
    const uint64_t stride = (static_cast<uint64_t>(nWidth) * static_cast<uint64_t>(nBitCount) + 31) / 32 * 4;
    const uint64_t frameBytes = stride * static_cast<uint64_t>(nHeight);
    const int limitMB = std::min(nMaxFileSizeMB, kMaxFileSizeMB);
    const uint64_t limitBytes = static_cast<uint64_t>(limitMB > 0 ? limitMB : kMaxFileSizeMB) * kBytesPerMB;
    if (frameBytes > limitBytes) return AVIERR_BADPARAM;

    CsLock lock(&m_cs);
    StopRec();
    // A new recording starts a new time line and repeats nothing of the last
    // one: its kept frame may be of another size and is of another scene.
    m_bTimeLineStarted = false;
    m_dwCapturePos = 0;
    m_dwChainFreePos = 0;
    m_pLastFrame.reset();
    m_dwLastFrameSize = 0;

    m_pCompressOptions.reset();
    if (pOptions != nullptr) m_pCompressOptions = std::make_unique<AVICOMPRESSOPTIONS>(*pOptions);

    m_nFrameRate = nFrameRate > m_nMaxFrameRate ? m_nMaxFrameRate : nFrameRate;
    m_strFileName = szFileName;
    m_strBaseFileName = szFileName;
    m_bNameClaimed = false;
    m_bUseGivenName = bUseGivenName;
    m_bUtc = bUtc;
    if (!m_bUseGivenName) MakeTimestampName();
    m_nMaxFileSizeMB = nMaxFileSizeMB > kMaxFileSizeMB ? kMaxFileSizeMB : nMaxFileSizeMB;
    m_hWnd = hWnd;

    m_bih = BITMAPINFOHEADER{};
    m_bih.biSize = sizeof(BITMAPINFOHEADER);
    m_bih.biWidth = nWidth;
    m_bih.biHeight = nHeight;
    m_bih.biPlanes = 1;
    m_bih.biBitCount = static_cast<WORD>(nBitCount);
    m_bih.biCompression = BI_RGB;

    *m_pStreamInfo = AVISTREAMINFOW{};
    m_pStreamInfo->fccType = streamtypeVIDEO;
    m_pStreamInfo->fccHandler = 0;
    m_pStreamInfo->dwScale = 1;
    m_pStreamInfo->dwRate = static_cast<DWORD>(m_nFrameRate);
    m_pStreamInfo->dwSuggestedBufferSize = 0;
    SetRect(&m_pStreamInfo->rcFrame, 0, 0, nWidth, nHeight);

    if (m_hWnd != nullptr) {
      // A window manager that could not be loaded before (no screen then) may be there now.
      RetryDwmApi();
      if (m_hBitmap != nullptr) DeleteObject(m_hBitmap);
      if (m_hdcMem != nullptr) DeleteDC(m_hdcMem);
      if (m_hdcScreen != nullptr) DeleteDC(m_hdcScreen);
      m_hdcMem = nullptr;
      m_hBitmap = nullptr;
      m_pBitmapBits = nullptr;
      m_dwBitmapSize = 0;
      // Without a screen there is nothing to grab: the surfaces stay null and
      // each grab then writes nothing (rather than a blank picture).
      m_hdcScreen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
      if (m_hdcScreen != nullptr) {
        m_hdcMem = CreateCompatibleDC(m_hdcScreen);
        void* pBits = nullptr;
        m_hBitmap =
            CreateDIBSection(m_hdcMem, reinterpret_cast<const BITMAPINFO*>(&m_bih), DIB_RGB_COLORS, &pBits, nullptr, 0);
        // Each grab writes these pixels: the section is described once, here,
        // as frame intake describes a bitmap handed in.
        DIBSECTION ds;
        if (m_hBitmap != nullptr &&
            GetObjectW(m_hBitmap, sizeof(DIBSECTION), &ds) == static_cast<int>(sizeof(DIBSECTION))) {
          m_pBitmapBits = ds.dsBm.bmBits;
          m_dwBitmapSize = ds.dsBmih.biSizeImage;
        }
      }
    }

    HRESULT hr = CreateStream(m_pCompressOptions.get());

    m_bQuit = false;
    m_bRecording = false;
    return hr;
  } catch (...) {
    return AVIERR_ERROR;
  }
}

}  // namespace Vartel::Multimedia::Video
