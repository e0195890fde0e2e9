// Window recording on the real platform: the recorder's capture thread grabs
// a real window (made with CreateWindowExW and painted in known colours) from
// the screen while the test moves and maximises it, and the colours come back
// in every picture FFmpeg decodes. Wine's DwmGetWindowAttribute answers
// E_NOTIMPL, so the window's plain rectangle is what is grabbed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Expectations.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

const std::vector<COLORREF> kBands = {RGB(200, 30, 40), RGB(20, 180, 60), RGB(40, 60, 220)};
constexpr int kRate = 10;
constexpr DWORD kIntervalMs = 1000 / kRate;

// The middle of each band, at two heights given as fractions of the picture,
// and the picture's first and last columns: the window's edges, with nothing
// of what lies beside it (or past the screen's edge) in them.
std::vector<ColourPoint> BandPoints(int width, int height, double top, double bottom) {
  std::vector<ColourPoint> points;
  auto add = [&](int x, double at, COLORREF c) {
    points.push_back({x, static_cast<int>(height * at), GetRValue(c), GetGValue(c), GetBValue(c)});
  };
  const int n = static_cast<int>(kBands.size());
  for (int i = 0; i < n; ++i) {
    for (double at : {top, bottom}) add(width * (2 * i + 1) / (2 * n), at, kBands[static_cast<size_t>(i)]);
  }
  add(0, bottom, kBands.front());
  add(width - 1, bottom, kBands.back());
  return points;
}

// Which rectangle the recorder grabs: the window manager's frame bounds when
// it gives them, else the window's rectangle (Wine answers E_NOTIMPL).
void PrintFrameBoundsAnswer(HWND hwnd) {
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  auto query = dwm == nullptr ? nullptr
                              : reinterpret_cast<PFN_DwmGetWindowAttribute>(
                                    reinterpret_cast<void (*)()>(GetProcAddress(dwm, "DwmGetWindowAttribute")));
  RECT rc{};
  const HRESULT hr = query != nullptr ? query(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &rc, sizeof rc) : E_FAIL;
  std::printf("DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS): 0x%08lX\n", static_cast<unsigned long>(hr));
  if (dwm != nullptr) FreeLibrary(dwm);
}

// Keeps a recording going while the window stays as it is: from the moment
// the screen shows it (steadyFrom) until enough pictures have been written,
// and returns the span of timestamps whose pictures were all grabbed then.
// A picture at position p was grabbed at a time whose position was p, that is
// between startBefore + p x interval and startAfter + (p + 1) x interval.
class Span {
 public:
  Span(DWORD startBefore, DWORD startAfter) : m_before(startBefore), m_after(startAfter) {}
  ColourSpan Hold(const std::wstring& file, DWORD steadyFrom, long long pictureBytes,
                  const std::vector<ColourPoint>& points) {
    const long long from = FileSize(file);
    // Five pictures more in the file (or the generous bound) before the window
    // changes, so that the span, narrowed by what is not known of when its
    // ends were grabbed, still holds some.
    PumpUntil([&] { return FileSize(file) >= from + 5 * pictureBytes; });
    const DWORD steadyTo = timeGetTime();
    ColourSpan span;
    span.fromPts = (static_cast<int64_t>(steadyFrom - m_before) + kIntervalMs - 1) / kIntervalMs;
    span.toPts = static_cast<int64_t>(steadyTo - m_after) / kIntervalMs - 1;
    span.points = points;
    return span;
  }

 private:
  DWORD m_before, m_after;
};

struct Case {
  const char* description;
  std::string file;
  DWORD style;
  int bits;
  bool startMaximised;
  // Fractions of the picture's height where the bands are looked at: below a
  // caption, where the window has one.
  double top, bottom;
};

TEST(WindowCaptureTest, MovedAndMaximised) {
  const Case cases[] = {
      {"a popup window, moved, then maximised over the whole screen", "popup.avi", WS_POPUP, 24, false, 0.25, 0.75},
      {"an overlapped window maximised: its frame reaches past the screen's edges", "overlapped.avi",
       WS_OVERLAPPEDWINDOW, 32, true, 0.6, 0.9},
  };
  const int width = 160, height = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    BandedWindow window(c.style, 100, 80, 320, 240, kBands);
    ASSERT_NE(window.hwnd(), nullptr);
    PrintFrameBoundsAnswer(window.hwnd());
    if (c.startMaximised) ShowWindow(window.hwnd(), SW_MAXIMIZE);
    ASSERT_TRUE(PumpUntil([&] { return window.ScreenShowsIt() && (!c.startMaximised || IsZoomed(window.hwnd())); }));

    const std::wstring file = TestFile(c.file);
    const long long pictureBytes = static_cast<long long>(((width * c.bits + 31) / 32) * 4) * height;
    Expectation e;
    e.file = c.file;
    e.width = width, e.height = height, e.bits = c.bits;
    {
      Avi rec;
      ASSERT_EQ(rec.InitAvi(file.c_str(), kRate, width, height, c.bits, window.hwnd(), nullptr, 100, true, false),
                AVIERR_OK);
      const DWORD before = timeGetTime();
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      const DWORD after = timeGetTime();
      Span span(before, after);
      const std::vector<ColourPoint> points = BandPoints(width, height, c.top, c.bottom);
      e.spans.push_back(span.Hold(file, after, pictureBytes, points));
      if (!c.startMaximised) {
        SetWindowPos(window.hwnd(), nullptr, 500, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ASSERT_TRUE(PumpUntil([&] { return window.ScreenShowsIt(); }));
        e.spans.push_back(span.Hold(file, timeGetTime(), pictureBytes, points));
        ShowWindow(window.hwnd(), SW_MAXIMIZE);
        ASSERT_TRUE(PumpUntil([&] { return IsZoomed(window.hwnd()) && window.ScreenShowsIt(); }));
        e.spans.push_back(span.Hold(file, timeGetTime(), pictureBytes, points));
      }
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    }
    e.anyCount = true;  // as many as the capture thread's passes made
    ASSERT_TRUE(WriteExpectation(e));
  }
}

