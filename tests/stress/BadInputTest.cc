// Every public operation of the recorder, and every platform operation a host
// can call, given what it must refuse: each returns its code and nothing
// crashes (these suites run under AddressSanitizer and UndefinedBehaviorSanitizer too).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <vartel/multimedia/video/Avi.h>
#include <vartel/platform/repair.h>
#include <vartel/platform/win32.h>

#include "support/FaultEnv.h"
#include "support/TempDir.h"

namespace Vartel::Testing {
namespace {

using Vartel::Multimedia::Video::Avi;

struct Case {
  const char* description;
  std::function<long long()> call;
  long long expected;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.call(), c.expected);
  }
}

long long Ptr(const void* p) { return p == nullptr ? 0 : 1; }

class StressBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No screen: display contexts are null, and nothing waits for a server.
    ::unsetenv("DISPLAY");
    env->UseManualClocks(1000, 0);
    env->FailAlways(Op::RunThread, 1);
  }
  ScopedFaultEnv env;
  TempDir dir;
};

TEST_F(StressBadInputTest, TheRecorder) {
  const std::wstring name = dir.WFile("rec.avi");
  std::vector<uint8_t> pixels(32 * 16 * 3, 7);
  BITMAPINFO bmi{};
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 8, 8, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP wrongSize = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(wrongSize, nullptr);
  HBITMAP device = CreateBitmap(32, 16, 1, 24, nullptr);
  auto bogus = reinterpret_cast<HBITMAP>(pixels.data());
  AVICOMPRESSOPTIONS unknown{};
  unknown.fccType = ICTYPE_VIDEO;
  unknown.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  AVICOMPRESSOPTIONS badBlock{};
  badBlock.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
  badBlock.lpParms = pixels.data();
  badBlock.cbParms = 16;

  Avi idle;
  Avi rec;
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
       [&] { return rec.InitAvi(dir.WFile("no/x.avi").c_str(), 10, 32, 16, 24, nullptr, nullptr, 10, true, false); },
       AVIERR_FILEOPEN},
      {"InitAvi with a compressor that is not installed",
       [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, &unknown, 10, true, false); },
       AVIERR_NOCOMPRESSOR},
      {"InitAvi with a state block that is not MJPG's",
       [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, &badBlock, 10, true, false); }, AVIERR_BADPARAM},
      {"StartRec in a missing folder", [&] { return rec.StartRec(dir.WFile("no/y.avi")); }, AVIERR_ERROR},
      {"InitAvi as it should be",
       [&] { return rec.InitAvi(name.c_str(), 10, 32, 16, 24, nullptr, nullptr, 10, true, false); }, AVIERR_OK},
      {"StartRec", [&] { return rec.StartRec(L""); }, AVIERR_OK},
      {"AddBitmap of a negative size", [&] { return rec.AddBitmap(-1, pixels.data()); }, AVIERR_BADPARAM},
      {"AddBitmap of no bytes with a size", [&] { return rec.AddBitmap(10, nullptr); }, AVIERR_BADPARAM},
      {"AddBitmap of no bytes and size 0", [&] { return rec.AddBitmap(0, nullptr); }, AVIERR_OK},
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
  EXPECT_EQ(DeleteObject(wrongSize), TRUE);
  EXPECT_EQ(DeleteObject(device), TRUE);
}

