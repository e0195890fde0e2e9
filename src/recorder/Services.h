// The few services the recorder takes beyond the platform's own interface.
// On Linux they come from the platform layer, whose clocks and files tests
// can replace; on Windows from the C library and the AVI library themselves.
#pragma once

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <vartel/platform/win32.h>

namespace Vartel::Multimedia::Video::Services {

// The calendar time now, broken down as UTC or as local time.
inline std::tm CalendarTimeNow(bool utc) {
  std::tm parts{};
#if defined(_WIN32)
  const std::time_t now = std::time(nullptr);
  if (utc) {
    gmtime_s(&parts, &now);
  } else {
    localtime_s(&parts, &now);
  }
#else
  const auto now = static_cast<std::time_t>(Vartel::Platform::CalendarTime());
  if (utc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
#endif
  return parts;
}

// Releases the file, whose streams were released before: the last release
// completes it. May run on another thread than the one that made and wrote
// the file (the recorder's completer, in the multithreaded apartment), once
// that thread is done with it. Returns AVIERR_OK, or the first failure met
// while completing it where the AVI library reports one (the platform's own
// library does not: there the result is always AVIERR_OK).
inline HRESULT CompleteFile(PAVIFILE file) {
#if defined(_WIN32)
  AVIFileRelease(file);
  return AVIERR_OK;
#else
  return Vartel::Platform::ReleaseAviFile(file);
#endif
}

// The position the AVI library is handed for a frame at position of the
// recording's time line, in a file whose first frame was at first. The
// platform layer here keeps the recording's time line in every file (a file
// whose first frame comes later says so in its stream header). The platform's
// own library takes the first write's position as the stream's start but then
// places each later frame at its own position after that start (under Wine 8,
// frames at 40, 41, 42 played at 40, 81, 82), so there a file's positions
// count from its first frame, which every library places right.
inline DWORD StreamPosition(DWORD position, DWORD first) {
#if defined(_WIN32)
  return position - first;
#else
  static_cast<void>(first);
  return position;
#endif
}

// The start a file's sound stream declares, for sound whose first sample is
// at position (in samples) of the recording's time line. Here the file keeps
// the recording's time line, as its video does; with the platform's own
// library a file's video counts from its first frame, and so does its sound.
inline DWORD SoundStreamStart(int64_t position) {
#if defined(_WIN32)
  static_cast<void>(position);
  return 0;
#else
  return static_cast<DWORD>(position);
#endif
}

// Appends frames samples of sound (bytes in all) to a file's sound stream,
// which holds position samples so far. Wine's AVI library counts a sound
// stream's length in writes rather than samples and refuses a write at any
// other position than that count (AVIERR_UNSUPPORTED); it appends a write at
// position -1, which is what the recorder means, so there it goes again so.
inline HRESULT WriteSoundSamples(PAVISTREAM stream, LONG position, LONG frames, void* samples, LONG bytes) {
  HRESULT hr = AVIStreamWrite(stream, position, frames, samples, bytes, 0, nullptr, nullptr);
#if defined(_WIN32)
  if (hr == AVIERR_UNSUPPORTED) hr = AVIStreamWrite(stream, -1, frames, samples, bytes, 0, nullptr, nullptr);
#endif
  return hr;
}

// Writes at position the sample the compressing stream wrote last, as it was
// compressed, instead of compressing the same frame again. AVIERR_UNSUPPORTED
// (and nothing written) where that cannot be done: a compressor whose frames
// refer to earlier ones, one that keeps no copy ("DIB ", which costs nothing
// to write again), a stream that wrote nothing yet, and the platform's own
// library, which has no such operation.
inline HRESULT WriteLastSampleAgain(PAVISTREAM stream, LONG position) {
#if defined(_WIN32)
  static_cast<void>(stream);
  static_cast<void>(position);
  return AVIERR_UNSUPPORTED;
#else
  return VartelAVIStreamWriteAgain(stream, position);
#endif
}

// How many positions after its own a reader shows each picture of the
// compressing stream (H.264's B-frames in decoding order). The platform's own
// library writes each frame's packet at its own position: 0 there.
inline DWORD PictureDelay(PAVISTREAM stream) {
#if defined(_WIN32)
  static_cast<void>(stream);
  return 0;
#else
  return stream != nullptr ? VartelAVIStreamPictureDelay(stream) : 0;
#endif
}

// The frames written to the compressing stream that its compressor still
// holds, not in the file yet (an encoder's delay). The platform's own library
// does not say: 0 there.
inline DWORD FramesHeld(PAVISTREAM stream) {
#if defined(_WIN32)
  static_cast<void>(stream);
  return 0;
#else
  return VartelAVIStreamFramesHeld(stream);
#endif
}

// Whether both names lead to one existing file, however they are spelled.
// On Windows the file's own identity (its volume and file index) decides, so
// that other letter case, 8.3 names and links count as the same file.
inline bool SameFile(const std::wstring& a, const std::wstring& b) {
#if defined(_WIN32)
  auto identity = [](const std::wstring& name, BY_HANDLE_FILE_INFORMATION* info) {
    // No access is asked for: a file that another program writes can still be asked about.
    HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return ok != FALSE;
  };
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return identity(a, &x) && identity(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
#else
  return Vartel::Platform::SameFile(a.c_str(), b.c_str());
#endif
}

// Whether another program (or recorder) has the file open for writing now:
// the platform's AVI library opens its files shared, so a second recording
// into a file being recorded would replace it under the first. Here the AVI
// library itself refuses such an open.
inline bool FileBeingWritten(const std::wstring& name) {
#if defined(_WIN32)
  // An open that lets no one else write fails while someone writes.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
#else
  static_cast<void>(name);
  return false;
#endif
}

// Whether the window shows nothing of itself on the screen: minimised, the
// platform leaves only an icon or a caption where it was (under Wine's
// desktop, at the screen's foot), which is not the window's picture.
inline bool WindowMinimised(HWND window) {
#if defined(_WIN32)
  return IsIconic(window) != FALSE;
#else
  static_cast<void>(window);
  return false;
#endif
}

// What a grab asks about its window: its visible frame bounds through query
// (the window manager's entry, when it was loaded), or where that fails or
// is missing, its plain rectangle; whether it is maximised; and the virtual
// screen's size (0 where not known). False when no rectangle can be had. The
// platform layer here answers them all in one exchange with the window
// system (the stand-in of the window manager's module asks the same window
// system that query would); the platform's own are asked one by one.
inline bool AskWindowPlacement(HWND window, PFN_DwmGetWindowAttribute query, RECT* rc, bool* maximised, LONG* vw,
                               LONG* vh) {
#if defined(_WIN32)
  const bool bounds = query != nullptr && query(window, DWMWA_EXTENDED_FRAME_BOUNDS, rc, sizeof *rc) >= 0;
  if (!bounds && !GetWindowRect(window, rc)) return false;
  *maximised = IsZoomed(window) != FALSE;
  *vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  *vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return true;
#else
  Vartel::Platform::WindowPlacement placement{};
  if (!Vartel::Platform::GetWindowPlacementForGrab(window, query != nullptr, &placement)) return false;
  *rc = placement.rect;
  *maximised = placement.maximized != FALSE;
  *vw = placement.virtualWidth;
  *vh = placement.virtualHeight;
  return true;
#endif
}

// Holds the system timer's period at 1 ms while wanted, so that the capture
// thread's short sleeps above 25 frames a second end on time: the platform's
// default period (about 15.6 ms) would make them miss positions. Here sleeps
// end on time anyway, and nothing is changed.
class FineTimer {
 public:
  FineTimer() = default;
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;
  ~FineTimer() { Want(false); }

  void Want(bool on) {
    if (on == m_on) return;
#if defined(_WIN32)
    if (on) {
      m_on = timeBeginPeriod(1) == TIMERR_NOERROR;
      return;
    }
    timeEndPeriod(1);
#endif
    m_on = on;
  }

 private:
  bool m_on = false;
};

// Whether a DIB section's rows lie top-down in its memory. The platform's own
// GDI reports a top-down section's height as positive, so there its rows are
// asked for: GetDIBits gives a row by its place from the bottom, and the first
// row whose mirror row differs shows which way the memory runs. A picture
// whose every row equals its mirror row looks the same both ways.
inline bool IsTopDown(HBITMAP bitmap, const DIBSECTION& ds) {
  if (ds.dsBmih.biHeight < 0) return true;
#if defined(_WIN32)
  const LONG height = ds.dsBm.bmHeight;
  const size_t stride = static_cast<size_t>(ds.dsBm.bmWidthBytes);
  const auto* bits = static_cast<const BYTE*>(ds.dsBm.bmBits);
  if (bits == nullptr || height < 2 || stride == 0) return false;
  for (LONG row = 0; row < height / 2; ++row) {
    const BYTE* low = bits + static_cast<size_t>(row) * stride;
    const BYTE* high = bits + static_cast<size_t>(height - 1 - row) * stride;
    if (std::memcmp(low, high, stride) == 0) continue;
    std::vector<BYTE> line(stride);
    BITMAPINFO info{};
    info.bmiHeader = ds.dsBmih;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(nullptr);
    const int got = GetDIBits(dc, bitmap, static_cast<UINT>(row), 1, line.data(), &info, DIB_RGB_COLORS);
    DeleteDC(dc);
    // Row `row` from the bottom lies at `row` in bottom-up memory.
    return got == 1 && std::memcmp(line.data(), high, stride) == 0 && std::memcmp(line.data(), low, stride) != 0;
  }
  return false;
#else
  static_cast<void>(bitmap);
  return false;
#endif
}

}  // namespace Vartel::Multimedia::Video::Services