// A window that closes, is minimised or leaves the screen, and a handle that
// never was a window: the host goes on (nothing divides by a 0 x 0 source),
// nothing is written while there is nothing to grab, and the file completes
// with the pictures from before.
TEST(WindowCaptureTest, AWindowThatCannotBeGrabbedWritesNothingAndTheFileCompletes) {
  struct Loss {
    const char* description;
    std::string file;
    void (*lose)(HWND);  // null: the handle never was a window
  };
  const Loss losses[] = {
      {"the window is closed", "lost-closed.avi", [](HWND h) { DestroyWindow(h); }},
      {"the window is minimised", "lost-minimised.avi", [](HWND h) { ShowWindow(h, SW_MINIMIZE); }},
      {"the window moves off the screen", "lost-offscreen.avi",
       [](HWND h) { SetWindowPos(h, nullptr, 5000, 4000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); }},
      {"the handle never was a window", "lost-never.avi", nullptr},
  };
  const int width = 160, height = 120;
  const long long pictureBytes = static_cast<long long>(((width * 24 + 31) / 32) * 4) * height;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.description);
    BandedWindow window(WS_POPUP, 100, 80, 320, 240, kBands);
    ASSERT_NE(window.hwnd(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window.ScreenShowsIt(); }));
    const HWND target =
        loss.lose != nullptr ? window.hwnd() : reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ff1234));
    const std::wstring file = TestFile(loss.file);
    Expectation e;
    e.file = loss.file;
    e.width = width, e.height = height;
    {
      Avi rec;
      ASSERT_EQ(rec.InitAvi(file.c_str(), kRate, width, height, 24, target, nullptr, 100, true, false), AVIERR_OK);
      const DWORD before = timeGetTime();
      ASSERT_EQ(rec.StartRec(L""), AVIERR_OK);
      const DWORD after = timeGetTime();
      if (loss.lose != nullptr) {
        Span span(before, after);
        e.spans.push_back(span.Hold(file, after, pictureBytes, BandPoints(width, height, 0.25, 0.75)));
        loss.lose(window.hwnd());
      }
      // Once the capture thread has seen the loss, the file stops growing.
      PumpFor(4 * kIntervalMs);
      const long long lost = FileSize(file);
      PumpFor(10 * kIntervalMs);
      EXPECT_EQ(FileSize(file), lost) << "pictures were written with nothing to grab";
      EXPECT_EQ(rec.StopRec(), AVIERR_OK);
    }
    if (loss.lose != nullptr) {
      e.anyCount = true;
    } else {
      e.indexEntries = 0;  // nothing was ever grabbed; pictures stays empty: none
    }
    ASSERT_TRUE(WriteExpectation(e));
  }
}

// The example host, another process, records this process's window by its
// handle: every picture it writes shows the window.
TEST(WindowCaptureTest, TheExampleHostRecordsAWindowOfAnotherProcess) {
  BandedWindow window(WS_POPUP, 200, 150, 240, 180, kBands);
  ASSERT_NE(window.hwnd(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return window.ScreenShowsIt(); }));
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring host = self;
  host = host.substr(0, host.rfind(L'\\') + 1) + L"window_host.exe";
  const std::wstring file = TestFile("host.avi");
  std::wstring command =
      L"\"" + host + L"\" " + std::to_wstring(reinterpret_cast<uintptr_t>(window.hwnd())) + L" 2 \"" + file + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      CreateProcessW(host.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  // This thread paints the window while the host records it.
  ASSERT_TRUE(PumpUntil([&] { return WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0; }));
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(exitCode, 0u);
  Expectation e;
  e.file = "host.avi";
  e.width = 240, e.height = 180;
  e.anyCount = true;
  e.spans.push_back({0, 1000000, BandPoints(240, 180, 0.25, 0.75)});
  ASSERT_TRUE(WriteExpectation(e));
}

}  // namespace
}  // namespace Vartel::Testing