TEST_F(StressBadInputTest, TheAviFileLibrary) {
  const std::wstring name = dir.WFile("lib.avi");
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
  std::vector<uint8_t> bytes(64, 1);
  auto bogusFile = reinterpret_cast<PAVIFILE>(bytes.data());
  auto bogusStream = reinterpret_cast<PAVISTREAM>(bytes.data());
  AVISTREAMINFOW text = si;  // a kind of stream the library does not write
  text.fccType = mmioFOURCC('t', 'x', 't', 's');
  AVICOMPRESSOPTIONS unknown{};
  unknown.fccHandler = mmioFOURCC('N', 'O', 'N', 'E');
  CLSID* someClsid = reinterpret_cast<CLSID*>(bytes.data());
  BITMAPINFOHEADER bih{sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  COMPVARS cv{};
  const std::vector<Case> cases = {
      {"open without an out pointer",
       [&] { return AVIFileOpenW(nullptr, name.c_str(), OF_WRITE | OF_CREATE, nullptr); }, AVIERR_BADPARAM},
      {"open with a handler",
       [&] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, name.c_str(), OF_WRITE | OF_CREATE, someClsid);
       },
       AVIERR_BADPARAM},
      {"open an empty name",
       [&] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, L"", OF_WRITE | OF_CREATE, nullptr);
       },
       AVIERR_FILEOPEN},
      {"open without OF_CREATE",
       [&] {
         PAVIFILE other = nullptr;
         return AVIFileOpenW(&other, name.c_str(), OF_WRITE, nullptr);
       },
       AVIERR_UNSUPPORTED},
      {"a stream of a made-up file", [&] { return AVIFileCreateStreamW(bogusFile, &out, &si); }, AVIERR_BADPARAM},
      {"a stream without an out pointer", [&] { return AVIFileCreateStreamW(bogusFile, nullptr, &si); },
       AVIERR_BADPARAM},
      {"a stream without a description", [&] { return AVIFileCreateStreamW(bogusFile, &out, nullptr); },
       AVIERR_BADPARAM},
      {"a text stream",
       [&] {
         PAVIFILE other = nullptr;
         AVIFileOpenW(&other, dir.WFile("text.avi").c_str(), OF_WRITE | OF_CREATE, nullptr);
         const HRESULT hr = AVIFileCreateStreamW(other, &out, &text);
         AVIFileRelease(other);
         return hr;
       },
       AVIERR_UNSUPPORTED},
      {"compressing with a class id", [&] { return AVIMakeCompressedStream(&out, stream, &dib, someClsid); },
       AVIERR_BADPARAM},
      {"compressing without an out pointer", [&] { return AVIMakeCompressedStream(nullptr, stream, &dib, nullptr); },
       AVIERR_BADPARAM},
      {"compressing with no such compressor", [&] { return AVIMakeCompressedStream(&out, stream, &unknown, nullptr); },
       AVIERR_NOCOMPRESSOR},
      {"compressing a compressing stream", [&] { return AVIMakeCompressedStream(&out, compressed, &dib, nullptr); },
       AVIERR_UNSUPPORTED},
      {"a format for a made-up stream", [&] { return AVIStreamSetFormat(bogusStream, 0, &bih, sizeof bih); },
       AVIERR_BADPARAM},
      {"no format", [&] { return AVIStreamSetFormat(compressed, 0, nullptr, sizeof bih); }, AVIERR_BADPARAM},
      {"a format of size 0", [&] { return AVIStreamSetFormat(compressed, 0, &bih, 0); }, AVIERR_BADPARAM},
      {"a format shorter than its header", [&] { return AVIStreamSetFormat(compressed, 0, &bih, 20); },
       AVIERR_BADFORMAT},
      {"a write before the format",
       [&] { return AVIStreamWrite(compressed, 0, 1, bytes.data(), 48, 0, nullptr, nullptr); }, AVIERR_BADFORMAT},
      {"the format", [&] { return AVIStreamSetFormat(compressed, 0, &bih, sizeof bih); }, AVIERR_OK},
      {"a write of no samples", [&] { return AVIStreamWrite(compressed, 0, 0, bytes.data(), 48, 0, nullptr, nullptr); },
       AVIERR_BADPARAM},
      {"a write far past what a file can hold",
       [&] {
         AVIStreamWrite(compressed, 0, 1, bytes.data(), 48, 0, nullptr, nullptr);
         return AVIStreamWrite(compressed, 0x7FFFFFFF, 1, bytes.data(), 48, 0, nullptr, nullptr);
       },
       AVIERR_FILEWRITE},
      {"releasing a made-up stream", [&] { return AVIStreamRelease(bogusStream); }, 0},
      {"releasing a made-up file", [&] { return AVIFileRelease(bogusFile); }, 0},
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
         ICCompressorFree(nullptr);
         return 0;
       },
       0},
      {"repairing no file", [&] { return AVIFileRepairW(nullptr, nullptr); }, AVIERR_BADPARAM},
      {"repairing the file being written", [&] { return AVIFileRepairW(name.c_str(), dir.WFile("copy.avi").c_str()); },
       AVIERR_OK},
  };
  RunCases(cases);
  EXPECT_EQ(out, nullptr);
  AVIStreamRelease(compressed);
  AVIStreamRelease(stream);
  AVIFileRelease(file);
  AVIFileExit();
}

