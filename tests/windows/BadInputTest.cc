// The bad-input tables of the Linux suites, run on the real platform: every
// public operation of the recorder given what it must refuse, and the
// platform operations the recorder calls, given the same inputs as the
// platform layer is on Linux. Each row holds the real platform's answer; rows
// marked "(differs)" are where the platform layer on Linux answers otherwise
// (the README lists them). Rows the real platform cannot take at all (made-up
// pointers passed as COM objects, a thread with no code) are left out: they
// end the process, as they may on Windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>

#include "support/Expectations.h"
#include "support/Windows.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

// One row of a table: a call, put off until RunCases reaches it, and the answer it must give. The
// common long long lets HRESULT, BOOL and DWORD share a column but keeps their sign: a DWORD of
// all ones becomes 4294967295, so a row expecting it must cast -1 to DWORD, as a plain -1 would
// not match.
struct Case {
  const char* description;
  std::function<long long()> call;
  long long expected;
};

// Runs the rows in the order written, which matters because some rows depend on what earlier ones
// did. EXPECT_EQ lets the table go on after a mismatch, and the trace names the row that failed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.call(), c.expected);
  }
}

// Handles differ from run to run, so rows compare only whether there was one: 1 for some, 0 for
// null.
long long Ptr(const void* p) { return p == nullptr ? 0 : 1; }

// Makes an uncompressed DIB section, bottom-up for a positive height, and gives back null when the
// system refuses the size or depth. The pixel address is dropped, as only the handle is returned.
// The caller owns the bitmap and must delete it.
HBITMAP Section(LONG width, LONG height, WORD bits) {
  BITMAPINFO bmi{};
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, bits, BI_RGB, 0, 0, 0, 0, 0};
  void* p = nullptr;
  return CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &p, nullptr, 0);
}

