/*
 * Makes a window striped in known colours and checks on the screen itself that those colours have
 * arrived. The window paints only while its own thread handles messages, so a test waits through
 * PumpUntil, typically with ScreenShowsIt as the condition, instead of sleeping. Painting and
 * checking work out the band edges with the same integer formula, so they agree at whatever size
 * the window has.
 */
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

const wchar_t kClassName[] = L"VartelBandedWindow";

}  // namespace

bool PumpUntil(const std::function<bool()>& done, DWORD boundMs) {
  const DWORD start = GetTickCount();
  while (true) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Tested after the queue is drained and before the bound, so the condition gets at least one
    // look even with a bound of 0.
    if (done()) return true;
    // Unsigned subtraction gives the right elapsed time even when the tick count wraps past zero.
    if (GetTickCount() - start > boundMs) return false;
    // Wakes on a new message or after 10 ms, so conditions that no message announces are still
    // polled.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

void PumpFor(DWORD ms) {
  const DWORD start = GetTickCount();
  // The bound lies a second beyond the wanted time, so normally the condition ends the wait.
  PumpUntil([&] { return GetTickCount() - start >= ms; }, ms + 1000);
}

BandedWindow::BandedWindow(DWORD style, int x, int y, int width, int height, std::vector<COLORREF> bands)
    : m_bands(std::move(bands)) {
  WNDCLASSW wc{};
  // A change of size repaints the whole client area, which is needed because every inner band edge
  // depends on the width.
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &BandedWindow::Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  RegisterClassW(&wc);  // fails harmlessly once the class exists
  m_hwnd = CreateWindowExW(0, kClassName, L"Vartel test window", style, x, y, width, height, nullptr, nullptr,
                           wc.hInstance, this);
  if (m_hwnd == nullptr) return;
  ShowWindow(m_hwnd, SW_SHOWNORMAL);
  UpdateWindow(m_hwnd);
}

BandedWindow::~BandedWindow() {
  // DestroyWindow works only on the thread that created the window. Proc still gets messages
  // during the call, while m_bands is alive.
  if (m_hwnd != nullptr) DestroyWindow(m_hwnd);
}

LRESULT CALLBACK BandedWindow::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // Messages can arrive before this one; they find a null self and go to the default handling.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<BandedWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_PAINT && self != nullptr) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    const int n = static_cast<int>(self->m_bands.size());
    for (int i = 0; i < n; ++i) {
      RECT band = client;
      // Neighbours share an edge and the last band ends at the full width: 320 pixels in three
      // bands give 0-106, 106-213 and 213-320.
      band.left = client.right * i / n;
      band.right = client.right * (i + 1) / n;
      HBRUSH brush = CreateSolidBrush(self->m_bands[static_cast<size_t>(i)]);
      FillRect(dc, &band, brush);
      DeleteObject(brush);
    }
    EndPaint(hwnd, &ps);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;  // WM_PAINT covers everything
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool BandedWindow::ScreenShowsIt() const {
  RECT client;
  if (!GetClientRect(m_hwnd, &client)) return false;
  POINT origin{0, 0};
  ClientToScreen(m_hwnd, &origin);
  HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
  if (screen == nullptr) return false;
  const int n = static_cast<int>(m_bands.size());
  const int screenWidth = GetSystemMetrics(SM_CXVIRTUALSCREEN), screenHeight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  bool shows = true;
  for (int i = 0; i < n && shows; ++i) {
    // The middle of the band, away from its edges: 53, 159 and 266 for a client area 320 wide.
    const int x = origin.x + (client.right * i / n + client.right * (i + 1) / n) / 2;
    for (int y : {origin.y + client.bottom / 4, origin.y + client.bottom * 3 / 4}) {
      // GetPixel cannot read a colour outside the screen, so such a point is left out of the
      // verdict.
      if (x < 0 || y < 0 || x >= screenWidth || y >= screenHeight) continue;
      if (GetPixel(screen, x, y) != m_bands[static_cast<size_t>(i)]) shows = false;
    }
  }
  DeleteDC(screen);
  return shows;
}

HWND FindOwnDialog(const std::wstring& title) {
  HWND found = nullptr;
  HWND h = nullptr;
  // Each search resumes after the previous hit, so another process's dialog with the same title
  // does not end it. With several matches the last one found is returned.
  while ((h = FindWindowExW(nullptr, h, L"#32770", title.c_str())) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId() && IsWindowVisible(h)) found = h;
  }
  return found;
}

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A file that does not exist yet gives -1, distinct from an empty one's 0.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace Vartel::Testing