TEST_F(StressBadInputTest, BitmapsAndDeviceContexts) {
  std::vector<uint8_t> bytes(256, 0);
  auto bogusDc = reinterpret_cast<HDC>(bytes.data());
  auto bogusBitmap = reinterpret_cast<HBITMAP>(bytes.data() + 8);
  auto dib = [&](LONG width, LONG height, WORD bits, DWORD compression = BI_RGB) {
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, bits, compression, 0, 0, 0, 0, 0};
    void* p = nullptr;
    HBITMAP h = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &p, nullptr, 0);
    const bool made = h != nullptr;
    if (made) DeleteObject(h);
    return made ? 1LL : 0LL;
  };
  HDC mem = CreateCompatibleDC(nullptr);
  ASSERT_NE(mem, nullptr);
  BITMAPINFO good{};
  good.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* goodBits = nullptr;
  HBITMAP selected = CreateDIBSection(nullptr, &good, DIB_RGB_COLORS, &goodBits, nullptr, 0);
  ASSERT_NE(SelectObject(mem, selected), nullptr);
  DIBSECTION ds;
  const std::vector<Case> cases = {
      {"a display context with no driver", [&] { return Ptr(CreateDCW(nullptr, nullptr, nullptr, nullptr)); }, 0},
      {"a printer context", [&] { return Ptr(CreateDCW(L"PRINTER", nullptr, nullptr, nullptr)); }, 0},
      {"the display without a screen", [&] { return Ptr(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr)); }, 0},
      {"a memory context like a made-up one", [&] { return Ptr(CreateCompatibleDC(bogusDc)); }, 0},
      {"deleting no context", [&] { return DeleteDC(nullptr); }, FALSE},
      {"deleting a made-up context", [&] { return DeleteDC(bogusDc); }, FALSE},
      {"a DIB section without its header",
       [&] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, &p, nullptr, 0));
       },
       0},
      {"a DIB section of 8 bits", [&] { return dib(4, 4, 8); }, 0},
      {"a DIB section of width 0", [&] { return dib(0, 4, 24); }, 0},
      {"a DIB section of height 0", [&] { return dib(4, 0, 24); }, 0},
      {"a DIB section of the lowest height", [&] { return dib(4, INT32_MIN, 24); }, 0},
      {"a DIB section of 2^31 x 2^31 pixels", [&] { return dib(INT32_MAX, INT32_MAX, 32); }, 0},
      {"a DIB section in a file mapping",
       [&] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(nullptr, &good, DIB_RGB_COLORS, &p, bogusDc, 0));
       },
       0},
      {"a DIB section with palette colours",
       [&] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(nullptr, &good, DIB_PAL_COLORS, &p, nullptr, 0));
       },
       0},
      {"a DIB section for a made-up context",
       [&] {
         void* p = nullptr;
         return Ptr(CreateDIBSection(bogusDc, &good, DIB_RGB_COLORS, &p, nullptr, 0));
       },
       0},
      {"a compatible bitmap for no context", [&] { return Ptr(CreateCompatibleBitmap(bogusDc, 4, 4)); }, 0},
      {"a bitmap of negative width", [&] { return Ptr(CreateBitmap(-1, 4, 1, 32, nullptr)); }, 0},
      {"a bitmap of two planes", [&] { return Ptr(CreateBitmap(4, 4, 2, 32, nullptr)); }, 0},
      {"a bitmap of 7 bits", [&] { return Ptr(CreateBitmap(4, 4, 1, 7, nullptr)); }, 0},
      {"selecting into no context", [&] { return Ptr(SelectObject(nullptr, selected)); }, 0},
      {"selecting a made-up bitmap", [&] { return Ptr(SelectObject(mem, bogusBitmap)); }, 0},
      {"deleting no object", [&] { return DeleteObject(nullptr); }, FALSE},
      {"deleting a made-up object", [&] { return DeleteObject(bogusBitmap); }, FALSE},
      {"deleting a selected bitmap", [&] { return DeleteObject(selected); }, FALSE},
      {"describing no object", [&] { return GetObjectW(nullptr, sizeof ds, &ds); }, 0},
      {"describing into 4 bytes", [&] { return GetObjectW(selected, 4, &ds); }, 0},
      {"describing a made-up object", [&] { return GetObjectW(bogusBitmap, sizeof ds, &ds); }, 0},
      {"stretching between no contexts", [&] { return StretchBlt(nullptr, 0, 0, 4, 4, nullptr, 0, 0, 4, 4, SRCCOPY); },
       FALSE},
      {"stretching from a made-up context", [&] { return StretchBlt(mem, 0, 0, 4, 4, bogusDc, 0, 0, 4, 4, SRCCOPY); },
       FALSE},
      {"stretching to a zero size", [&] { return StretchBlt(mem, 0, 0, 0, 4, mem, 0, 0, 4, 4, SRCCOPY); }, FALSE},
      {"stretching from a negative size", [&] { return StretchBlt(mem, 0, 0, 4, 4, mem, 0, 0, -4, 4, SRCCOPY); },
       FALSE},
      {"a copy between no contexts", [&] { return BitBlt(nullptr, 0, 0, 4, 4, nullptr, 0, 0, SRCCOPY); }, FALSE},
      {"a stretching mode for no context", [&] { return SetStretchBltMode(nullptr, HALFTONE); }, 0},
      {"a stretching mode out of range", [&] { return SetStretchBltMode(mem, 99); }, 0},
  };
  RunCases(cases);
  EXPECT_NE(SelectObject(mem, CreateBitmap(1, 1, 1, 1, nullptr)), nullptr);  // the DIB section goes free
  EXPECT_EQ(DeleteObject(selected), TRUE);
  EXPECT_EQ(DeleteDC(mem), TRUE);
}

