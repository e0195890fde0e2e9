// The picture of the recorder's window: its visible frame, clamped to the
// screen, copied scaled into the capture bitmap and handed to frame intake.
#include <algorithm>
#include <mutex>

#include <vartel/multimedia/video/Avi.h>

#include "capture/CaptureRect.h"
#include "recorder/Services.h"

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
  // From the system's own folder only: a module of that name beside the host
  // (or anywhere else on the search path) is never loaded instead.
  HMODULE module = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return;
  // Through void (*)() as the generic function type, which compilers accept between unrelated signatures.
  auto entry = reinterpret_cast<PFN_DwmGetWindowAttribute>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DwmGetWindowAttribute")));
  s_DwmGetWindowAttribute = entry;
  s_hDwmApiDll = module;
  if (entry != nullptr) s_bDwmFailed = false;
}

void Avi::RetryDwmApi() {
  std::lock_guard lock(DwmLoadMutex());
  // Only a module that could not be loaded is tried again; one that lacks the
  // entry stays as it is.
  if (s_bDwmFailed && s_hDwmApiDll == nullptr) s_bDwmFailed = false;
}

// The window's area of the screen, clamped to the screen. False when the
// window cannot be asked (it is gone, or never was a window) or nothing of it
// is left after the clamps (minimised, off the screen): there is nothing to
// grab then.
bool Avi::GetCaptureRect(RECT* rc) const {
  if (!s_bDwmFailed && s_hDwmApiDll == nullptr) LoadDwmApi();
  if (Services::WindowMinimised(m_hWnd)) return false;

  PFN_DwmGetWindowAttribute query = s_hDwmApiDll != nullptr ? s_DwmGetWindowAttribute.load() : nullptr;
  if (!WindowCaptureRect(m_hWnd, query, rc)) return false;
  return rc->right > rc->left && rc->bottom > rc->top;
}

// A grab that cannot see the window, or whose copy fails (the screen cannot
// be read), writes nothing: the position stays empty and players go on
// showing the previous picture, instead of a stretched nothing or a blank one.
// REQUIRES: m_cs held.
void Avi::GrabWindow() {
  RECT rc;
  if (!GetCaptureRect(&rc)) return;
  const int width = rc.right - rc.left;
  const int height = rc.bottom - rc.top;
  HGDIOBJ previous = SelectObject(m_hdcMem, m_hBitmap);
  const BOOL copied = StretchBlt(m_hdcMem, 0, 0, m_bih.biWidth, m_bih.biHeight, m_hdcScreen, rc.left, rc.top, width,
                                 height, kCaptureRop);
  // The capture bitmap is the frame format's own section, described at its
  // creation, and a window recording never repeats a frame: its pixels are
  // written as they are, with nothing kept.
  if (copied && m_pBitmapBits != nullptr) PlaceFrame(static_cast<int>(m_dwBitmapSize), m_pBitmapBits);
  SelectObject(m_hdcMem, previous);
}

}  // namespace Vartel::Multimedia::Video