// One sequence over two recorders. idle never gets a setup, so its rows show the answers without
// one. rec first goes through setups that must fail, then a good one, then frames to refuse, and a
// good frame after them shows that the recording survived the refusals. Pausing, stopping and a
// late frame close the table, so moving a row can change what it tests.
TEST(BadInputTest, TheRecorder) {
  const std::wstring name = TestFile("rec.avi");
  // A full frame of the recording: 32 pixels of 3 bytes make 96 a row, already a multiple of 4,
  // and 16 rows make 1536 bytes without padding.
  std::vector<uint8_t> pixels(32 * 16 * 3, 7);
  HBITMAP wrongSize = Section(8, 8, 24);
  ASSERT_NE(wrongSize, nullptr);
  // Size and depth match the recording, but CreateBitmap makes a device-dependent bitmap, so its
  // kind is what the row tests.
  HBITMAP device = CreateBitmap(32, 16, 1, 24, nullptr);
  ASSERT_NE(device, nullptr);
  auto bogus = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x7654321));
  AVICOMPRESSOPTIONS unknown{};
  unknown.fccType = ICTYPE_VIDEO;
  unknown.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  // Names a compressor and hands it the first 16 bytes of pixels as its state. The expected
  // AVIERR_NOCOMPRESSOR presumes that no MJPG compressor is installed. lpParms borrows from
  // pixels, which must outlive the calls.
  AVICOMPRESSOPTIONS badBlock{};
  badBlock.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
  badBlock.lpParms = pixels.data();
  badBlock.cbParms = 16;

  Avi idle;
  Avi rec;
  // The lambdas capture by reference, so the recorders, bitmaps and option blocks above must live
  // until RunCases returns. The rows that call twice add up both results; AVIERR_OK is 0, so two
  // successes give 0.
  const std::vector<Case> cases = {
      {"StartRec before any setup", [&] { return idle.StartRec(L""); }, AVIERR_ERROR},
      {"AddBitmap before any setup", [&] { return idle.AddBitmap(10, pixels.data()); }, AVIERR_ERROR},
      {"AddRLEBitmap before any setup", [&] { return idle.AddRLEBitmap(10, pixels.data()); }, AVIERR_ERROR},
      {"PauseRec when idle", [&] { return idle.PauseRec(); }, AVIERR_OK},
      {"StopRec when idle", [&] { return idle.StopRec(); }, AVIERR_OK},
      {"ChooseCompression with no options", [&] { return idle.ChooseCompression(nullptr) ? 1 : 0; }, 0},
      {"InitAvi with no name", [&] { return rec.InitAvi(nullptr, 10, 32, 16, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM},
      {"InitAvi at 0 frames per second",
       [&] { return rec.InitAvi(name.c_str(), 0, 32, 16, 24, nullptr, nullptr, 10, true, false); }, AVIERR_BADPARAM},
      {"InitAvi 0 wide", [&] { return rec.InitAvi(name.c_str(), 10, 0, 16, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM},
      {"InitAvi -1 high", [&] { return rec.InitAvi(name.c_str(), 10, 32, -1, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM},
      {"InitAvi at 8 bits", [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 8, nullptr, nullptr, 10, true, false); },
       AVIERR_BADPARAM},
      {"InitAvi in a missing folder",
       [&] { return rec.InitAvi(TestFile("no\\x.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_FILEOPEN},
      {"InitAvi with a compressor that is not installed",
       [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, &unknown, 10, true, false); },
       AVIERR_NOCOMPRESSOR},
      {"InitAvi with a state block for MJPG, which is not installed (differs: AVIERR_BADPARAM)",
       [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, &badBlock, 10, true, false); },
       AVIERR_NOCOMPRESSOR},
      {"StartRec in a missing folder", [&] { return rec.StartRec(TestFile("no\\y.avi")); }, AVIERR_ERROR},
      {"InitAvi as it should be",
       [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, nullptr, 10, true, false); }, AVIERR_OK},
      {"AddBitmap of a negative size", [&] { return rec.AddBitmap(-1, pixels.data()); }, AVIERR_BADPARAM},
      {"AddBitmap of no bytes with a size", [&] { return rec.AddBitmap(10, nullptr); }, AVIERR_BADPARAM},
      {"AddBitmap of no bytes and size 0: an empty sample", [&] { return rec.AddBitmap(0, nullptr); }, AVIERR_OK},
      {"AddBitmap of a null bitmap", [&] { return rec.AddBitmap(static_cast<HBITMAP>(nullptr)); }, AVIERR_BADPARAM},
      {"AddBitmap of a made-up bitmap", [&] { return rec.AddBitmap(bogus); }, AVIERR_BADPARAM},
      {"AddBitmap of a DIB section of another size", [&] { return rec.AddBitmap(wrongSize); }, AVIERR_BADPARAM},
      {"AddBitmap of a bitmap that is not a DIB section", [&] { return rec.AddBitmap(device); }, AVIERR_BADPARAM},
      {"AddRLEBitmap of a negative size", [&] { return rec.AddRLEBitmap(-5, pixels.data()); }, AVIERR_BADPARAM},
      {"AddRLEBitmap of no bytes with a size", [&] { return rec.AddRLEBitmap(5, nullptr); }, AVIERR_BADPARAM},
      {"AddBitmap as it should be", [&] { return rec.AddBitmap(static_cast<int>(pixels.size()), pixels.data()); },
       AVIERR_OK},
      {"PauseRec twice", [&] { return rec.PauseRec() + rec.PauseRec(); }, AVIERR_OK},
      {"StopRec twice", [&] { return rec.StopRec() + rec.StopRec(); }, AVIERR_OK},
      {"AddBitmap after StopRec", [&] { return rec.AddBitmap(10, pixels.data()); }, AVIERR_ERROR},
  };
  RunCases(cases);
  EXPECT_EQ(FileSize(TestFile("no\\x.avi")), -1);
  // DeleteObject fails on a handle that is no longer valid, so these lines also show that the
  // recorder left the caller's bitmaps alone.
  EXPECT_TRUE(DeleteObject(wrongSize));
  EXPECT_TRUE(DeleteObject(device));
}

// Sets up one file with one stream and a compressing stream over it, then lets rows try calls on
// these. The format rows depend on each other: a header cut to 20 bytes is taken, a write after it
// goes through, and the whole header then comes too late and is refused.
TEST(BadInputTest, TheAviFileLibrary) {
  const std::wstring name = TestFile("lib.avi");
  AVIFileInit();
  PAVIFILE file = nullptr;
  ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_OK);
  AVISTREAMINFOW si{};
  si.fccType = streamtypeVIDEO;
  si.dwScale = 1;
  si.dwRate = 10;
  PAVISTREAM stream = nullptr, compressed = nullptr, out = nullptr;
  ASSERT_EQ(AVIFileCreateStreamW(file, &stream, &si), AVIERR_OK);
  AVICOMPRESSOPTIONS dib{};
  dib.fccHandler = comptypeDIB;
  ASSERT_EQ(AVIMakeCompressedStream(&compressed, stream, &dib, nullptr), AVIERR_OK);
  // Enough for the 48 bytes the write rows pass: the 4 x 4 format below at 24 bits has rows of 12
  // bytes, and 4 of them make 48.
  std::vector<uint8_t> bytes(64, 1);
  AVISTREAMINFOW audio = si;
  audio.fccType = mmioFOURCC('a', 'u', 'd', 's');
  AVICOMPRESSOPTIONS unknown{};
  unknown.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  CLSID someClsid = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  BITMAPINFOHEADER bih{sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  COMPVARS cv{};
  // Releases what a call that should have failed made after all.
  auto release = [&] {
    // Clearing out as well keeps a later row from releasing the same stream again.
    if (out != nullptr) AVIStreamRelease(out);
    out = nullptr;
  };
  const std::vector<Case> cases = {
      {"open without an out pointer",
       [&] { return AVIFileOpenW(nullptr, name.c_str(), OF_WRITE | OF_CREATE, nullptr); }, AVIERR_BADPARAM},
      {"open with a handler that is not registered (differs: AVIERR_BADPARAM)",
       [&] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, TestFile("handler.avi").c_str(), OF_WRITE | OF_CREATE, &someClsid);
       },
       REGDB_E_CLASSNOTREG},
      {"open an empty name",
       [&] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, L"", OF_WRITE | OF_CREATE, nullptr);
       },
       AVIERR_FILEOPEN},
      {"open a missing file without OF_CREATE (differs: AVIERR_UNSUPPORTED)",
       [&] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, TestFile("missing.avi").c_str(), OF_WRITE, nullptr);
       },
       AVIERR_FILEOPEN},
      {"a stream without an out pointer", [&] { return AVIFileCreateStreamW(file, nullptr, &si); }, AVIERR_BADPARAM},
      {"a stream without a description", [&] { return AVIFileCreateStreamW(file, &out, nullptr); }, AVIERR_BADPARAM},
      {"an audio stream (differs: AVIERR_UNSUPPORTED)",
       [&] {
         // The audio stream goes into a file of its own, which keeps lib.avi to its one video
         // stream. The result is saved first because the stream and then the file are released
         // before returning.
         PAVIFILE other = nullptr;
         AVIFileOpenW(&other, TestFile("audio.avi").c_str(), OF_WRITE | OF_CREATE, nullptr);
         const HRESULT hr = AVIFileCreateStreamW(other, &out, &audio);
         release();
         AVIFileRelease(other);
         return hr;
       },
       AVIERR_OK},
      {"compressing with a class id that is not registered (differs: AVIERR_BADPARAM)",
       [&] { return AVIMakeCompressedStream(&out, stream, &dib, &someClsid); }, REGDB_E_CLASSNOTREG},
      {"compressing without an out pointer", [&] { return AVIMakeCompressedStream(nullptr, stream, &dib, nullptr); },
       AVIERR_BADPARAM},
      {"compressing with no such compressor", [&] { return AVIMakeCompressedStream(&out, stream, &unknown, nullptr); },
       AVIERR_NOCOMPRESSOR},
      {"compressing a compressing stream (differs: AVIERR_UNSUPPORTED)",
       [&] {
         const HRESULT hr = AVIMakeCompressedStream(&out, compressed, &dib, nullptr);
         release();
         return hr;
       },
       AVIERR_OK},
      {"no format", [&] { return AVIStreamSetFormat(compressed, 0, nullptr, sizeof bih); }, AVIERR_BADPARAM},
      {"a format of size 0", [&] { return AVIStreamSetFormat(compressed, 0, &bih, 0); }, AVIERR_BADPARAM},
      {"a format shorter than its header (differs: AVIERR_BADFORMAT)",
       [&] { return AVIStreamSetFormat(compressed, 0, &bih, 20); }, AVIERR_OK},
      {"a write after that short format (differs: AVIERR_BADFORMAT, before a format)",
       [&] { return AVIStreamWrite(compressed, 0, 1, bytes.data(), 48, 0, nullptr, nullptr); }, AVIERR_OK},
      {"the whole format, after a frame (differs: AVIERR_OK, the first format there)",
       [&] { return AVIStreamSetFormat(compressed, 0, &bih, sizeof bih); }, AVIERR_UNSUPPORTED},
      {"a write of no samples (differs: AVIERR_BADPARAM)",
       [&] { return AVIStreamWrite(compressed, 1, 0, bytes.data(), 48, 0, nullptr, nullptr); }, AVIERR_OK},
      {"releasing no stream", [&] { return AVIStreamRelease(nullptr); }, 0},
      {"releasing no file", [&] { return AVIFileRelease(nullptr); }, 0},
      {"the chooser without its record",
       [&] { return ICCompressorChoose(nullptr, 0, nullptr, nullptr, nullptr, nullptr); }, FALSE},
      {"the chooser with a record of the wrong size",
       [&] {
         cv.cbSize = 3;
         return ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, nullptr);
       },
       FALSE},
      {"freeing no chooser record",
       [&] {
         // The function returns nothing, so the row gives 0 itself: coming back at all is the
         // result.
         ICCompressorFree(nullptr);
         return 0;
       },
       0},
  };
  RunCases(cases);
  EXPECT_EQ(out, nullptr);
  // Released from the outside in: the compressing stream, the stream under it, the file and last
  // the library, whose AVIFileExit pairs with the AVIFileInit above.
  AVIStreamRelease(compressed);
  AVIStreamRelease(stream);
  AVIFileRelease(file);
  AVIFileExit();
}

