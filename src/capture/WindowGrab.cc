// The picture of the recorder's window: its visible frame, clamped to the
// screen, copied scaled into the capture bitmap and handed to frame intake.
#include <algorithm>
#include <mutex>

#include <vartel/multimedia/video/Avi.h>

namespace Vartel::Multimedia::Video {
namespace {

constexpr DWORD kCaptureRop = SRCCOPY | CAPTUREBLT;

// Serialises the one load of the window manager's module across recorders.
std::mutex& DwmLoadMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::atomic<HMODULE> Avi::s_hDwmApiDll{nullptr};
std::atomic<PFN_DwmGetWindowAttribute> Avi::s_DwmGetWindowAttribute{nullptr};
std::atomic<bool> Avi::s_bDwmFailed{false};

void Avi::LoadDwmApi() {
  std::lock_guard lock(DwmLoadMutex());
  if (s_bDwmFailed || s_hDwmApiDll != nullptr) return;
  s_bDwmFailed = true;
  HMODULE module = LoadLibraryW(L"dwmapi.dll");
  if (module == nullptr) return;
  // Through void (*)() as the generic function type, which compilers accept between unrelated signatures.
  auto entry = reinterpret_cast<PFN_DwmGetWindowAttribute>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DwmGetWindowAttribute")));
  s_DwmGetWindowAttribute = entry;
  s_hDwmApiDll = module;
  if (entry != nullptr) s_bDwmFailed = false;
}

RECT Avi::GetCaptureRect() const {
  if (!s_bDwmFailed && s_hDwmApiDll == nullptr) LoadDwmApi();

  RECT rc{};
  PFN_DwmGetWindowAttribute query = s_DwmGetWindowAttribute;
  if (s_hDwmApiDll != nullptr && query != nullptr) {
    if (query(m_hWnd, DWMWA_EXTENDED_FRAME_BOUNDS, &rc, sizeof rc) < 0) GetWindowRect(m_hWnd, &rc);
  } else {
    GetWindowRect(m_hWnd, &rc);
  }

  const bool maximised = IsZoomed(m_hWnd) != FALSE;
  const LONG vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const LONG vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (maximised) {
    // A maximised window's frame reaches past the screen's edges: shift it back.
    if (rc.left < 0) {
      rc.right = rc.right + rc.left;
      rc.left = 0;
    } else if (rc.right > vw) {
      rc.left = rc.left + (rc.right - vw);
      rc.right = vw;
    }
    if (rc.top < 0) {
      rc.bottom = rc.bottom + rc.top;
      rc.top = 0;
    }
  } else {
    rc.left = std::max<LONG>(rc.left, -1);
    rc.right = std::max(rc.right, rc.left);
    rc.right = std::min<LONG>(rc.right, vw + 1);
    rc.left = std::min(rc.left, rc.right);
    rc.bottom = std::min<LONG>(rc.bottom, vh + 1);
    rc.top = std::min(rc.top, rc.bottom);
    rc.top = std::max<LONG>(rc.top, 0);
    rc.bottom = std::max(rc.bottom, rc.top);
  }
  return rc;
}

// REQUIRES: m_cs held.
void Avi::GrabWindow() {
  const RECT rc = GetCaptureRect();
  const int width = rc.right - rc.left;
  const int height = rc.bottom - rc.top;
  HGDIOBJ previous = SelectObject(m_hdcMem, m_hBitmap);
  StretchBlt(m_hdcMem, 0, 0, m_bih.biWidth, m_bih.biHeight, m_hdcScreen, rc.left, rc.top, width, height,
             kCaptureRop);
  AddBitmap(m_hBitmap);
  SelectObject(m_hdcMem, previous);
}

}  // namespace Vartel::Multimedia::Video