TEST_F(StressBadInputTest, WindowsThreadsFilesAndModules) {
  RECT r{1, 2, 3, 4};
  std::vector<uint8_t> bytes(64, 0);
  auto bogus = static_cast<HANDLE>(bytes.data());
  WIN32_FILE_ATTRIBUTE_DATA data;
  env->ClearFaults();  // CreateThread itself is under test here
  const std::vector<Case> cases = {
      {"SetRect of no rectangle", [&] { return SetRect(nullptr, 0, 0, 1, 1); }, FALSE},
      {"the rectangle of no window", [&] { return GetWindowRect(nullptr, &r); }, FALSE},
      {"the rectangle of a window without a screen",
       [&] { return GetWindowRect(reinterpret_cast<HWND>(0x400001), &r); }, FALSE},
      {"... which stays as it was", [&] { return r.left + r.top + r.right + r.bottom; }, 10},
      {"the rectangle into no record", [&] { return GetWindowRect(reinterpret_cast<HWND>(0x400001), nullptr); }, FALSE},
      {"maximised, no window", [&] { return IsZoomed(nullptr); }, FALSE},
      {"an unknown metric", [&] { return GetSystemMetrics(-1); }, 0},
      {"the screen's width without a screen", [&] { return GetSystemMetrics(SM_CXVIRTUALSCREEN); }, 0},
      {"a thread with no code", [&] { return Ptr(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr)); }, 0},
      {"... sets its last error", [&] { return GetLastError(); }, ERROR_INVALID_PARAMETER},
      {"resuming no thread", [&] { return ResumeThread(nullptr); }, static_cast<DWORD>(-1)},
      {"resuming a made-up thread", [&] { return ResumeThread(bogus); }, static_cast<DWORD>(-1)},
      {"waiting for no thread", [&] { return WaitForSingleObject(nullptr, 0); }, WAIT_FAILED},
      {"waiting for a made-up thread", [&] { return WaitForSingleObject(bogus, INFINITE); }, WAIT_FAILED},
      {"closing no handle", [&] { return CloseHandle(nullptr); }, FALSE},
      {"closing a made-up handle", [&] { return CloseHandle(bogus); }, FALSE},
      {"attributes of no file", [&] { return GetFileAttributesExW(nullptr, GetFileExInfoStandard, &data); }, FALSE},
      {"attributes into no record",
       [&] { return GetFileAttributesExW(dir.WFile("").c_str(), GetFileExInfoStandard, nullptr); }, FALSE},
      {"attributes of an unknown level",
       [&] { return GetFileAttributesExW(dir.WFile("").c_str(), GetFileExMaxInfoLevel, &data); }, FALSE},
      {"attributes of a missing file",
       [&] { return GetFileAttributesExW(dir.WFile("missing").c_str(), GetFileExInfoStandard, &data); }, FALSE},
      {"... sets its last error", [&] { return GetLastError(); }, ERROR_FILE_NOT_FOUND},
      {"loading no module", [&] { return Ptr(LoadLibraryW(nullptr)); }, 0},
      {"loading a module from disk", [&] { return Ptr(LoadLibraryW(L"/lib/x86_64-linux-gnu/libc.so.6")); }, 0},
      {"... sets its last error", [&] { return GetLastError(); }, ERROR_MOD_NOT_FOUND},
      {"dwmapi.dll without a screen", [&] { return Ptr(LoadLibraryW(L"dwmapi.dll")); }, 0},
      {"an entry of no module", [&] { return Ptr(reinterpret_cast<void*>(GetProcAddress(nullptr, "x"))); }, 0},
      {"an entry of a made-up module",
       [&] { return Ptr(reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(bogus), "x"))); }, 0},
      {"freeing no module", [&] { return FreeLibrary(nullptr); }, FALSE},
      {"COM with a reserved pointer", [&] { return CoInitializeEx(bytes.data(), COINIT_MULTITHREADED); }, E_INVALIDARG},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace Vartel::Testing