// Tries GDI calls with handles that are null, made up or real. One real DIB section stays selected
// in one memory context for the whole table, because rows use both: as the object to describe and
// as the target of a stretch from a bad source.
TEST(BadInputTest, BitmapsAndDeviceContexts) {
  auto bogusDc = reinterpret_cast<HDC>(static_cast<uintptr_t>(0x7654321));
  auto bogusBitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x7654329));
  // Answers only whether the section could be made, and deletes it at once so that the row leaves
  // no bitmap behind.
  auto dib = [&](LONG width, LONG height, WORD bits) {
    HBITMAP h = Section(width, height, bits);
    const bool made = h != nullptr;
    if (made) DeleteObject(h);
    return made ? 1LL : 0LL;
  };
  HDC mem = CreateCompatibleDC(nullptr);
  ASSERT_NE(mem, nullptr);
  BITMAPINFO good{};
  good.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HBITMAP selected = Section(4, 4, 24);
  // SelectObject returns the bitmap that was selected before, here the one a new memory context
  // starts with, so null means failure.
  ASSERT_NE(SelectObject(mem, selected), nullptr);
  DIBSECTION ds;
  // Some sizes sit at the edges of the range: INT32_MIN has no positive counterpart in 32 bits, so
  // its row count cannot be formed there, and INT32_MAX squared at 4 bytes a pixel needs almost
  // 2^64 bytes. Describing the section returns the number of bytes stored, which for a plain
  // bitmap would be the smaller size of BITMAP.
  const std::vector<Case> cases = {
      {"a display context with no driver", [&] { return Ptr(CreateDCW(nullptr, nullptr, nullptr, nullptr)); }, 0},
      {"a DIB section without its header",
       [&] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, &p, nullptr, 0));
       },
       0},
      {"a DIB section of 8 bits (differs: none)", [&] { return dib(4, 4, 8); }, 1},
      {"a DIB section of width 0", [&] { return dib(0, 4, 24); }, 0},
      {"a DIB section of height 0", [&] { return dib(4, 0, 24); }, 0},
      {"a DIB section of the lowest height", [&] { return dib(4, INT32_MIN, 24); }, 0},
      {"a DIB section of 2^31 x 2^31 pixels", [&] { return dib(INT32_MAX, INT32_MAX, 32); }, 0},
      {"deleting no context", [&] { return DeleteDC(nullptr); }, FALSE},
      {"deleting a made-up context", [&] { return DeleteDC(bogusDc); }, FALSE},
      {"a memory context like a made-up one", [&] { return Ptr(CreateCompatibleDC(bogusDc)); }, 0},
      {"a bitmap of negative width (differs: none)",
       [&] {
         HBITMAP h = CreateBitmap(-1, 4, 1, 32, nullptr);
         if (h != nullptr) DeleteObject(h);
         return Ptr(h);
       },
       1},
      {"selecting into no context", [&] { return Ptr(SelectObject(nullptr, selected)); }, 0},
      {"selecting a made-up bitmap", [&] { return Ptr(SelectObject(mem, bogusBitmap)); }, 0},
      {"deleting no object", [&] { return DeleteObject(nullptr); }, FALSE},
      {"deleting a made-up object", [&] { return DeleteObject(bogusBitmap); }, FALSE},
      {"describing no object", [&] { return GetObjectW(nullptr, sizeof ds, &ds); }, 0},
      {"describing a made-up object", [&] { return GetObjectW(bogusBitmap, sizeof ds, &ds); }, 0},
      {"describing a DIB section", [&] { return GetObjectW(selected, sizeof ds, &ds); },
       static_cast<long long>(sizeof(DIBSECTION))},
      {"stretching between no contexts", [&] { return StretchBlt(nullptr, 0, 0, 4, 4, nullptr, 0, 0, 4, 4, SRCCOPY); },
       FALSE},
      {"stretching from a made-up context", [&] { return StretchBlt(mem, 0, 0, 4, 4, bogusDc, 0, 0, 4, 4, SRCCOPY); },
       FALSE},
      {"a copy between no contexts", [&] { return BitBlt(nullptr, 0, 0, 4, 4, nullptr, 0, 0, SRCCOPY); }, FALSE},
      {"a stretching mode for no context", [&] { return SetStretchBltMode(nullptr, HALFTONE); }, 0},
  };
  RunCases(cases);
  EXPECT_NE(SelectObject(mem, CreateBitmap(1, 1, 1, 1, nullptr)), nullptr);  // the DIB section goes free
  EXPECT_TRUE(DeleteObject(selected));
  EXPECT_TRUE(DeleteDC(mem));
}

