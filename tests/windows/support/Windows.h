// Windows the tests make and look at, and waiting for the screen to show them.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace Vartel::Testing {

// Dispatches the calling thread's messages until done() is true or the
// generous bound passes (false then). Not a measure of anything.
bool PumpUntil(const std::function<bool()>& done, DWORD boundMs = 60000);
// Dispatches the calling thread's messages for ms milliseconds.
void PumpFor(DWORD ms);

// A top-level window whose client area is painted in vertical bands of the
// given colours, left to right, at whatever size it has. Made, shown and
// painted by the constructor; destroyed with the object. Its messages are
// dispatched by PumpUntil / PumpFor on the thread that made it.
class BandedWindow {
 public:
  BandedWindow(DWORD style, int x, int y, int width, int height, std::vector<COLORREF> bands);
  ~BandedWindow();
  BandedWindow(const BandedWindow&) = delete;
  BandedWindow& operator=(const BandedWindow&) = delete;

  HWND hwnd() const { return m_hwnd; }
  const std::vector<COLORREF>& bands() const { return m_bands; }

  // True when the screen shows the window's bands where its client area is
  // now: the middle of each band, read back from the screen itself.
  bool ScreenShowsIt() const;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hwnd = nullptr;
  std::vector<COLORREF> m_bands;
};

// The visible dialog of class #32770 with this title that belongs to this
// process, or null.
HWND FindOwnDialog(const std::wstring& title);

// The file's size in bytes, or -1 when it does not exist.
long long FileSize(const std::wstring& path);

}  // namespace Vartel::Testing