// Feeds null, made-up and unknown arguments to window, thread, file and module calls. A row whose
// description starts with dots looks at what the row before it left behind, so it must directly
// follow that row; a call in between could overwrite the last error or the rectangle.
TEST(BadInputTest, WindowsThreadsFilesAndModules) {
  // The four numbers add up to 10, which a row checks after the failed window calls: a rectangle
  // filled in despite the failure would most likely change the sum.
  RECT r{1, 2, 3, 4};
  // Not a handle that any call here returned. The wait on it uses INFINITE, so it has to fail at
  // once; a handle that could be waited on might hang the test.
  auto bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7654320));
  auto bogusWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7654322));
  WIN32_FILE_ATTRIBUTE_DATA data;
  // The COM row expects S_OK, the answer to the first initialisation on a thread. A repeat gives
  // S_FALSE, so the row needs a thread on which COM is not yet initialised.
  const std::vector<Case> cases = {
      {"SetRect of no rectangle", [&] { return SetRect(nullptr, 0, 0, 1, 1); }, FALSE},
      {"the rectangle of no window", [&] { return GetWindowRect(nullptr, &r); }, FALSE},
      {"the rectangle of a made-up window", [&] { return GetWindowRect(bogusWindow, &r); }, FALSE},
      {"... which stays as it was", [&] { return r.left + r.top + r.right + r.bottom; }, 10},
      {"maximised, no window", [&] { return IsZoomed(nullptr); }, FALSE},
      {"an unknown metric", [&] { return GetSystemMetrics(-1); }, 0},
      {"resuming no thread", [&] { return ResumeThread(nullptr); }, static_cast<DWORD>(-1)},
      {"resuming a made-up thread", [&] { return ResumeThread(bogus); }, static_cast<DWORD>(-1)},
      {"waiting for no thread", [&] { return WaitForSingleObject(nullptr, 0); }, WAIT_FAILED},
      {"waiting for a made-up thread", [&] { return WaitForSingleObject(bogus, INFINITE); }, WAIT_FAILED},
      {"closing no handle", [&] { return CloseHandle(nullptr); }, FALSE},
      {"closing a made-up handle", [&] { return CloseHandle(bogus); }, FALSE},
      {"attributes of no file", [&] { return GetFileAttributesExW(nullptr, GetFileExInfoStandard, &data); }, FALSE},
      {"attributes of an unknown level",
       [&] { return GetFileAttributesExW(TestFolder().c_str(), GetFileExMaxInfoLevel, &data); }, FALSE},
      {"attributes of a missing file",
       [&] { return GetFileAttributesExW(TestFile("missing").c_str(), GetFileExInfoStandard, &data); }, FALSE},
      {"... sets its last error", [&] { return GetLastError(); }, ERROR_FILE_NOT_FOUND},
      {"loading no module", [&] { return Ptr(LoadLibraryW(nullptr)); }, 0},
      {"loading a module that is not there", [&] { return Ptr(LoadLibraryW(L"no-such-module.dll")); }, 0},
      {"... sets its last error", [&] { return GetLastError(); }, ERROR_MOD_NOT_FOUND},
      {"the window manager's module (differs: only with a screen)", [&] { return Ptr(LoadLibraryW(L"dwmapi.dll")); },
       1},
      {"an entry of a made-up module",
       [&] { return Ptr(reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(bogus), "x"))); }, 0},
      {"freeing no module", [&] { return FreeLibrary(nullptr); }, FALSE},
      {"COM with a reserved pointer (differs: E_INVALIDARG)", [&] { return CoInitializeEx(&r, COINIT_MULTITHREADED); },
       S_OK},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace Vartel::Testing
